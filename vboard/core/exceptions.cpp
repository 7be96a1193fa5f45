// Exception entry and return as ARMv7-M does them (the frame, EXC_RETURN, the vector
// table), and the CPU's own exceptions as Unicorn reports them.
#include <cstdio>

#include "bus.hpp"
#include "core/cpu.hpp"
#include "core/fast_forward.hpp"
#include "core/scs.hpp"

namespace vboard {

using namespace bus;

namespace {

// Cycles charged by enter_exception and exception_return on top of the instructions run. The
// return's figure already covers the pipeline refill, which is why on_interrupt clears the pending
// fallthrough.
constexpr unsigned kEntryCycles = 12, kReturnCycles = 10;

// QEMU exception numbers as Unicorn's interrupt hook reports them for Arm.
constexpr std::uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4, EXCP_BKPT = 7,
                        EXCP_EXCEPTION_EXIT = 8;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Returns true only when it has entered an exception. The most urgent pending exception must
// pre-empt the execution priority, and the core must be outside an IT block. in_it is only ever
// set here, never cleared.
bool Cpu::try_exception_entry(Cpu& b, std::uint32_t pc, bool& in_it) {
  const auto next = b.nvic_.highest_pending();
  if (!next) return false;
  // one call for the masks and xPSR: Unicorn's register calls cost more than what they read
  int ids[4] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_XPSR};
  std::uint32_t r[4] = {};
  void* ptrs[4] = {&r[0], &r[1], &r[2], &r[3]};
  uc_reg_read_batch(b.uc_, ids, ptrs, 4);
  const std::uint32_t primask = r[0], basepri = r[1], faultmask = r[2], xpsr = r[3];
  const int exec = b.nvic_.execution_priority(primask & 1, static_cast<std::uint8_t>(basepri), faultmask & 1);
  // A lower group number is more urgent, and only a strictly lower one pre-empts: pending group 2
  // against execution priority 3 is taken, while pending group 3 waits.
  if (b.nvic_.group_of(b.nvic_.priority(*next)) >= exec) return false;
  if (xpsr & 0x0600FC00) {  // inside an IT block: wait for its end
    in_it = true;
    return false;
  }
  // the fast path may jump whole SysTick periods ahead here, right before an entry
  if (b.ff_ && *next == Nvic::kSysTick && b.state_.ipsr == 0) b.ff_->anchor(pc);
  enter_exception(b, *next, pc, xpsr);
  return true;
}

// Writes the eight-word frame straight into the RAM array, loads the handler's vector, then
// switches SP, LR, xPSR, IPSR and PC in one batch; take_fault enters through here too. A failure
// leaves the registers and the NVIC untouched, though after a bad vector the frame is already in
// RAM.
void Cpu::enter_exception(Cpu& b, unsigned exception, std::uint32_t return_address, std::uint32_t xpsr) {
  uc_engine* uc = b.uc_;
  State& c = b.state_;
  int ids[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,      UC_ARM_REG_R3,
                UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
  std::uint32_t r[8] = {};
  void* ptrs[8];
  for (int i = 0; i < 8; ++i) ptrs[i] = &r[i];
  uc_reg_read_batch(uc, ids, ptrs, 8);
  const std::uint32_t control = r[6], sp = r[7];
  if (control & 2) {
    b.fail("exception entry with the process stack selected (CONTROL.SPSEL): not modelled");
    return;
  }
  // With stack alignment on, SP 0x20001004 gives 0x20000FE4 with bit 2 cleared, i.e. frame
  // 0x20000FE0 and bit 9 set in the stacked xPSR. SP 0x20001000 gives 0x20000FE0 with bit 9 clear.
  const bool align = c.scb->stack_align() && (sp & 4);
  const std::uint32_t frame = (sp - 0x20) & ~std::uint32_t{align ? 4u : 0u};
  // Unsigned subtraction makes a frame below kRamBase wrap to a huge offset, so one comparison
  // rejects both ends and keeps all 0x20 bytes inside RAM.
  if (frame - kRamBase > kRamSize - 0x20) {
    b.fail("stack overflow at exception entry: frame at " + hex(frame) + " is outside SRAM");
    return;
  }
  // Keeps only the NZCVQ flags, sets the Thumb bit, records the padding in bit 9, and stacks the
  // exception number held in state rather than Unicorn's IPSR field.
  const std::uint32_t frame_xpsr = (xpsr & 0xF8000000) | 0x01000000 | (align ? 0x200u : 0u) | c.ipsr;
  std::uint8_t* f = b.bus_.ram() + (frame - kRamBase);
  const std::uint32_t words[8] = {r[0], r[1], r[2], r[3], r[4], r[5], return_address, frame_xpsr};
  for (int i = 0; i < 8; ++i) put_le32(f + 4 * i, words[i]);

  const std::uint32_t vtor = c.scb->vtor();
  const std::uint32_t vector = b.bus_.peek32(vtor + 4 * exception);
  if (!(vector & 1)) {
    b.fail("vector " + std::to_string(exception) + " at " + hex(vtor + 4 * exception) + " holds " + hex(vector) +
           ", not a Thumb address (INVSTATE UsageFault on entry)");
    return;
  }
  // Returns to handler mode if an exception was already active, otherwise to thread mode; both
  // forms use the main stack, the only one exception_return accepts.
  const std::uint32_t exc_return = c.ipsr ? 0xFFFFFFF1 : 0xFFFFFFF9;
  const std::uint32_t new_xpsr = (xpsr & 0xF8000000) | 0x01000000 | exception;
  const std::uint32_t ipsr = exception;
  const std::uint32_t target = vector | 1u;  // Unicorn takes the Thumb state from bit 0
  // in this order, in one call
  int write_ids[5] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
  const void* values[5] = {&frame, &exc_return, &new_xpsr, &ipsr, &target};
  uc_reg_write_batch(uc, write_ids, const_cast<void* const*>(values), 5);
  b.nvic_.activate(exception);
  if (b.trace_exceptions_)
    std::fprintf(stderr, "vboard: %.9f s: exception %u entered from %s\n", b.sched_.seconds(), exception,
                 hex(return_address).c_str());
  c.ipsr = exception;
  ++b.stats_.interrupts;
  charge(b, kEntryCycles);
  // Called after the frame is in RAM, with its address, so the shadow core can follow the same
  // frame.
  if (b.ff_ && b.ff_->watching()) b.ff_->exception_entered(frame);
}

// Checks that the return comes from handler mode to the main stack, that EXC_RETURN matches the
// stacked IPSR, and that the stacked xPSR has the Thumb bit. Each check fails the run before any
// state changes. It then deactivates the exception, unstacks the frame at SP and resumes at the
// stacked PC.
void Cpu::exception_return(Cpu& b, std::uint32_t exc_return) {
  uc_engine* uc = b.uc_;
  State& c = b.state_;
  if (c.ipsr == 0) {
    b.fail("branch to " + hex(exc_return) + " in thread mode");
    return;
  }
  const std::uint32_t kind = exc_return | 1;
  if (kind != 0xFFFFFFF1 && kind != 0xFFFFFFF9) {
    b.fail("exception return with EXC_RETURN " + hex(exc_return) + " (only the main stack is modelled)");
    return;
  }
  std::uint32_t sp = 0;
  uc_reg_read(uc, UC_ARM_REG_SP, &sp);
  if (sp - kRamBase > kRamSize - 0x20) {
    b.fail("exception return with the stack pointer " + hex(sp) + " outside SRAM");
    return;
  }
  const std::uint8_t* f = b.bus_.ram() + (sp - kRamBase);
  std::uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = le32(f + 4 * i);
  const unsigned returning = c.ipsr;
  const unsigned frame_ipsr = w[7] & 0x1FF;
  // A thread-mode return (…F9) needs a stacked IPSR of 0, and a handler-mode return (…F1) a
  // nonzero one.
  if ((kind == 0xFFFFFFF9) != (frame_ipsr == 0)) {
    b.fail("exception return with EXC_RETURN " + hex(exc_return) + " that does not match the stacked IPSR " +
           std::to_string(frame_ipsr) + " (INVPC UsageFault)");
    return;
  }
  if (!(w[7] & 0x01000000)) {
    b.fail("exception return to a frame without the Thumb bit (INVSTATE UsageFault)");
    return;
  }
  // Told before deactivation and unstacking, so the fast path compares the handler's last block
  // against the registers the handler left.
  if (b.ff_ && b.ff_->watching()) b.ff_->exception_returning();
  b.nvic_.deactivate(returning);
  c.ipsr = frame_ipsr;
  // Bit 9 undoes entry's padding: from SP 0x20000FE0 with bit 9 set, the new SP is 0x20001004, the
  // SP before entry.
  const std::uint32_t new_sp = sp + 0x20 + ((w[7] & 0x200) ? 4 : 0);
  const std::uint32_t xpsr = w[7] & ~0x200u;
  const std::uint32_t ipsr = frame_ipsr;
  const std::uint32_t target = w[6] | 1u;
  // the frame's registers, then SP, xPSR, IPSR and PC, in this order, in one call
  int ids[10] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
  const void* values[10] = {&w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &new_sp, &xpsr, &ipsr, &target};
  uc_reg_write_batch(uc, ids, const_cast<void* const*>(values), 10);
  charge(b, kReturnCycles);
  if (b.ff_ && b.ff_->watching()) b.ff_->exception_returned(sp);
  b.profiler_.exception_returned(returning, b.cpu_cycles_);
}

// Charges the instructions before the faulting one and clears the block-splitting state.
// UsageFault runs if it is enabled and pre-empts; otherwise HardFault runs. If even HardFault may
// not run, the run fails in lockup. The fault registers are recorded and reported before entry,
// and the faulting instruction's address becomes the return address.
void Cpu::take_fault(Cpu& b, std::uint32_t at, std::uint32_t cfsr, const std::string& what) {
  uc_engine* uc = b.uc_;
  State& c = b.state_;
  charge_before(b, at);  // the instructions before it have run; it has not
  c.split_stop = c.remainder_at = c.fallthrough = 0;
  const std::uint32_t pc = at < kFlashSize ? at + kFlashBase : at;
  const std::uint32_t primask = reg(uc, UC_ARM_REG_PRIMASK), basepri = reg(uc, UC_ARM_REG_BASEPRI),
                      faultmask = reg(uc, UC_ARM_REG_FAULTMASK), xpsr = reg(uc, UC_ARM_REG_XPSR);
  const int exec = b.nvic_.execution_priority(primask & 1, static_cast<std::uint8_t>(basepri), faultmask & 1);
  unsigned exception = Nvic::kUsageFault;
  std::string name = "UsageFault";
  if (!b.nvic_.enabled(Nvic::kUsageFault) || b.nvic_.group_of(b.nvic_.priority(Nvic::kUsageFault)) >= exec) {
    if (exec < 0) {  // in HardFault or NMI, or FAULTMASK set: the core locks up
      b.fail("lockup: a UsageFault (" + what + ") at " + b.where(pc) + " where not even HardFault may run");
      uc_emu_stop(uc);
      return;
    }
    exception = Nvic::kHardFault;
    name = std::string("HardFault, escalated from a UsageFault ") +
           (b.nvic_.enabled(Nvic::kUsageFault) ? "that may not pre-empt" : "not enabled (SHCSR.USGFAULTENA)");
  }
  c.scb->record_fault(cfsr, exception == Nvic::kHardFault ? 1u << 30 : 0);  // HFSR.FORCED
  b.report_fault(name + " (" + what + ") at " + b.where(pc) + ": CFSR " + hex(c.scb->cfsr()) + ", HFSR " +
                 hex(c.scb->hfsr()) + ", MMFAR " + hex(c.scb->mmfar()) + ", BFAR " + hex(c.scb->bfar()) +
                 " (neither valid); the firmware's handler runs");
  enter_exception(b, exception, pc, xpsr);
}

// A branch to an EXC_RETURN value shows up here as a prefetch abort or an exception exit with PC
// at 0xFFFFFF00 or above, and becomes an exception return. Every other CPU exception fails the run
// with a message naming the fault.
void Cpu::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  State& c = b.state_;
  charge_pending(b);  // the block that raised this has run
  c.fallthrough = 0;  // exception return's cycles include the refill
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  if ((intno == EXCP_PREFETCH_ABORT || intno == EXCP_EXCEPTION_EXIT) && pc >= 0xFFFFFF00) {
    exception_return(b, pc);
  } else if (intno == EXCP_SWI) {
    b.fail("SVC at " + b.where(pc - 2) + ": supervisor calls are not used by this firmware");
  } else if (intno == EXCP_UDEF) {
    b.fail("undefined instruction at " + b.where(pc) + " (UsageFault, escalated to HardFault)");
  } else if (intno == EXCP_BKPT) {
    b.fail("BKPT at " + b.where(pc) + " with no debugger attached (HardFault)");
  } else if (intno == EXCP_PREFETCH_ABORT) {
    b.fail("instruction fetch from " + hex(pc) + " failed (bus fault, escalated to HardFault)");
  } else if (intno == EXCP_DATA_ABORT) {
    b.fail("data access fault in the block at " + b.where(c.block_pc) + " (HardFault)");
  } else {
    b.fail("CPU exception " + std::to_string(intno) + " at " + b.where(pc) + " (fault, escalated to HardFault)");
  }
  // Only a failure stops emulation: after a successful exception return, Unicorn goes on at the
  // restored PC.
  if (b.errors_.failed()) uc_emu_stop(uc);
}

}  // namespace vboard
