/*
 * Keeps pending, active and enabled bits as 128-bit masks indexed by exception number, with a
 * priority byte per exception and the level of each device line. Every change ends in update(),
 * which caches whether the best pending, enabled exception has a group priority above the
 * execution priority with no masks applied, so may_preempt() stays a plain read. The CPU side
 * calls activate on entry and deactivate on return, and a line still high when its interrupt
 * returns pends it again.
 */
#include "core/nvic.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace vboard {

namespace {
// ctz has no 128-bit form, so the mask is split into two 64-bit halves; m must be nonzero, and
// every caller here checks that first.
unsigned lowest_bit(unsigned __int128 m) {
  const auto low = static_cast<std::uint64_t>(m);
  return low ? static_cast<unsigned>(__builtin_ctzll(low))
             : 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(m >> 64)));
}
void check(unsigned exception) {
  if (exception >= Nvic::kExceptions) throw std::out_of_range("exception number");
}
}  // namespace

void Nvic::reset() {
  pending_ = active_ = enabled_ = 0;
  priority_ = {};
  lines_ = {};
  prigroup_ = 0;
  // Only NMI, HardFault, SVCall, DebugMon, PendSV and SysTick start enabled; the configurable
  // faults wait for SHCSR and device interrupts for the enable registers.
  for (unsigned e : {kNmi, kHardFault, kSvcall, kDebugMon, kPendSv, kSysTick}) enabled_ |= bit(e);
  update();
}

void Nvic::set_line(unsigned irq, bool level) {
  lines_.at(irq) = level;
  // A falling level leaves the pending bit as it is; only a clear or an entry through activate
  // removes it.
  if (level && !active(16 + irq)) pending_ |= bit(16 + irq);
  update();
}

void Nvic::set_pending(unsigned exception, bool pending) {
  check(exception);
  set(pending_, exception, pending);
  // a level that is still high pends again at once
  if (!pending && exception >= 16 && lines_[exception - 16] && !active(exception)) pending_ |= bit(exception);
  update();
}

void Nvic::set_enabled(unsigned exception, bool enabled) {
  check(exception);
  set(enabled_, exception, enabled);
  update();
}

void Nvic::set_priority_byte(unsigned exception, std::uint8_t value) {
  // Covers numbers 0 to 3, NMI and HardFault included, whose priority() is fixed at -2 and -1
  // instead of a byte.
  if (exception <= kHardFault) return;  // fixed priorities
  // Only the top four bits are kept, so writing 0x57 stores 0x50.
  priority_.at(exception) = static_cast<std::uint8_t>(value & kPriorityMask);
  update();
}

void Nvic::set_prigroup(unsigned value) {
  prigroup_ = value & 7;
  update();
}

void Nvic::set_fault_enables(bool mem, bool bus, bool usage) {
  set(enabled_, kMemManage, mem);
  set(enabled_, kBusFault, bus);
  set(enabled_, kUsageFault, usage);
  update();
}

int Nvic::priority(unsigned exception) const {
  if (exception == kNmi) return -2;
  if (exception == kHardFault) return -1;
  return priority_.at(exception);
}

int Nvic::group_of(int priority) const {
  if (priority < 0) return priority;
  // Example: PRIGROUP 4 gives 32, and priority 0x50 falls in group 0x40; PRIGROUP 0 to 3 leave
  // four-bit priorities whole.
  const int subgroup = 2 << prigroup_;  // the low PRIGROUP+1 bits are the sub-priority
  return priority - priority % subgroup;
}

int Nvic::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
  // 256 lies above every byte priority and stands for nothing active and no mask, that is thread
  // mode.
  int highest = 256;
  for (Mask m = active_; m; m &= m - 1) highest = std::min(highest, group_of(priority(lowest_bit(m))));
  int boosted = 256;
  // BASEPRI 0 masks nothing, so only a nonzero value boosts.
  if (basepri != 0) boosted = group_of(basepri & kPriorityMask);
  if (primask) boosted = 0;
  if (faultmask) boosted = -1;
  return std::min(highest, boosted);
}

std::optional<unsigned> Nvic::highest_pending() const {
  std::optional<unsigned> best;
  int best_priority = INT_MAX;
  // lowest numbers first, so ties go to the lower number
  for (Mask m = pending_ & enabled_; m; m &= m - 1) {
    const unsigned e = lowest_bit(m);
    const int p = priority(e);
    if (p < best_priority) {
      best = e;
      best_priority = p;
    }
  }
  return best;
}

void Nvic::activate(unsigned exception) {
  check(exception);
  // Pending is cleared before active is set; set_line will not pend the interrupt again while it
  // stays active.
  pending_ &= ~bit(exception);
  active_ |= bit(exception);
  update();
}

void Nvic::deactivate(unsigned exception) {
  check(exception);
  active_ &= ~bit(exception);
  // The level is still high at return, so the interrupt pends again at once.
  if (exception >= 16 && lines_[exception - 16]) pending_ |= bit(exception);
  update();
}

unsigned Nvic::active_count() const {
  return static_cast<unsigned>(__builtin_popcountll(static_cast<std::uint64_t>(active_)) +
                               __builtin_popcountll(static_cast<std::uint64_t>(active_ >> 64)));
}

std::optional<unsigned> Nvic::any_active() const {
  if (!active_) return std::nullopt;
  return lowest_bit(active_);
}

void Nvic::update() {
  if (!(pending_ & enabled_)) {
    may_preempt_ = false;
    return;
  }
  const auto next = highest_pending();
  // With nothing active the execution priority is 256, so any pending, enabled exception sets the
  // flag.
  may_preempt_ = next && group_of(priority(*next)) < execution_priority(false, 0, false);
}

}  // namespace vboard
