// Exception state of the Cortex-M3 (ARMv7-M B1.5): pending, active and enabled bits,
// priorities with the AIRCR.PRIGROUP split, and the choice of the exception to take.
// The CPU (core/exceptions.cpp) does the stacking; this class only decides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vboard {

class Nvic {
 public:
  static constexpr unsigned kIrqs = 60;  // STM32F103 high density
  static constexpr unsigned kExceptions = 16 + kIrqs;
  static constexpr unsigned kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvcall = 11,
                            kDebugMon = 12, kPendSv = 14, kSysTick = 15;
  static constexpr std::uint8_t kPriorityMask = 0xF0;  // four implemented priority bits

  Nvic() { reset(); }
  void reset();

  // Device interrupt lines are levels: while a line is high and its interrupt is not
  // active the interrupt is pending, and it pends again on return if still high.
  void set_line(unsigned irq, bool level);
  bool line(unsigned irq) const { return lines_.at(irq); }

  void set_pending(unsigned exception, bool pending);
  void set_enabled(unsigned exception, bool enabled);
  bool pending(unsigned exception) const { return (pending_ >> exception) & 1; }
  bool active(unsigned exception) const { return (active_ >> exception) & 1; }
  bool enabled(unsigned exception) const { return (enabled_ >> exception) & 1; }

  std::uint8_t priority_byte(unsigned exception) const { return priority_.at(exception); }
  void set_priority_byte(unsigned exception, std::uint8_t value);
  unsigned prigroup() const { return prigroup_; }
  void set_prigroup(unsigned value);

  // Priority of an exception (-2 NMI, -1 HardFault, else its byte) and the group
  // (pre-emption) part of a priority under the current PRIGROUP.
  int priority(unsigned exception) const;
  int group_of(int priority) const;
  // ExecutionPriority() of the ARMv7-M ARM: the active exceptions and the masks.
  int execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const;

  // The pending, enabled exception that would be taken next (lowest priority value,
  // then lowest number), if any.
  std::optional<unsigned> highest_pending() const;
  // Fast test for the block hook: could some pending exception pre-empt, masks aside?
  bool may_preempt() const { return may_preempt_; }

  void activate(unsigned exception);    // entry: pending -> active
  void deactivate(unsigned exception);  // return
  unsigned active_count() const;
  std::optional<unsigned> any_active() const;

  // Fault enable bits of SHCSR (MemManage, BusFault, UsageFault).
  void set_fault_enables(bool mem, bool bus, bool usage);

  bool operator==(const Nvic&) const = default;

 private:
  using Mask = unsigned __int128;  // one bit per exception number
  static constexpr Mask bit(unsigned e) { return Mask{1} << e; }
  void set(Mask& m, unsigned e, bool on) { m = on ? (m | bit(e)) : (m & ~bit(e)); }
  void update();

  Mask pending_ = 0, active_ = 0, enabled_ = 0;
  std::array<std::uint8_t, kExceptions> priority_{};
  std::array<bool, kIrqs> lines_{};
  unsigned prigroup_ = 0;
  bool may_preempt_ = false;
};

}  // namespace vboard
