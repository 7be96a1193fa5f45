/*
 * Sets up Unicorn's Cortex-M3 for the board. It opens the engine, maps flash at its base and again
 * at address 0 as the boot alias, and maps SRAM; the bus then maps its own windows back through
 * map_window before the hooks are installed. reset() only clears the state kept between callbacks
 * and marks a core reset as due, and take_reset() later loads SP and PC from the vector table.
 * where() names the function around a PC for reports, and program_flash() writes flash and
 * discards everything derived from the old code.
 */
#include "core/cpu.hpp"

// The CPU's engine: Unicorn's Cortex-M3 with flash (and its boot alias), SRAM and the
// bus's windows mapped, its hooks; reset; reports; flash programming.
#include <algorithm>
#include <cstring>

#include "core/fast_forward.hpp"

namespace vboard {

using namespace bus;

Cpu::Cpu(Scheduler& scheduler, SystemBus& bus, Nvic& nvic, Profiler& profiler, Errors& errors,
         std::function<void()> system_reset, bool trace_exceptions)
    : sched_(scheduler),
      bus_(bus),
      nvic_(nvic),
      profiler_(profiler),
      errors_(errors),
      system_reset_(std::move(system_reset)),
      trace_exceptions_(trace_exceptions) {
  // If open() throws, the destructor never runs, so the engine is closed here before the exception
  // goes on.
  try {
    open();
  } catch (...) {
    if (uc_) uc_close(uc_);
    throw;
  }
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

// Device windows are mapped as devices attach to the bus.
void Cpu::open() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus_.flash()), "mapping flash");
  // Both mappings point at the same host bytes, so code and data in flash look the same at either
  // address.
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus_.flash()), "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, bus_.ram()), "mapping SRAM");
  bus_.connect(*this);  // maps the bit-band aliases
  install(*this);
}

// A window of the bus, mapped into Unicorn: its accesses come to the CPU's memory hooks.
void Cpu::map_window(BusWindow& window) {
  // state_.windows owns each MmioWindow, and its address is Unicorn's user pointer for the
  // window's callbacks, so it must live as long as the mapping.
  auto& w = *state_.windows.emplace_back(std::make_unique<MmioWindow>(MmioWindow{this, &window}));
  const bool alias = window.kind != BusWindow::Kind::Devices;
  check(uc_mmio_map(uc_, window.base, window.size, mmio_read, &w, mmio_write, &w),
        alias ? "mapping a bit-band alias" : ("mapping " + window.devices.front()->name()).c_str());
}

void Cpu::set_fast_forward(std::unique_ptr<FastForward> ff) { ff_ = std::move(ff); }

std::unique_ptr<FastForward> Cpu::take_fast_forward() { return std::move(ff_); }

void Cpu::add_skipped(std::uint64_t cycles, std::uint64_t instructions, std::uint64_t interrupts) {
  cpu_cycles_ += cycles;
  stats_.instructions += instructions;
  stats_.interrupts += interrupts;
}

void Cpu::reset() {
  if (ff_) ff_->drop("a system reset");
  State& c = state_;
  c.ipsr = 0;
  c.block = nullptr;
  c.split_stop = c.remainder_at = 0;
  c.fallthrough = 0;
  c.asleep = false;
  core_reset_pending_ = true;
}

void Cpu::take_reset() {
  // ARMv7-M TakeReset: SP_main from vector 0, PC from vector 1, thread mode, masks clear.
  const std::uint32_t sp = bus_.peek32(0) & ~3u;
  const std::uint32_t reset = bus_.peek32(4);
  // 0x01000000 sets only the T bit, so the core starts in Thumb state.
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
  // For example, vector 0x08000131 resumes at 0x08000130; an even vector fails.
  if (!(reset & 1)) fail("reset vector " + hex(reset) + " is not a Thumb address");
  resume_pc_ = reset & ~1u;
  core_reset_pending_ = false;
}

std::string Cpu::where(std::uint32_t pc) const {
  std::string s = "PC " + hex(pc);
  const auto& fns = state_.functions;
  // Symbol values carry the Thumb bit, so pc | 1 is searched, and the symbol just before the first
  // one past it is the candidate.
  auto it = std::upper_bound(fns.begin(), fns.end(), pc | 1,
                             [](std::uint32_t v, const elf32::Symbol& s) { return v < (s.value); });
  if (it != fns.begin()) {
    const auto& f = *std::prev(it);
    // A symbol of size 0 is taken as 2 bytes, so it still covers its first instruction.
    if ((pc | 1) - f.value < std::max<std::uint32_t>(f.size, 2)) s += " in " + f.name;
  }
  if (state_.in_mmio) s += " (block start)";
  return s;
}

void Cpu::forget_code(std::uint32_t begin, std::uint32_t end) { uc_ctl_remove_cache(uc_, begin, end); }

void Cpu::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // The unsigned subtraction wraps for an address below the flash base, so the first test also
  // rejects it; the second keeps the end inside flash.
  if (address - kFlashBase > kFlashSize || bytes.size() > kFlashBase + kFlashSize - address)
    throw std::out_of_range("flash programming outside the flash at " + hex(address));
  std::memcpy(bus_.flash() + (address - kFlashBase), bytes.data(), bytes.size());
  state_.cycles.forget();
  // the checks of the old code's instructions that may fault go with it
  for (uc_hook h : state_.fault_hooks) uc_hook_del(uc_, h);
  state_.fault_hooks.clear();
  state_.fault_checks.clear();
  // Translated code is dropped at both the flash address and the boot alias, since either may have
  // run the old bytes.
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc_, 0, kFlashSize);
}

}  // namespace vboard
