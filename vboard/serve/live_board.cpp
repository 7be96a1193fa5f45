#include "serve/live_board.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "console.hpp"
#include "models/dht11.hpp"
#include "models/nor_flash.hpp"
#include "models/panel.hpp"
#include "stm32f103ze.hpp"

namespace vboard::serve {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(40);  // at most 25 pictures a second
constexpr double kPeriodSeconds = 0.040;
// A board that falls further behind the wall clock than this goes on from where it is
// instead of racing to catch up.
constexpr double kMostBehind = 0.5;
constexpr auto kControlWait = std::chrono::seconds(30);

// The boards of the live view print nothing at their end: the view shows the panel
// and the console.
Options board_options(Options o) {
  o.console = "/dev/null";
  o.extra.erase("screenshot");
  o.extra.erase("screen-text");
  return o;
}

bool lit(const Frame& frame) {
  return std::any_of(frame.pixels.begin(), frame.pixels.end(), [](std::uint16_t v) { return v != 0; });
}

}  // namespace

LiveBoard::LiveBoard(const Options& options) : options_(board_options(options)) {
  if (options.console) {
    console_file_.open(*options.console, std::ios::binary | std::ios::trunc);
    if (!console_file_) throw std::runtime_error("cannot write console file " + *options.console);
  }
  board_ = std::make_unique<Board>(options_);
  // --off and --battery-lost describe the time before the first board only
  options_.off_seconds = 0;
  options_.battery_lost = false;
  publish();
  thread_ = std::thread([this] { loop(); });
}

LiveBoard::~LiveBoard() { stop(); }

void LiveBoard::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (Pending& p : pending_) p.done.set_exception(std::make_exception_ptr(std::runtime_error("the board stopped")));
    pending_.clear();
  }
  take_console();
  finish_board();
}

bool LiveBoard::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// ---------------------------------------------------------------- readers

Snapshot LiveBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

Snapshot LiveBoard::wait_newer(std::uint64_t version, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stopping_ || snapshot_.version > version; });
  return snapshot_;
}

LiveBoard::ConsoleText LiveBoard::console_since(std::uint64_t from) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t at = std::max(from, console_start_);
  const std::uint64_t end = console_start_ + console_.size();
  if (at >= end) return {end, {}};
  return {at, console_.substr(static_cast<std::size_t>(at - console_start_))};
}

Snapshot LiveBoard::apply(const Control& control) {
  std::future<void> done;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::runtime_error("the board is stopping");
    pending_.push_back(Pending{control, {}});
    done = pending_.back().done.get_future();
  }
  wake_.notify_all();
  if (done.wait_for(kControlWait) != std::future_status::ready)
    throw std::runtime_error("the board did not take the control in time");
  done.get();
  return snapshot();
}

// ---------------------------------------------------------------- the board thread

void LiveBoard::loop() {
  anchor();
  auto next = Clock::now();
  for (;;) {
    if (!take_controls()) {
      try {
        run_to_wall_clock();
      } catch (const std::exception& e) {  // the view stays up and says so
        halted_ = std::string("the board stopped: ") + e.what();
      }
      publish();
    }
    next += kPeriod;
    next = std::max(next, Clock::now());
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, next, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
  }
}

// Applies the controls that arrived and publishes their effect before their callers
// hear back. False when there were none.
bool LiveBoard::take_controls() {
  std::deque<Pending> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(pending_);
  }
  if (work.empty()) return false;
  std::vector<std::exception_ptr> errors;
  for (Pending& p : work) {
    try {
      perform(p.control);
      errors.push_back(nullptr);
    } catch (...) {
      errors.push_back(std::current_exception());
    }
  }
  publish();
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (errors[i])
      work[i].done.set_exception(errors[i]);
    else
      work[i].done.set_value();
  }
  return true;
}

void LiveBoard::perform(const Control& control) {
  switch (control.kind) {
    case Control::Kind::Sensor:
      if (board_) board_->parts().sensor.set(control.sensor);
      options_.extra["sensor"] = Dht11::spec(control.sensor);  // for a board built later
      options_.extra.erase("sensor-after");
      break;
    case Control::Kind::Reset:
      ++resets_;
      // a stopped board has stopped for good: the reset button brings up a new one
      if (stop_reason().empty())
        board_->request_reset();
      else
        power_cycle(0, false);
      break;
    case Control::Kind::PowerOff:
      ++power_cycles_;
      power_cycle(control.off_seconds, false);
      break;
    case Control::Kind::BatteryLost:
      ++power_cycles_;
      power_cycle(0, true);
      break;
  }
}

