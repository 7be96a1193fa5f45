/*
 * Slots hold the callbacks while a binary heap of (when, seq, id) orders them; cancel only frees
 * the slot and leaves its heap entry to be skipped when popped. A slot's generation rises with
 * each reuse, so an older id no longer matches it.
 */
#include "events.hpp"

#include <algorithm>

namespace vboard {

EventQueue::EventId EventQueue::schedule_at(Tick when, Callback callback) {
  std::uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& s = slots_[slot];
  s.callback = std::move(callback);
  s.live = true;
  // The generation goes in the high 32 bits: slot 3 taken a second time gives 2 << 32 | 3, and the
  // first id, 1 << 32 | 3, is then stale.
  const EventId id = EventId{++s.generation} << 32 | slot;
  heap_.push_back(Event{when, ++next_seq_, id});
  std::push_heap(heap_.begin(), heap_.end(), later);
  next_due_ = heap_.front().when;
  return id;
}

EventQueue::Slot* EventQueue::live_slot(EventId id) {
  const auto slot = static_cast<std::uint32_t>(id);
  if (slot >= slots_.size()) return nullptr;
  Slot& s = slots_[slot];
  if (!s.live || s.generation != static_cast<std::uint32_t>(id >> 32)) return nullptr;
  return &s;
}

void EventQueue::release(std::uint32_t slot) {
  slots_[slot].live = false;
  slots_[slot].callback = nullptr;
  free_slots_.push_back(slot);
}

void EventQueue::cancel(EventId id) {
  if (live_slot(id)) release(static_cast<std::uint32_t>(id));
}

void EventQueue::run_due(Tick now) {
  while (!heap_.empty() && heap_.front().when <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const Event e = heap_.back();
    heap_.pop_back();
    Slot* s = live_slot(e.id);
    if (!s) continue;  // cancelled
    // The callback is moved out and its slot released before the call, so the callback may
    // schedule or cancel events, and its own id is already stale.
    Callback cb = std::move(s->callback);
    release(static_cast<std::uint32_t>(e.id));
    ++runs_;
    cb(e.when);
  }
  next_due_ = heap_.empty() ? kNever : heap_.front().when;
}

Tick EventQueue::next_except(EventId id) const {
  Tick next = kNever;
  for (const Event& e : heap_)
    if (e.id != id) next = std::min(next, e.when);
  return next;
}

void EventQueue::clear() {
  heap_.clear();
  for (std::uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].live) release(i);
  next_due_ = kNever;
}

}  // namespace vboard
