// Simulated time: one counter, now(), in ticks of 1/kTickHz; the callbacks due at later
// ticks (events.hpp); and the clock tree with the parts that re-base their timing when it
// changes. It knows nothing of what drives time on (the CPU, or a test without one).
//
// Models never keep time of their own: they compute their state from now() and schedule
// callbacks at future ticks. Callbacks run at the start of the first block at or after
// their tick; they get the exact due tick.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "events.hpp"

namespace vboard {

// Every clock a valid clock tree gives has a whole number of ticks per period: SYSCLK
// is 4 MHz x k (k = 2..18: HSI or HSE, or the PLL from 4 or 8 MHz up to 72 MHz), and
// HCLK, PCLK1/2 and SysTick divide it by powers of two up to 2^16, which lcm(2..18)
// = 12252240 (2^4 x ...) and 4 MHz (2^8 x 5^6) cover. 2^64 ticks last about 104 hours.
inline constexpr Tick kTickHz = 4'000'000ull * 12'252'240;  // 49.00896 THz, 20.4 fs
static_assert([] {
  for (Tick k = 2; k <= 18; ++k)
    if (kTickHz % (4'000'000 * k) != 0) return false;
  return true;
}());

// The clock tree as the RCC model last set it: in Hz (rounded down: a deeply divided
// clock may have a fraction), and exactly, as ticks per period.
struct Clocks {
  std::uint32_t sysclk = 8'000'000, hclk = 8'000'000, pclk1 = 8'000'000, pclk2 = 8'000'000;
  Tick hclk_ticks = kTickHz / 8'000'000, pclk1_ticks = kTickHz / 8'000'000, pclk2_ticks = kTickHz / 8'000'000;
  bool hse_running = false;  // for HSE/128 as RTC clock
};

class Scheduler {
 public:
  using EventId = EventQueue::EventId;
  using Callback = EventQueue::Callback;
  static constexpr Tick kNever = EventQueue::kNever;

  // A time in seconds as ticks, rounded to the nearest.
  static Tick ticks_of(double seconds) { return static_cast<Tick>(seconds * kTickHz + 0.5); }
  // Ticks for `cycles` periods of a clock of `hz` (any clock of a valid tree).
  static Tick ticks_for(std::uint64_t cycles, std::uint32_t hz) { return cycles * (kTickHz / hz); }

  // ------------------------------------------------------------ time
  Tick now() const { return now_; }
  std::uint64_t time_ns() const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(now_) * 1'000'000'000 / kTickHz);
  }
  double seconds() const { return static_cast<double>(now_) / kTickHz; }
  // What drives time on (the CPU) adds what it spent; no callbacks run here.
  void advance(Tick ticks) { now_ += ticks; }
  void set_now(Tick when) { now_ = when; }
  // Lets time pass to `when`, running the due callbacks at their ticks.
  void advance_to(Tick when);

  // ------------------------------------------------------------ events
  EventId schedule_at(Tick when, Callback callback) { return events_.schedule_at(when, std::move(callback)); }
  EventId schedule_in(Tick delay, Callback callback) { return schedule_at(now_ + delay, std::move(callback)); }
  void cancel(EventId id) { events_.cancel(id); }  // unknown or already run ids are ignored
  Tick next_due() const { return events_.next_due(); }
  // The earliest event other than `id` (cancelled ones count: never later than the truth).
  Tick next_except(EventId id) const { return events_.next_except(id); }
  void run_due() { events_.run_due(now_); }
  void clear_events() { events_.clear(); }
  // Callbacks run so far (the fast path steps it with the periods it skips).
  std::uint64_t& event_runs() { return events_.runs(); }
  std::uint64_t event_runs() const { return events_.runs(); }

  // ------------------------------------------------------------ clocks
  const Clocks& clocks() const { return clocks_; }
  Tick ticks_per_cycle() const { return clocks_.hclk_ticks; }  // of HCLK, the core's clock
  // A new clock tree; the listeners re-base their timing.
  void set_clocks(const Clocks& clocks);
  // Back to the clocks after reset, without telling the listeners (they reset too).
  void reset_clocks() { clocks_ = Clocks{}; }
  void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }

 private:
  Tick now_ = 0;
  EventQueue events_;
  Clocks clocks_;
  std::vector<std::function<void()>> clock_listeners_;
};

}  // namespace vboard