// The board is switched off for `off_seconds` and on again: a new board from the same
// image, with what a real one keeps: the backup domain (unless the battery is lost),
// the SPI NOR's contents and the sensor's setting.
void LiveBoard::power_cycle(double off_seconds, bool battery_lost) {
  Options o = options_;
  o.off_seconds = off_seconds;
  o.battery_lost = battery_lost;
  std::optional<BackupDomain> kept;
  std::vector<std::uint8_t> nor;
  if (board_) {
    take_console();
    finish_board();
    kept = board_->backup();
    nor = std::move(board_->parts().nor.contents());
    o.extra["sensor"] = Dht11::spec(board_->parts().sensor.setting());
    o.extra.erase("sensor-after");
    offset_ += board_->seconds();
  }
  offset_ += off_seconds;
  pace_samples_.clear();
  board_.reset();  // one board at a time
  console_seen_raw_ = console_seen_text_ = 0;
  halted_.clear();
  try {
    board_ = std::make_unique<Board>(o, kept ? &*kept : nullptr);
  } catch (const std::exception& e) {
    halted_ = std::string("the board could not be built again: ") + e.what();
    anchor();
    return;
  }
  if (!nor.empty()) board_->parts().nor.contents() = std::move(nor);
  anchor();
}

void LiveBoard::finish_board() {
  if (!board_) return;
  try {
    board_->finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
  }
}

double LiveBoard::total_seconds() const { return offset_ + (board_ ? board_->seconds() : 0.0); }

void LiveBoard::anchor() {
  anchor_wall_ = Clock::now();
  anchor_seconds_ = total_seconds();
}

std::string LiveBoard::stop_reason() const {
  if (!halted_.empty()) return halted_;
  if (!board_) return "no board";
  return board_->failed() ? board_->failure() : "";
}

void LiveBoard::run_to_wall_clock() {
  if (!stop_reason().empty()) return;
  const double pace = options_.pace;
  const double wall = std::chrono::duration<double>(Clock::now() - anchor_wall_).count();
  const double target = anchor_seconds_ + pace * wall;
  const double behind = target - total_seconds();
  if (behind <= 0) return;
  // one board's time is bounded (its tick counter): it stops there, as a run would end
  const double left = kMaxRunSeconds - board_->seconds();
  if (left < 0.001) {
    halted_ = "the board has run 100 hours, the longest one board runs: reset or power it off to go on";
    return;
  }
  board_->run(std::min({behind, 4 * kPeriodSeconds * pace, left}));
  if (target - total_seconds() > kMostBehind * pace) anchor();
}

std::shared_ptr<const PanelPicture> LiveBoard::capture() {
  Frame frame;  // black without a panel
  if (board_) frame = board_->parts().panel.visible();
  if (picture_ && picture_->frame == frame) return picture_;
  auto picture = std::make_shared<PanelPicture>();
  picture->number = picture_ ? picture_->number + 1 : 1;
  picture->frame = std::move(frame);
  picture->png = encode_png(picture->frame);
  picture->text = screen_text(picture->frame);
  picture->lit = lit(picture->frame);
  picture_ = picture;
  return picture_;
}

// Collects the console text the board added since the last look, for the next publication.
void LiveBoard::take_console() {
  if (!board_ || board_->console().raw().size() == console_seen_raw_) return;
  console_seen_raw_ = board_->console().raw().size();
  const std::string text = board_->console().text();
  const std::string added = text.substr(std::min(console_seen_text_, text.size()));
  console_seen_text_ = text.size();
  if (console_file_.is_open()) console_file_.write(added.data(), static_cast<std::streamsize>(added.size())).flush();
  console_added_ += added;
}

// Over the last kPaceWindow of wall time (a power-off's jump starts the window anew).
std::optional<double> LiveBoard::pace_reached() {
  if (!stop_reason().empty()) {
    pace_samples_.clear();
    return std::nullopt;
  }
  const auto now = Clock::now();
  const double seconds = total_seconds();
  if (!pace_samples_.empty() && seconds < pace_samples_.back().second) pace_samples_.clear();
  pace_samples_.emplace_back(now, seconds);
  while (pace_samples_.size() > 2 && now - pace_samples_[1].first >= kPaceWindow) pace_samples_.pop_front();
  const double wall = std::chrono::duration<double>(now - pace_samples_.front().first).count();
  if (wall < 0.5) return std::nullopt;
  return (seconds - pace_samples_.front().second) / wall;
}

void LiveBoard::publish() {
  const auto picture = capture();
  take_console();
  Snapshot s;
  s.seconds = total_seconds();
  s.failure = stop_reason();
  s.failed = !s.failure.empty();
  if (board_) s.sensor = Dht11::spec(board_->parts().sensor.setting());
  s.resets = resets_;
  s.power_cycles = power_cycles_;
  s.pace_reached = pace_reached();
  s.panel = picture;
  {
    std::lock_guard lock(mutex_);
    console_ += console_added_;
    console_added_.clear();
    if (console_.size() > kConsoleKept) {
      std::size_t cut = console_.size() - kConsoleKept / 2;
      while (cut < console_.size() && (static_cast<unsigned char>(console_[cut]) & 0xC0) == 0x80) ++cut;
      console_.erase(0, cut);
      console_start_ += cut;
    }
    s.console_bytes = console_start_ + console_.size();
    s.version = snapshot_.version + 1;
    snapshot_ = std::move(s);
  }
  changed_.notify_all();
}

}  // namespace vboard::serve
