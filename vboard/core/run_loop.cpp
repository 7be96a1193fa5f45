// Running the core: reset, the run loop around Unicorn, sleeping in WFI/WFE, stopping.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "bus.hpp"
#include "console.hpp"
#include "core/cpu.hpp"
#include "core/fast_forward.hpp"

namespace vboard {

using namespace bus;

// ---------------------------------------------------------------- running

unsigned Board::current_exception() const { return cpu_->ipsr; }

void Board::request_reset() { cpu_->reset_request = true; }

void Board::system_reset() {
  nvic_.reset();
  sched_.clear_events();
  sched_.reset_clocks();
  bus_.reset_external();
  if (ff_) ff_->drop("a system reset");
  cpu_->ipsr = 0;
  cpu_->block = nullptr;
  cpu_->split_stop = cpu_->remainder_at = 0;
  cpu_->fallthrough = 0;
  cpu_->asleep = false;
  pins_.reset();
  for (auto& d : parts_) d->reset();
  core_reset_pending_ = true;
}

void Board::reset_core() {
  // ARMv7-M TakeReset: SP_main from vector 0, PC from vector 1, thread mode, masks clear.
  const std::uint32_t sp = bus_peek32(0) & ~3u;
  const std::uint32_t reset = bus_peek32(4);
  std::uint32_t zero = 0, xpsr = 0x01000000;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &zero);
  std::uint32_t lr = 0xFFFFFFFF;
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &zero);
  uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  if (!(reset & 1)) fail("reset vector " + hex(reset) + " is not a Thumb address");
  resume_pc_ = reset & ~1u;
  core_reset_pending_ = false;
}

int Board::run(double seconds) {
  if (!(seconds <= kMaxRunSeconds)) throw std::invalid_argument("a run is limited to 100 simulated hours");
  // from where the last run was to end: its last block may have run past that, and
  // slices of a run then add up to the whole run's length
  const Tick from = std::min(sched_.now(), planned_end_);
  return run_until(from + static_cast<Tick>(seconds * kTickHz + 0.5)) == RunEnd::Failed || !faults_.empty() ? 1 : 0;
}

Board::RunEnd Board::run_until(Tick until) {
  const auto wall_start = std::chrono::steady_clock::now();
  Cpu& c = *cpu_;
  c.end = until;
  planned_end_ = until;
  if (core_reset_pending_) reset_core();
  c.running = true;
  bool stopped = false;
  while (!failure_ && sched_.now() < c.end && !halted_) {
    if ((stopped = stop_request_.exchange(false)) || !run_core()) break;
    if ((stopped = c.stopped_by_request)) break;
  }
  // Events due by now run where the run in one go would run them: at the next block or
  // on waking from WFI, in the next run (not here, before the next block's cycles).
  c.running = false;
  stats_.simulated_seconds = this->seconds();
  stats_.cpu_cycles = cpu_cycles_;
  stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return failure_ ? RunEnd::Failed : stopped ? RunEnd::Stopped : halted_ ? RunEnd::Halted : RunEnd::Time;
}

// One stretch of Unicorn from resume_pc_ until the block hook stops it; then a reset
// asked for, or sleep in WFI/WFE. False when the run has to end (failure or time).
bool Board::run_core() {
  Cpu& c = *cpu_;
  if (c.asleep && !sleep()) return false;
  c.stop = false;
  c.stopped = false;
  c.stopped_by_request = false;
  const uc_err err = uc_emu_start(uc_, resume_pc_ | 1, 0xFFFFFFFF, 0, 0);
  CpuGlue::charge_pending(*this);
  if (failure_) return false;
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
    reset_core();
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
  if (!c.stopped && (bus_peek16(pc - 2) == 0xBF30 || bus_peek16(pc - 2) == 0xBF20)) c.asleep = true;
  if (sched_.now() >= c.end) return false;
  if (c.asleep) return sleep();
  return true;
}

// WFI/WFE: nothing happens until the next event; sleep until it. False when the run
// ends first: the core is still asleep when the next run starts.
bool Board::sleep() {
  Cpu& c = *cpu_;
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

void Board::halt(std::optional<std::uint32_t> before) {
  halted_ = true;
  Cpu& c = *cpu_;
  if (!c.running) return;
  c.stop = true;  // the next block hook stops
  if (before) {   // a code hook: the block's instructions before this one have run
    CpuGlue::charge_before(*this, *before);
    uc_emu_stop(uc_);
  }
}

void Board::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address - kFlashBase > kFlashSize || bytes.size() > kFlashBase + kFlashSize - address)
    throw std::out_of_range("flash programming outside the flash at " + hex(address));
  std::memcpy(bus_.flash() + (address - kFlashBase), bytes.data(), bytes.size());
  cpu_->cycles.forget();
  // the checks of the old code's instructions that may fault go with it
  for (uc_hook h : cpu_->fault_hooks) uc_hook_del(uc_, h);
  cpu_->fault_hooks.clear();
  cpu_->fault_checks.clear();
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc_, 0, kFlashSize);
}

void Board::finish() {
  // every file is tried, so one that cannot be written costs no other
  std::string errors;
  auto attempt = [&errors](auto&& save) {
    try {
      save();
    } catch (const std::exception& e) {
      errors += (errors.empty() ? "" : "\nvboard: ") + std::string(e.what());
    }
  };
  attempt([this] { console_->close(); });
  for (auto& d : parts_) attempt([&d] { d->finish(); });
  if (options_.backup) attempt([this] { backup_.save(*options_.backup); });
  if (!errors.empty()) throw std::runtime_error(errors);
}

void Board::print_stats() const {
  const RunStats& s = stats_;

  std::fprintf(stderr,
               "vboard: simulated %.3f s in %.3f s wall (%.2fx real time), %llu instructions, %llu cycles, "
               "%llu interrupts taken\n",
               s.simulated_seconds, s.wall_seconds, s.wall_seconds > 0 ? s.simulated_seconds / s.wall_seconds : 0.0,
               static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cpu_cycles),
               static_cast<unsigned long long>(s.interrupts));
  if (ff_) {
    const FastForward::Stats& f = ff_->stats();
    std::fprintf(stderr, "vboard: fast path: %llu jumps over %llu SysTick periods (%.3f s); %llu attempts%s%s\n",
                 static_cast<unsigned long long>(f.jumps), static_cast<unsigned long long>(f.periods),
                 static_cast<double>(f.ticks) / kTickHz, static_cast<unsigned long long>(f.attempts),
                 f.last_refusal.empty() ? "" : ", the last one dropped: ", f.last_refusal.c_str());
  }
}

}  // namespace vboard
