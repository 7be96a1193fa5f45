/*
 * Models the LCD controller behind FSMC region 4. Each command word goes through command(), which
 * loads any scripted reply, drops commands that break the reset and sleep windows, and updates the
 * register state. write_data() then either feeds parameters to the current command or, during a
 * memory write, hands pixels to pixel(), which walks the column/page window. The PG11 watch and
 * command() share the earliest-command marks set by reset_ended() and Sleep Out. visible() maps
 * frame memory to the viewer, and finish() writes that picture as PNG and/or text.
 */
#include "models/panel.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "atomic_file.hpp"

namespace vboard {

namespace {

// The command codes, read from the command lists of the ILI9341 and ST7789V datasheets
// (both follow MIPI DCS), not from the driver's header: a wrong code in the firmware
// then meets a controller that does not know it.
namespace cmd {
constexpr std::uint8_t kSoftwareReset = 0x01;        // SWRESET
constexpr std::uint8_t kReadDisplayId = 0x04;        // RDDID, the ST7789V's identification
constexpr std::uint8_t kSleepIn = 0x10;              // SLPIN
constexpr std::uint8_t kSleepOut = 0x11;             // SLPOUT
constexpr std::uint8_t kInversionOff = 0x20;         // INVOFF
constexpr std::uint8_t kInversionOn = 0x21;          // INVON
constexpr std::uint8_t kDisplayOff = 0x28;           // DISPOFF
constexpr std::uint8_t kDisplayOn = 0x29;            // DISPON
constexpr std::uint8_t kColumnAddressSet = 0x2A;     // CASET
constexpr std::uint8_t kPageAddressSet = 0x2B;       // PASET (ST7789V: RASET)
constexpr std::uint8_t kMemoryWrite = 0x2C;          // RAMWR
constexpr std::uint8_t kMemoryAccessControl = 0x36;  // MADCTL
constexpr std::uint8_t kPixelFormatSet = 0x3A;       // COLMOD
constexpr std::uint8_t kWriteMemoryContinue = 0x3C;  // WRMEMC
constexpr std::uint8_t kReadId4 = 0xD3;              // RDID4, the ILI9341's identification
}  // namespace cmd

// What each controller answers and how its panel is wired.
struct Traits {
  // The code whose reads answer with id_reply, unless a scripted reply for the same code is set.
  std::uint8_t id_command;
  // Read back one word per read, in order, e.g. 0x00, 0x00, 0x93, 0x41 for the ILI9341.
  std::array<std::uint8_t, 4> id_reply;  // dummy byte first
  // visible() swaps red and blue once more when set, so 0xC8 on the ILI9341 and 0xC0 on the
  // ST7789V show the same colours.
  bool panel_bgr;
};
constexpr Traits kIli9341{cmd::kReadId4, {0x00, 0x00, 0x93, 0x41}, true};
constexpr Traits kSt7789v{cmd::kReadDisplayId, {0x00, 0x85, 0x85, 0x52}, false};

// Any kind other than Ili9341 picks the ST7789V traits; the shown callers reach this only after
// ruling out PanelKind::None.
const Traits& traits(PanelKind kind) { return kind == PanelKind::Ili9341 ? kIli9341 : kSt7789v; }

// Keeps green and exchanges the 5-bit ends; the cast drops what the left shift pushes past bit 15.
// E.g. 0xF800 (red) becomes 0x001F, and 0x001F becomes 0xF800.
constexpr std::uint16_t swap_red_blue(std::uint16_t v) {
  return static_cast<std::uint16_t>((v & 0x07E0) | (v >> 11) | (v << 11));
}

// MADCTL bits
constexpr std::uint8_t kMY = 0x80, kMX = 0x40, kMV = 0x20, kBGR = 0x08;

}  // namespace

std::optional<Panel::Replies> Panel::parse_replies(const std::string& text) {
  // One to four hex digits at most `most`, so "100" fails as a command code (over 0xFF) and
  // "12345" fails as a word.
  auto hex = [](const std::string& s, unsigned long most) -> std::optional<unsigned long> {
    if (s.empty() || s.size() > 4 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    const unsigned long v = std::stoul(s, nullptr, 16);
    return v <= most ? std::optional{v} : std::nullopt;
  };
  Replies replies;
  std::size_t at = 0;
  // The `<=` also visits an empty item after a trailing ';', which then fails for having no colon.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    const std::string item = text.substr(at, end - at);
    const auto colon = item.find(':');
    // An item without a colon, or with a bad code, rejects the whole text.
    const auto code = colon == std::string::npos ? std::nullopt : hex(item.substr(0, colon), 0xFF);
    if (!code) return std::nullopt;
    // A repeated code appends to the same list: "04:1;04:2" gives 0x04 -> {1, 2}.
    auto& words = replies[static_cast<std::uint8_t>(*code)];
    std::size_t w = colon + 1;
    // Visits at least once, so "04:" or "04:1," has an empty word and is rejected.
    while (w <= item.size()) {
      const std::size_t comma = std::min(item.find(',', w), item.size());
      const auto word = hex(item.substr(w, comma - w), 0xFFFF);
      if (!word) return std::nullopt;
      words.push_back(static_cast<std::uint16_t>(*word));
      w = comma + 1;
    }
    at = end + 1;
  }
  return replies;
}

std::optional<PanelKind> Panel::parse_kind(const std::string& name) {
  if (name == "ili9341") return PanelKind::Ili9341;
  if (name == "st7789v") return PanelKind::St7789v;
  if (name == "none") return PanelKind::None;
  return std::nullopt;
}

const std::vector<OptionSpec>& Panel::options() {
  static const std::vector<OptionSpec> list{
      {"panel", "KIND", "the panel's controller: ili9341, st7789v or none", "ili9341"},
      {"screenshot", "FILE", "write the panel picture at the end of the run as a PNG", ""},
      {"screen-text", "", "print the panel's text at the end of the run", ""},
      {"panel-reply", "CODE:W,...",
       "reads after command CODE return these 16-bit words in place of the controller's answer (hexadecimal; "
       "several as CODE:W,...;CODE:W,...)",
       ""},
  };
  return list;
}

Panel::Config Panel::config_option(const Options& o) {
  const std::string name = o.get("panel").value_or("ili9341");
  const auto kind = Panel::parse_kind(name);
  if (!kind) throw std::invalid_argument("--panel wants ili9341, st7789v or none, not '" + name + "'");
  Panel::Replies replies;
  // An empty --panel-reply counts as none.
  if (const auto text = o.get("panel-reply"); text && !text->empty()) {
    const auto parsed = Panel::parse_replies(*text);
    if (!parsed)
      throw std::invalid_argument("--panel-reply wants CODE:W,W,...[;CODE:W,...] in hexadecimal, not '" + *text + "'");
    replies = *parsed;
  }
  return {*kind, std::move(replies), o.get("screenshot").value_or(""), o.flag("screen-text")};
}

void Panel::power_on() {
  // Frame memory is left alone. colmod_ 0x66 has low bits 6, so pixel() refuses pixel data until
  // 0x3A is given 0x55.
  sleeping_ = true;
  display_on_ = false;
  inverted_ = false;
  madctl_ = 0;
  colmod_ = 0x66;
  sc_ = 0;
  ec_ = kColumns - 1;
  sp_ = 0;
  ep_ = kRows - 1;
  col_ = page_ = 0;
  cmd_ = 0;
  nparam_ = 0;
  memory_write_ = false;
  reply_.clear();
  reply_pos_ = 0;
}

void Panel::start() {
  if (!screenshot_.empty()) hostfile::check_writable(screenshot_);
  if (kind_ == PanelKind::None) return;
  // what the memory holds at power-on: noise, the same for the same seed
  Timing& timing = timing_;
  // One 64-bit noise value fills four 16-bit words, lowest bits first; the same seed gives the
  // same picture.
  for (std::size_t i = 0; i < gram_.size(); i += 4) {
    const std::uint64_t bits = timing.noise();
    for (std::size_t k = 0; k < 4 && i + k < gram_.size(); ++k)
      gram_[i + k] = static_cast<std::uint16_t>(bits >> (16 * k));
  }
  // Only with a controller: with --panel none PG11 is never watched, so in_reset_ stays false.
  pins_.watch(kResetPin, [this](PinId, const PinView& v) { on_reset_pin(v); });
}

void Panel::on_reset_pin(const PinView& v) {
  // Only a pin the microcontroller drives low counts as asserted.
  const bool asserted = v.mcu_drive == false;
  const Tick now = sched_.now();
  if (asserted && !in_reset_) {
    // Registers return to power-on values at the falling edge; the timing marks are set at the
    // rising edge.
    power_on();
    reset_since_ = now;
  } else if (!asserted && in_reset_) {
    // A pulse shorter than 10 us is reported, yet the reset still ends and its windows start.
    const Tick pulse = now - reset_since_;
    if (pulse < Scheduler::ticks_of(PanelTiming::kResetPulse))
      errors_.fail("LCD: reset pulse on PG11 of " + std::to_string(static_cast<double>(pulse) / kTickHz * 1e6) +
                   " us; the controller needs at least 10 us (" + errors_.where_access() + ")");
    reset_ended(now);
  }
  // Updated last so the branches above see the previous level and act on edges only.
  in_reset_ = asserted;
}

void Panel::reset_ended(Tick at) {
  // From a reset ending at t, any command is allowed from t + 5 ms and Sleep Out from t + 120 ms.
  command_from_ = at + Scheduler::ticks_of(PanelTiming::kResetToCommand);
  sleep_out_from_ = at + Scheduler::ticks_of(PanelTiming::kResetToSleepOut);
}

// A command inside a window the datasheet keeps clear is misuse.
bool Panel::in_window(std::uint8_t code) {
  const Tick now = sched_.now();
  // Reports how many milliseconds early the command came and returns true, so the caller drops it.
  auto early = [&](Tick from, const char* after) {
    const double ms = static_cast<double>(from - now) / kTickHz * 1e3;
    char buf[160];
    std::snprintf(buf, sizeof buf, "LCD: command 0x%02X %.3f ms too early: %s (", code, ms, after);
    errors_.fail(buf + errors_.where_access() + ")");
    return true;
  };
  // Tested first, so a Sleep Out inside the 5 ms window is reported against that rule, not the 120
  // ms one.
  if (now < command_from_) return early(command_from_, "no command within 5 ms of a reset or of Sleep Out");
  if (code == cmd::kSleepOut && now < sleep_out_from_)
    return early(sleep_out_from_, "Sleep Out comes 120 ms after a reset");
  // sleep_in_from_ starts at 0, so Sleep In before any Sleep Out is never early.
  if (code == cmd::kSleepIn && now < sleep_in_from_)
    return early(sleep_in_from_, "Sleep In comes 120 ms after Sleep Out");
  return false;
}

// PG6 is active low.
bool Panel::backlight_on() const { return pins_.view(kBacklightPin).mcu_drive == false; }

void Panel::command(std::uint16_t code) {
  reply_.clear();
  reply_pos_ = 0;
  // Loaded before the checks below, so scripted answers also apply with --panel none; read_data()
  // still gives the open bus during a reset.
  if (const auto scripted = replies_.find(static_cast<std::uint8_t>(code)); scripted != replies_.end())
    reply_ = scripted->second;
  if (kind_ == PanelKind::None || in_reset_) return;  // no controller: only the scripted answers
  if (in_window(static_cast<std::uint8_t>(code))) return;
  cmd_ = static_cast<std::uint8_t>(code);  // commands travel on D7..D0
  nparam_ = 0;
  // Any command ends a memory write, so later data words count as parameters again.
  memory_write_ = false;
  switch (cmd_) {
    case cmd::kSoftwareReset:
      power_on();
      // Treated like a reset that ends now: power-on values and a fresh 5 ms and 120 ms window.
      reset_ended(sched_.now());
      break;
    case cmd::kSleepIn: sleeping_ = true; break;
    case cmd::kSleepOut:
      sleeping_ = false;
      command_from_ = sched_.now() + Scheduler::ticks_of(PanelTiming::kSleepOutToCommand);
      sleep_in_from_ = sched_.now() + Scheduler::ticks_of(PanelTiming::kSleepOutToSleepIn);
      break;
    case cmd::kInversionOff: inverted_ = false; break;
    case cmd::kInversionOn: inverted_ = true; break;
    case cmd::kDisplayOff: display_on_ = false; break;
    case cmd::kDisplayOn: display_on_ = true; break;
    // RAMWR restarts the cursor at the window's start; 0x3C below continues from where the cursor
    // stands.
    case cmd::kMemoryWrite:
      col_ = sc_;
      page_ = sp_;
      memory_write_ = true;
      break;
    case cmd::kWriteMemoryContinue: memory_write_ = true; break;
    default:
      // A scripted reply takes precedence over the controller's own ID.
      if (cmd_ == traits(kind_).id_command && reply_.empty()) {
        const auto& id = traits(kind_).id_reply;
        reply_.assign(id.begin(), id.end());
      }
  }
}

void Panel::write_data(std::uint16_t value) {
  if (kind_ == PanelKind::None || in_reset_) return;
  if (memory_write_) {
    pixel(value);
    return;
  }
  const auto byte = static_cast<std::uint8_t>(value);  // parameters travel on D7..D0
  // Parameters past the fourth are counted but not stored, so they cannot disturb an address set
  // already applied.
  if (nparam_ < params_.size()) params_[nparam_] = byte;
  ++nparam_;
  switch (cmd_) {
    case cmd::kColumnAddressSet:
    case cmd::kPageAddressSet:
      // Applied only on the fourth byte, big-endian: 00 00 00 EF sets a column window of 0..239.
      if (nparam_ == 4) {
        const auto first = static_cast<std::uint16_t>(params_[0] << 8 | params_[1]);
        const auto last = static_cast<std::uint16_t>(params_[2] << 8 | params_[3]);
        (cmd_ == cmd::kColumnAddressSet ? sc_ : sp_) = first;
        (cmd_ == cmd::kColumnAddressSet ? ec_ : ep_) = last;
      }
      break;
    case cmd::kMemoryAccessControl:
      if (nparam_ == 1) madctl_ = byte;
      break;
    case cmd::kPixelFormatSet:
      if (nparam_ == 1) colmod_ = byte;
      break;
    default: break;
  }
}

std::uint16_t Panel::read_data() {
  // Past the end of the reply, or with no reply, reads see the open bus.
  if (in_reset_ || reply_pos_ >= reply_.size()) return FsmcRegion4::kOpenBus;
  return reply_[reply_pos_++];  // the controller's own answers leave D15..D8 low
}

void Panel::pixel(std::uint16_t value) {
  // Only low bits 5 (16-bit) are accepted; otherwise the write is reported and ended, so later
  // words become ignored parameters.
  if ((colmod_ & 0x07) != 0x05) {
    errors_.fail("LCD: pixel data while the interface pixel format is " + std::to_string(colmod_ & 0x07) +
                 " (0x3A with 0x55 selects the 16-bit format this bus carries)");
    memory_write_ = false;
    return;
  }
  // With MV the page indexes columns and the column indexes rows.
  unsigned a = (madctl_ & kMV) ? page_ : col_;
  unsigned b = (madctl_ & kMV) ? col_ : page_;
  // A dropped pixel still moves the cursor below.
  if (a < kColumns && b < kRows) {  // the controller drops what falls outside its memory
    if (madctl_ & kMX) a = kColumns - 1 - a;
    if (madctl_ & kMY) b = kRows - 1 - b;
    gram_[b * kColumns + a] = (madctl_ & kBGR) ? swap_red_blue(value) : value;
  }
  // The cursor runs along a column window, then down one page, wrapping to the window's start.
  // E.g. a 2 x 2 window at 0,0 writes (0,0), (1,0), (0,1), (1,1), then (0,0) again.
  if (col_ >= ec_) {
    col_ = sc_;
    page_ = page_ >= ep_ ? sp_ : static_cast<std::uint16_t>(page_ + 1);
  } else {
    ++col_;
  }
}

Frame Panel::visible() const {
  Frame frame;
  // The default Frame is what is returned whenever nothing would be lit.
  if (kind_ == PanelKind::None || in_reset_ || sleeping_ || !display_on_ || !backlight_on()) return frame;
  const bool bgr = traits(kind_).panel_bgr;
  for (unsigned y = 0; y < Frame::kHeight; ++y)
    for (unsigned x = 0; x < Frame::kWidth; ++x) {
      // Mounting turns the picture by 180 degrees: viewer (0,0) shows memory (239, 319).
      std::uint16_t v = memory(kColumns - 1 - x, kRows - 1 - y);
      if (bgr) v = swap_red_blue(v);
      // Inversion complements every bit after the wiring swap.
      if (inverted_) v = static_cast<std::uint16_t>(~v);
      frame.at(x, y) = v;
    }
  return frame;
}

void Panel::finish() {
  // visible() runs once and its frame serves both outputs.
  if (screenshot_.empty() && !screen_text_) return;
  const Frame frame = visible();
  if (!screenshot_.empty()) write_png(screenshot_, frame);
  if (screen_text_) {
    std::fputs(screen_text(frame).c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace vboard
