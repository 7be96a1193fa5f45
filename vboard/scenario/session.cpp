/*
 * Session runs one simulated Board at a time and presents one console and one screen across resets
 * and power cycles. power_cycle builds each new board from options_ and carries over the backup
 * domain, NOR contents and sensor setting. take_console appends each board's new console text to
 * console_. finish runs once, also from the destructor, and writes what user_ asks for.
 */
#include "scenario/session.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "atomic_file.hpp"
#include "console.hpp"
#include "models/fsmc.hpp"
#include "models/nor_flash.hpp"
#include "models/panel.hpp"
#include "stm32f103ze.hpp"

namespace vboard::scenario {

namespace {

// The boards print nothing and write no pictures of their own: the session does it once,
// at its end, for the last one.
Options board_options(Options o) {
  o.console = "/dev/null";
  o.stats = false;
  o.extra.erase("screenshot");
  o.extra.erase("screen-text");
  return o;
}

}  // namespace

std::optional<PinId> parse_pin(const std::string& name) {
  if (name.size() < 3 || name.size() > 4 || name[0] != 'P' || name[1] < 'A' || name[1] > 'G') return std::nullopt;
  const std::string number = name.substr(2);
  // The number must be digits only, with no leading zero: "PC13" gives {'C', 13}, while "PA05",
  // "PA1x" and "PA16" give nothing.
  if (number.find_first_not_of("0123456789") != std::string::npos || (number.size() == 2 && number[0] == '0'))
    return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(number));
  if (n > 15) return std::nullopt;
  return PinId{name[1], n};
}

Session::Session(const Options& options) : user_(options), options_(board_options(options)) {
  // The user's console path is checked before any board is built.
  if (options.console) hostfile::check_writable(*options.console);
  board_ = std::make_unique<Board>(options_);
  // --off and --battery-lost describe the time before the first board only
  options_.off_seconds = 0;
  options_.battery_lost = false;
}

Session::~Session() {
  try {
    // Errors from finish are printed instead of thrown, since a destructor must not throw.
    finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
  }
}

bool Session::run(double seconds) {
  double left = seconds;
  while (left > 0 && !board_->failed()) {  // one board's run is bounded by its tick counter
    // Each board runs at most kMaxRunSeconds of its own time, so a long run is cut to what
    // remains, and the call throws once nothing remains.
    const double step = std::min(left, kMaxRunSeconds - board_->seconds());
    if (step <= 0) throw std::runtime_error("one board runs at most 100 hours: reset or power it off to go on");
    board_->run(step);
    left -= step;
  }
  take_console();
  return !board_->failed();
}

bool Session::any_line(const std::string& text, std::size_t from, const LineTest& test) const {
  while (from < text.size()) {
    // The last line counts even without a newline, and a trailing newline adds no empty line:
    // "a\nb\n" tests "a" and "b".
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (test(text.substr(from, end - from))) return true;
    from = end + 1;
  }
  return false;
}

bool Session::holds(Source source, const LineTest& test) {
  return source == Source::Screen ? any_line(screen_text(), 0, test) : any_line(console(), 0, test);
}

bool Session::wait(Source source, const LineTest& test, double timeout) {
  take_console();
  // The console is searched from the start of its last line, so lines completed before the wait
  // began never satisfy it, while a line still being written does.
  const std::size_t line_start = console_.rfind('\n') == std::string::npos ? 0 : console_.rfind('\n') + 1;
  const double end = now() + timeout;
  for (;;) {
    const bool found =
        source == Source::Screen ? any_line(screen_text(), 0, test) : any_line(console_, line_start, test);
    if (found) return true;
    // end is an absolute simulated time; a firmware failure also ends the wait as not found.
    if (board_->failed() || now() >= end - 1e-12) return false;
    run(std::min(kSlice, end - now()));
  }
}

Frame Session::frame() const { return board_->parts().panel.visible(); }

// Read again only when the panel may show something else: a store on its bus, or its
// backlight switched.
std::string Session::screen_text() {
  PanelState state;
  const FsmcRegion4& bus = board_->parts().fsmc_ne4;
  // The panel's text is assumed to change only through stores on its FSMC bus or a backlight
  // switch, so their counts and state key the cache.
  state = {bus.command_stores(), bus.data_stores(), false};
  state.backlight = board_->parts().panel.backlight_on();
  if (!text_valid_ || !(state == last_state_)) {
    last_text_ = vboard::screen_text(frame());
    last_state_ = state;
    text_valid_ = true;
  }
  return last_text_;
}

const std::string& Session::console() {
  take_console();
  return console_;
}

std::string Session::console_tail(std::size_t lines) {
  const std::string& text = console();
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (std::size_t n = 0; n < lines && at > 0; ++n) {
    const std::size_t nl = text.rfind('\n', at - 1);
    at = nl == std::string::npos ? 0 : nl;
  }
  // E.g. "a\nb\nc\n" with 2 lines: at goes 5, 3, 1, and the tail is "b\nc\n".
  return text.substr(at == 0 ? 0 : at + 1);
}

void Session::take_console() {
  const Console& c = board_->console();
  if (c.raw().size() == seen_raw_) return;
  seen_raw_ = c.raw().size();
  const std::string text = c.text();
  // When the raw size has changed, only the text past seen_text_ is appended; min keeps substr in
  // range if the text is shorter.
  console_ += text.substr(std::min(seen_text_, text.size()));
  seen_text_ = text.size();
}

void Session::set_sensor(const Dht11::Setting& setting) {
  board_->parts().sensor.set(setting);
  options_.extra["sensor"] = Dht11::spec(setting);  // for a board built later
  // Dropping sensor-after leaves the setting just made as the only one a later board gets.
  options_.extra.erase("sensor-after");
}

// The board is switched off for `off_seconds` and on again.
void Session::power_cycle(double off_seconds, bool battery_lost) {
  Options o = options_;
  o.off_seconds = off_seconds;
  o.battery_lost = battery_lost;
  // The console is drained and the board finished before its backup domain, NOR contents and
  // sensor setting are taken for the next board.
  take_console();
  board_->finish();
  const BackupDomain kept = board_->backup();
  std::vector<std::uint8_t> nor = std::move(board_->parts().nor.contents());
  o.extra["sensor"] = Dht11::spec(board_->parts().sensor.setting());
  o.extra.erase("sensor-after");
  // offset_ adds up the run time of every finished board plus its off time.
  offset_ += board_->seconds() + off_seconds;
  board_.reset();  // one board at a time
  seen_raw_ = seen_text_ = 0;
  board_ = std::make_unique<Board>(o, &kept);
  if (!nor.empty()) board_->parts().nor.contents() = std::move(nor);
  // The new board's bus counts start again, so the cached screen text can no longer be trusted.
  text_valid_ = false;
}

std::string Session::failure() const {
  std::string s = board_->failed() ? board_->failure() : "";
  for (const std::string& fault : board_->faults()) s += (s.empty() ? "" : "; ") + fault;
  return s;
}

void Session::finish() {
  if (finished_) return;
  finished_ = true;
  take_console();
  board_->finish();
  if (user_.console) hostfile::write_atomically(*user_.console, console_);
  if (const auto shot = user_.get("screenshot"); shot && !shot->empty()) write_png(*shot, frame());
  if (user_.flag("screen-text")) {
    std::fputs(screen_text().c_str(), stdout);
    std::fflush(stdout);
  }
  if (user_.stats) board_->print_stats();
}

}  // namespace vboard::scenario
