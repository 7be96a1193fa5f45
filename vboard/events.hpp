// The board's event queue: callbacks due at a tick, run in the order of their ticks and,
// at one tick, in the order they were scheduled. Ids stay valid to cancel until the
// callback has run; a stale id (run, cancelled, or its slot reused) cancels nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vboard {

using Tick = std::uint64_t;

class EventQueue {
 public:
  using EventId = std::uint64_t;
  using Callback = std::function<void(Tick due)>;
  static constexpr Tick kNever = ~Tick{0};

  EventId schedule_at(Tick when, Callback callback);
  void cancel(EventId id);
  // Runs every live event due at or before `now` (those they schedule too, if due).
  void run_due(Tick now);
  // The earliest queued tick (cancelled events count: never later than the truth).
  Tick next_due() const { return next_due_; }
  // The earliest event other than `id`, by the same rule.
  Tick next_except(EventId id) const;
  void clear();
  // Callbacks run so far (a counter the fast path steps with the periods it skips).
  std::uint64_t& runs() { return runs_; }
  std::uint64_t runs() const { return runs_; }

 private:
  struct Event {
    Tick when;
    std::uint64_t seq;
    EventId id;
  };
  // Callbacks by slot; an id is generation << 32 | slot.
  struct Slot {
    Callback callback;
    std::uint32_t generation = 0;
    bool live = false;
  };
  static bool later(const Event& a, const Event& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
  Slot* live_slot(EventId id);
  void release(std::uint32_t slot);

  std::vector<Event> heap_;  // binary heap on (when, seq)
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t runs_ = 0;
  Tick next_due_ = kNever;
};

}  // namespace vboard
