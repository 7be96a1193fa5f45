// A board driven step by step, the way a test drives it: run for a while, wait (in
// simulated time) for a text on the screen or the console, look at a pin, and handle
// the board as a person would (the sensor, the reset button, the power switch, the
// backup battery). A power cycle builds a new board from the same image with what a
// real one keeps: the backup domain (unless the battery is lost), the SPI NOR's
// contents and the sensor. The console is kept across power cycles.
//
// The scenario runner, the command-line checks and the Python module all drive the
// board through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board.hpp"
#include "models/dht11.hpp"
#include "models/screen.hpp"

namespace vboard::scenario {

class Session {
 public:
  // The simulated time between two looks while waiting: what a wait's answer is exact to.
  static constexpr double kSlice = 0.01;

  // Builds the first board (throws as Board does on a bad image or option). The console
  // is kept here, not printed; options.console, --screen-text and --screenshot are
  // honoured at finish().
  explicit Session(const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Simulated seconds since the first power-on, the time the board lay off included.
  double now() const { return offset_ + board_->seconds(); }

  // Runs `seconds` of simulated time; false when the firmware failed on the way.
  bool run(double seconds);

  // Runs until a line of the source passes `test`, at most `timeout` simulated seconds.
  // The screen is looked at as it stands; the console from the line that was being
  // printed when the wait began. False at the time-out or when the firmware failed.
  enum class Source { Screen, Console };
  using LineTest = std::function<bool(const std::string& line)>;
  bool wait(Source source, const LineTest& test, double timeout);
  // Whether a line of the source passes `test` now (the whole console so far).
  bool holds(Source source, const LineTest& test);

  Frame frame() const;
  std::string screen_text();
  const std::string& console();  // everything printed since the first power-on (UTF-8)
  std::string console_tail(std::size_t lines = 12);
  bool pin(PinId pin) { return board_->pins().level(pin); }

  void set_sensor(const Dht11::Setting& setting);
  void reset() { board_->request_reset(); }
  void power_off(double seconds) { power_cycle(seconds, false); }
  void battery_lost() { power_cycle(0, true); }

  // The firmware misused the hardware (the run stops) or took a fault.
  bool failed() const { return board_->failed() || !board_->faults().empty(); }
  std::string failure() const;

  // Saves what the run made (--backup, --flash, --console, --screenshot) and prints
  // --screen-text and --stats. Called once; the destructor calls it if nobody did.
  void finish();

  Board& board() { return *board_; }

 private:
  void power_cycle(double off_seconds, bool battery_lost);
  void take_console();
  bool any_line(const std::string& text, std::size_t from, const LineTest& test) const;

  Options user_;     // as given: what finish() honours
  Options options_;  // for the boards: silent, nothing written at their end but their files
  std::unique_ptr<Board> board_;
  double offset_ = 0;  // the boards before this one, and the time they lay off
  std::size_t seen_raw_ = 0, seen_text_ = 0;
  std::string console_;
  struct PanelState {
    std::uint64_t commands = 0, data = 0;
    bool backlight = false;
    bool operator==(const PanelState&) const = default;
  };
  PanelState last_state_;
  std::string last_text_;
  bool text_valid_ = false;
  bool finished_ = false;
};

// "PD6" as a pin; nullopt for anything else.
std::optional<PinId> parse_pin(const std::string& name);

}  // namespace vboard::scenario
