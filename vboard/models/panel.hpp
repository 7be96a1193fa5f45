// The TFT panel on FSMC region 4: an ILI9341 or ST7789V controller with its 240
// x 320 RGB565 frame memory, or no panel at all.
//
// Command set modelled: identification read (ILI9341 0xD3, ST7789V 0x04),
// software reset 0x01, sleep in/out 0x10/0x11, inversion off/on 0x20/0x21,
// display off/on 0x28/0x29, column/page address set 0x2A/0x2B, memory write
// 0x2C and write continue 0x3C, memory access control 0x36, pixel format 0x3A.
// Other commands take their parameters and do nothing; other reads, and reads
// past an answer, see the open bus.
//
// Frame memory is addressed (column a 0..239, row b 0..319). A window position
// (c, p) lands at a = c, b = p, exchanged when MV is set, then mirrored: MX a =
// 239 - a, MY b = 319 - b. The board mounts the panel so that MY|MX (scan mode
// 6) is upright: the viewer's pixel (x, y) shows memory (239 - x, 319 - y).
//
// Colour: the controller swaps red and blue on the way into memory when
// MADCTL.BGR is set; the ILI9341's panel is wired BGR and the ST7789V's RGB, so
// 0xC8 on the one and 0xC0 on the other give the same picture.
//
// Hardware reset: PG11 driven low holds the controller in reset (registers back
// to their power-on values, frame memory kept, bus ignored). Backlight: on
// while PG6 is driven low. Frame memory powers up holding noise (from the run's
// seeded generator), not black.
//
// Scripted answers (--panel-reply, Replies): reads after a given command return the
// given 16-bit words in place of the controller's own answer (or any answer at all with
// --panel none), e.g. a controller that drives D15..D8 too, or another part's ID.
//
// Reset and sleep windows (PanelTiming), misuse when broken: a reset pulse of at
// least 10 us; no command within 5 ms of the end of a reset (power-on, PG11 or the
// software reset 0x01) or of Sleep Out; Sleep Out no sooner than 120 ms after a
// reset, Sleep In no sooner than 120 ms after Sleep Out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.hpp"
#include "models/fsmc.hpp"
#include "models/screen.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"
#include "timing.hpp"

namespace vboard {

enum class PanelKind { Ili9341, St7789v, None };

// What the controllers ask of the firmware, the same for both: ILI9341 datasheet
// 19.3 "Display parallel 18/16/9/8-bit interface timing characteristics (8080-I)",
// 15.4 "Reset timing" and the Sleep Out (11h) and Software Reset (01h) commands;
// ST7789V datasheet 7.4 "Parallel interface characteristics (8080 series)" and 7.5
// "Reset timing". Seconds.
struct PanelTiming {
  // twc, twrl, twrh; trc, trdl, trdh for reading the ID
  static constexpr StrobeLimits kStrobes{{66e-9, 15e-9, 15e-9}, {160e-9, 45e-9, 90e-9}};
  static constexpr double kResetPulse = us(10);          // tRW, RESX low
  static constexpr double kResetToCommand = ms(5);       // tRT, and after 01h
  static constexpr double kResetToSleepOut = ms(120);    // after a reset, before 11h
  static constexpr double kSleepOutToCommand = ms(5);    // after 11h
  static constexpr double kSleepOutToSleepIn = ms(120);  // after 11h, before 10h
};

class Panel : public Component, public PanelBus {
 public:
  static constexpr unsigned kColumns = 240, kRows = 320;
  static constexpr PinId kResetPin{'G', 11}, kBacklightPin{'G', 6};

  // Words read back after a command, by command code.
  using Replies = std::map<std::uint8_t, std::vector<std::uint16_t>>;

  // The controller, scripted answers, and what is made of the picture at the end (the
  // --panel and --screen options).
  struct Config {
    PanelKind kind = PanelKind::Ili9341;
    Replies replies;
    std::string screenshot;    // a PNG file, or none
    bool screen_text = false;  // the text on stdout
  };
  static const std::vector<OptionSpec>& options();
  static Config config_option(const Options& options);  // throws std::invalid_argument

  // Not on the CPU's bus itself: it hangs behind FsmcRegion4, its reset on PG11 and the
  // backlight on PG6 of `pins`.
  Panel(ErrorSink& errors, Scheduler& scheduler, Pins& pins, Timing& timing, const Config& config)
      : Component("LCD"),
        errors_(errors),
        sched_(scheduler),
        pins_(pins),
        timing_(timing),
        kind_(config.kind),
        replies_(config.replies),
        screenshot_(config.screenshot),
        screen_text_(config.screen_text) {
    power_on();
  }
  static std::optional<PanelKind> parse_kind(const std::string& name);
  // "CODE:W,W,...[;CODE:W,...]" in hexadecimal (e.g. "04:0,85,85,FF52").
  static std::optional<Replies> parse_replies(const std::string& text);
  // Something on the bus: a controller, or scripted answers.
  bool answers() const { return kind_ != PanelKind::None || !replies_.empty(); }

  // A system reset of the microcontroller lets go of PG11, and the board's pull-up ends
  // a panel reset; nothing else of the panel changes.
  void reset() override {
    if (in_reset_) reset_ended(sched_.now());
    in_reset_ = false;
  }
  void start() override;
  void finish() override;

  const StrobeLimits& strobe_limits() const override { return PanelTiming::kStrobes; }
  void command(std::uint16_t code) override;
  void write_data(std::uint16_t value) override;
  std::uint16_t read_data() override;

  PanelKind kind() const { return kind_; }
  bool display_on() const { return display_on_; }
  bool sleeping() const { return sleeping_; }
  bool in_reset() const { return in_reset_; }
  bool backlight_on() const;
  std::uint8_t madctl() const { return madctl_; }
  // Frame memory as the controller holds it (after its BGR swap).
  std::uint16_t memory(unsigned column, unsigned row) const { return gram_[row * kColumns + column]; }

  // What a person sees now: black unless awake, display on and backlight on.
  Frame visible() const;

 private:
  void power_on();  // register values after power-on, hardware or software reset
  void pixel(std::uint16_t value);
  void on_reset_pin(const PinView& v);
  void reset_ended(Tick at);
  bool in_window(std::uint8_t code);

  ErrorSink& errors_;
  Scheduler& sched_;
  Pins& pins_;
  Timing& timing_;
  PanelKind kind_;
  Replies replies_;
  std::string screenshot_;
  bool screen_text_;
  std::vector<std::uint16_t> gram_ = std::vector<std::uint16_t>(kColumns * kRows, 0);
  bool in_reset_ = false;
  Tick reset_since_ = 0;
  // the earliest any command, Sleep Out and Sleep In may come (a power-on is a reset)
  Tick command_from_ = Scheduler::ticks_of(PanelTiming::kResetToCommand);
  Tick sleep_out_from_ = Scheduler::ticks_of(PanelTiming::kResetToSleepOut), sleep_in_from_ = 0;
  bool sleeping_ = true, display_on_ = false, inverted_ = false;
  std::uint8_t madctl_ = 0, colmod_ = 0x66;
  std::uint16_t sc_ = 0, ec_ = kColumns - 1, sp_ = 0, ep_ = kRows - 1;
  std::uint16_t col_ = 0, page_ = 0;  // memory write cursor
  std::uint8_t cmd_ = 0;
  unsigned nparam_ = 0;
  std::array<std::uint8_t, 4> params_{};
  bool memory_write_ = false;
  std::vector<std::uint16_t> reply_;
  std::size_t reply_pos_ = 0;
};

}  // namespace vboard
