#include "scheduler.hpp"

namespace vboard {

void Scheduler::advance_to(Tick when) {
  while (events_.next_due() <= when) {
    if (events_.next_due() > now_) now_ = events_.next_due();
    events_.run_due(now_);
  }
  if (when > now_) now_ = when;
}

void Scheduler::set_clocks(const Clocks& clocks) {
  clocks_ = clocks;
  for (auto& listener : clock_listeners_) listener();
}

}  // namespace vboard
