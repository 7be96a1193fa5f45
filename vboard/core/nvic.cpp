#include "core/nvic.hpp"

#include <climits>

namespace vboard {

void Nvic::reset() {
  state_ = {};
  lines_ = {};
  prigroup_ = 0;
  for (unsigned e : {kNmi, kHardFault, kSvcall, kDebugMon, kPendSv, kSysTick}) state_[e].enabled = true;
  update();
}

bool Nvic::enabled(unsigned exception) const { return state_.at(exception).enabled; }

void Nvic::set_line(unsigned irq, bool level) {
  lines_.at(irq) = level;
  State& s = state_[16 + irq];
  if (level && !s.active) s.pending = true;
  update();
}

void Nvic::set_pending(unsigned exception, bool pending) {
  State& s = state_.at(exception);
  s.pending = pending;
  // a level that is still high pends again at once
  if (!pending && exception >= 16 && lines_[exception - 16] && !s.active) s.pending = true;
  update();
}

void Nvic::set_enabled(unsigned exception, bool enabled) {
  state_.at(exception).enabled = enabled;
  update();
}

void Nvic::set_priority_byte(unsigned exception, std::uint8_t value) {
  if (exception <= kHardFault) return;  // fixed priorities
  state_.at(exception).priority = static_cast<std::uint8_t>(value & kPriorityMask);
  update();
}

void Nvic::set_prigroup(unsigned value) {
  prigroup_ = value & 7;
  update();
}

void Nvic::set_fault_enables(bool mem, bool bus, bool usage) {
  state_[kMemManage].enabled = mem;
  state_[kBusFault].enabled = bus;
  state_[kUsageFault].enabled = usage;
  update();
}

int Nvic::priority(unsigned exception) const {
  if (exception == kNmi) return -2;
  if (exception == kHardFault) return -1;
  return state_.at(exception).priority;
}

int Nvic::group_of(int priority) const {
  if (priority < 0) return priority;
  const int subgroup = 2 << prigroup_;  // the low PRIGROUP+1 bits are the sub-priority
  return priority - priority % subgroup;
}

int Nvic::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
  int highest = 256;
  for (unsigned e = 2; e < kExceptions; ++e)
    if (state_[e].active) highest = std::min(highest, group_of(priority(e)));
  int boosted = 256;
  if (basepri != 0) boosted = group_of(basepri & kPriorityMask);
  if (primask) boosted = 0;
  if (faultmask) boosted = -1;
  return std::min(highest, boosted);
}

std::optional<unsigned> Nvic::highest_pending() const {
  std::optional<unsigned> best;
  int best_priority = INT_MAX;
  for (unsigned e = 2; e < kExceptions; ++e) {
    const State& s = state_[e];
    if (!s.pending || !s.enabled) continue;
    const int p = priority(e);
    if (p < best_priority) {  // ties go to the lower number, met first
      best = e;
      best_priority = p;
    }
  }
  return best;
}

void Nvic::activate(unsigned exception) {
  State& s = state_.at(exception);
  s.pending = false;
  s.active = true;
  update();
}

void Nvic::deactivate(unsigned exception) {
  State& s = state_.at(exception);
  s.active = false;
  if (exception >= 16 && lines_[exception - 16]) s.pending = true;
  update();
}

unsigned Nvic::active_count() const {
  unsigned n = 0;
  for (const State& s : state_) n += s.active ? 1 : 0;
  return n;
}

std::optional<unsigned> Nvic::any_active() const {
  for (unsigned e = 2; e < kExceptions; ++e)
    if (state_[e].active) return e;
  return std::nullopt;
}

void Nvic::update() {
  const auto next = highest_pending();
  may_preempt_ = next && group_of(priority(*next)) < execution_priority(false, 0, false);
}

}  // namespace vboard
