// The virtual board running live for the browser view: on a thread of its own, at a
// pace tied to the wall clock, in slices of about 40 ms of wall time. Between two
// slices it takes the controls that arrived (sensor, reset, power off, battery lost)
// and publishes what the board shows now as an immutable snapshot. Readers get the
// latest snapshot and never hold the board up; the board never waits for a reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board.hpp"
#include "models/screen.hpp"
#include "serve/control.hpp"

namespace vboard::serve {

// The panel at one moment: its picture, as PNG, and its text.
struct PanelPicture {
  std::uint64_t number = 0;  // 1 for the first picture, one more for each that differs
  Frame frame;
  std::vector<std::uint8_t> png;
  std::string text;  // as --screen-text gives it
  bool lit = false;  // anything on it but black
};

struct Snapshot {
  std::uint64_t version = 0;  // one more at every publication
  double seconds = 0;         // simulated seconds since the start, power-off time included
  bool failed = false;        // the firmware failed (or the board could not be built)
  std::string failure;        // the board's report
  std::string sensor;         // the DHT11's setting, as --sensor takes it
  unsigned resets = 0, power_cycles = 0;
  std::uint64_t console_bytes = 0;  // console text (UTF-8) so far, from the start
  // Simulated seconds per wall second over the last kPaceWindow; none before a first
  // stretch of it, or when the board is not running.
  std::optional<double> pace_reached;
  std::shared_ptr<const PanelPicture> panel;
};

class LiveBoard {
 public:
  // Console text kept for readers; older text is dropped (whole characters).
  static constexpr std::size_t kConsoleKept = 1 << 20;
  static constexpr std::chrono::seconds kPaceWindow{2};

  // Builds the first board (throws as Board does on a bad image) and starts its thread.
  explicit LiveBoard(const Options& options);
  // Stops the thread and finishes the board (--backup and --flash files are saved).
  ~LiveBoard();
  LiveBoard(const LiveBoard&) = delete;
  LiveBoard& operator=(const LiveBoard&) = delete;

  Snapshot snapshot() const;
  // The first snapshot newer than `version`, or the current one after `timeout` or
  // once the board is stopping.
  Snapshot wait_newer(std::uint64_t version, std::chrono::milliseconds timeout) const;

  struct ConsoleText {
    std::uint64_t from = 0;  // where `text` starts: later than asked when older text was dropped
    std::string text;
  };
  ConsoleText console_since(std::uint64_t from) const;

  // Hands `control` to the board thread, waits until it is applied and returns the
  // snapshot that shows it. Throws std::runtime_error when the board is stopping.
  Snapshot apply(const Control& control);

  void stop();
  bool stopping() const;

 private:
  struct Pending {
    Control control;
    std::promise<void> done;
  };
  using Clock = std::chrono::steady_clock;

  void loop();
  bool take_controls();
  void perform(const Control& control);
  void power_cycle(double off_seconds, bool battery_lost);
  void run_to_wall_clock();
  void anchor();
  double total_seconds() const;
  std::shared_ptr<const PanelPicture> capture();
  void take_console();
  void publish();
  void finish_board();
  std::string stop_reason() const;  // empty while the board runs

  // Board thread only.
  Options options_;  // for the boards after the first
  std::unique_ptr<Board> board_;
  // Why the board stopped other than by a firmware failure: it could not be built
  // again after a power cycle, or running it threw. Cleared by the next power cycle.
  std::string halted_;
  double offset_ = 0;  // simulated seconds of the boards before this one, and their off time
  Clock::time_point anchor_wall_;
  double anchor_seconds_ = 0;
  std::size_t console_seen_raw_ = 0, console_seen_text_ = 0;
  std::shared_ptr<const PanelPicture> picture_;
  unsigned resets_ = 0, power_cycles_ = 0;
  std::ofstream console_file_;                                     // --console FILE: everything, across power cycles
  std::deque<std::pair<Clock::time_point, double>> pace_samples_;  // wall time, simulated seconds
  std::optional<double> pace_reached();
  std::string console_added_;  // taken from the board, not yet published

  // Shared, under mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // a new snapshot, or stopping
  std::condition_variable wake_;             // a control, or stopping
  Snapshot snapshot_;
  std::string console_;
  std::uint64_t console_start_ = 0;  // absolute offset of console_[0]
  std::deque<Pending> pending_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace vboard::serve
