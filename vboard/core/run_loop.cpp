// Running the core: the run loop around Unicorn, sleeping in WFI/WFE, stopping.
#include <algorithm>
#include <chrono>

#include "core/cpu.hpp"

namespace vboard {

RunEnd Cpu::run_until(Tick until) {
  const auto wall_start = std::chrono::steady_clock::now();
  State& c = state_;
  c.end = until;
  planned_end_ = until;
  if (core_reset_pending_) take_reset();
  c.running = true;
  bool stopped = false;
  while (!errors_.failed() && sched_.now() < c.end && !halted_) {
    if ((stopped = stop_request_.exchange(false)) || !run_core()) break;
    if ((stopped = c.stopped_by_request)) break;
  }
  // Events due by now run where the run in one go would run them: at the next block or
  // on waking from WFI, in the next run (not here, before the next block's cycles).
  c.running = false;
  stats_.simulated_seconds = sched_.seconds();
  stats_.cpu_cycles = cpu_cycles_;
  stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return errors_.failed() ? RunEnd::Failed : stopped ? RunEnd::Stopped : halted_ ? RunEnd::Halted : RunEnd::Time;
}

// One stretch of Unicorn from resume_pc_ until the block hook stops it; then a reset
// asked for, or sleep in WFI/WFE. False when the run has to end (failure or time).
bool Cpu::run_core() {
  State& c = state_;
  if (c.asleep && !sleep()) return false;
  c.stop = false;
  c.stopped = false;
  c.stopped_by_request = false;
  const uc_err err = uc_emu_start(uc_, resume_pc_ | 1, 0xFFFFFFFF, 0, 0);
  charge_pending(*this);
  if (errors_.failed()) return false;
  if (err != UC_ERR_OK) {
    std::uint32_t pc = c.block_pc;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (err == UC_ERR_INSN_INVALID)
      fail("undefined instruction at " + where(pc) + " (UsageFault, escalated to HardFault)");
    else
      fail(std::string("CPU stopped: ") + uc_strerror(err) + " (" + where(pc) + ")");
    return false;
  }
  if (core_reset_pending_) {
    take_reset();
    return true;
  }
  // Stopped by the block hook: the block it was at has not run. In the rest of a block
  // split at an event, that is the rest: the first part has run and is charged.
  std::uint32_t pc = c.remainder_at ? c.remainder_at : c.block_pc;
  if (!c.stopped) uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  resume_pc_ = pc;
  if (halted_) return false;
  // Unicorn returns after WFI/WFE: asleep, also when the run's time is up (the next run
  // sleeps on from there, as the run in one go would)
  if (!c.stopped && (bus_.peek16(pc - 2) == 0xBF30 || bus_.peek16(pc - 2) == 0xBF20)) c.asleep = true;
  if (sched_.now() >= c.end) return false;
  if (c.asleep) return sleep();
  return true;
}

// WFI/WFE: nothing happens until the next event; sleep until it. False when the run
// ends first: the core is still asleep when the next run starts.
bool Cpu::sleep() {
  State& c = state_;
  c.asleep = false;
  if (!nvic_.may_preempt()) {
    if (sched_.next_due() >= c.end) {
      sched_.set_now(c.end);
      c.asleep = true;
      return false;
    }
    if (sched_.next_due() > sched_.now()) sched_.set_now(sched_.next_due());
  }
  sched_.run_due();
  return true;
}

void Cpu::advance_to(Tick when) {
  sched_.advance_to(when);
  planned_end_ = std::max(planned_end_, sched_.now());  // a run of seconds counts from here
}

void Cpu::halt(std::optional<std::uint32_t> before) {
  halted_ = true;
  State& c = state_;
  if (!c.running) return;
  c.stop = true;  // the next block hook stops
  if (before) {   // a code hook: the block's instructions before this one have run
    charge_before(*this, *before);
    uc_emu_stop(uc_);
  }
}

}  // namespace vboard
