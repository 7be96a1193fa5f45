// --vcd FILE: the board's wires recorded as a Value Change Dump for a logic analyser
// (PulseView, sigrok-cli, GTKWave), one variable per line named after its pin.
//
// Lines (--vcd-lines picks them; by default the first eight):
//   PD6   DHT11 data: the line as the pull-up, the microcontroller and the sensor leave it
//   PA4   flash chip select     PA5 SCK, PA6 MISO, PA7 MOSI: SPI1's frames, bit by bit
//   PA9   USART1 TX: start bit, data bits, stop bit at the configured baud rate
//   PG6   backlight             PG11 panel reset
//   PG12  FSMC NE4, PD4 NOE, PD5 NWE, PE2 A23: the panel bus, transaction by transaction,
//         and its data lines D0..D15 (PD14, PD15, PD0, PD1, PE7..PE15, PD8..PD10)
//
// --vcd-timescale sets the step of the file's times: 1 us by default (10 s of the
// default lines are 10^7 samples to a logic analyser's import); the SPI and FSMC lines
// need 10 ns or 1 ns, since a change within one step shows only its last level.
//
// The GPIO lines come from Pins as they change; the lines a peripheral owns from the
// models, frame by frame. Changes are held in memory, put in time order and written
// once they are older than any report can be late (wires.hpp). The file is written
// beside FILE under a temporary name and renamed to FILE when the run ends, so a
// reader never sees half a trace; the folder is checked when the board is built,
// before the run.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.hpp"
#include "device.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"
#include "trace/vcd_writer.hpp"
#include "wires.hpp"

namespace vboard {

class VcdTrace : public Component, public Wires {
 public:
  struct Line {
    const char* pin_name;  // the variable's name
    PinId pin;
    const char* signal;  // also accepted by --vcd-lines
    bool from_pins;      // a GPIO line (else a peripheral's, reported by its model)
    bool initial;        // level before anyone drives it
    bool by_default;
  };
  static const std::vector<Line>& lines();

  // "PD6,PA9", "default,fsmc", "all": indexes into lines(); throws std::invalid_argument.
  static std::vector<unsigned> parse_lines(const std::string& list);

  // "1ns", "10ns", "100ns", "1us": the step in picoseconds; throws std::invalid_argument.
  static Picoseconds parse_timescale(const std::string& text);

  // The file, its wires (indexes into lines()) and its step (the --vcd options).
  struct Config {
    std::string path;
    std::vector<unsigned> selected;
    Picoseconds step = 1000;
  };
  static const std::vector<OptionSpec>& options();
  // None without --vcd; throws std::invalid_argument.
  static std::optional<Config> config_option(const Options& options);

  // Creates the temporary file beside the path; throws std::invalid_argument when it
  // cannot. `image` is named in the file's comment.
  VcdTrace(const Scheduler& scheduler, std::string image, const Config& config);

  // Off the CPU's bus.
  void start() override;
  void finish() override;

  bool traced(PinId pin) const override { return wire_of(pin) >= 0; }
  void change(PinId pin, Picoseconds at, bool level) override;
  void pin_changed(PinId pin, const PinView& view) override;

 private:
  struct Change {
    Picoseconds at;
    std::uint8_t wire;
    bool level;
  };
  static constexpr std::size_t kHeldChanges = 1 << 16;          // sort and write in batches of about this many
  static constexpr Picoseconds kLatestReport = 10'000'000'000;  // 10 ms: a slow SPI frame is 0.3 ms
  int wire_of(PinId pin) const { return wire_[static_cast<unsigned>(pin.port - 'A')][pin.number]; }
  void write_until(Picoseconds horizon);

  const Scheduler& sched_;
  std::string image_;
  std::string path_;
  std::optional<hostfile::AtomicFile> file_;  // until finish(); a run that never finishes leaves FILE as it was
  std::vector<unsigned> selected_;            // indexes into lines(), one per wire
  Picoseconds step_;                          // of the file's times
  std::array<std::array<int, 16>, Pins::kPorts> wire_{};
  std::unique_ptr<VcdWriter> writer_;
  std::vector<Change> held_;
  std::size_t write_at_ = kHeldChanges;
};

}  // namespace vboard
