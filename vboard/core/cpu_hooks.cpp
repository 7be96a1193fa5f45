// Unicorn's hooks: the block hook that keeps time, runs the due events and takes
// exceptions between blocks, and the memory hooks (device windows, unmapped and
// protected accesses).
#include "bus.hpp"
#include "core/cpu.hpp"
#include "core/fast_forward.hpp"

namespace vboard {

using namespace bus;

void CpuGlue::charge(Board& b, std::uint64_t cycles) {
  b.now_ += cycles * b.ticks_per_cycle_;
  b.cpu_cycles_ += cycles;
}

void CpuGlue::charge_pending(Board& b) {
  Board::Cpu& c = *b.cpu_;
  if (!c.pending) return;
  b.stats_.instructions += c.pending;
  charge(b, c.pending);
  c.pending = 0;
}

std::uint32_t CpuGlue::reg(uc_engine* uc, int id) {
  std::uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void CpuGlue::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  Board& b = *static_cast<Board*>(user);
  Board::Cpu& c = *b.cpu_;
  const auto pc = static_cast<std::uint32_t>(address);
  charge_pending(b);
  c.block_pc = pc;
  if (b.now_ >= b.events_.next_due()) b.run_due_events();
  if (c.reset_request) {
    c.reset_request = false;
    b.system_reset();
    c.stopped = true;
    uc_emu_stop(uc);  // run() restarts from the reset vector
    return;
  }
  if (b.stop_request_.load(std::memory_order_relaxed)) {
    b.stop_request_.store(false, std::memory_order_relaxed);
    c.stopped_by_request = true;
  }
  if (c.stop || b.failure_ || b.now_ >= c.end || c.stopped_by_request) {
    c.stopped = true;
    uc_emu_stop(uc);
    return;
  }
  FastForward* ff = b.ff_ && b.ff_->watching() ? b.ff_.get() : nullptr;
  if (ff) ff->before_block(pc);
  // a return ends a profiled call before an exception taken at its return address
  if (b.profiler_.may_end_at(pc)) b.profiler_.ended(reg(uc, UC_ARM_REG_SP), c.ipsr, b.cpu_cycles_);
  if (b.nvic_.may_preempt() && try_exception_entry(b, pc)) return;
  if (b.profiler_.starts_at(pc))
    b.profiler_.started(pc, reg(uc, UC_ARM_REG_SP), reg(uc, UC_ARM_REG_LR), c.ipsr, b.cpu_cycles_);
  if (ff && b.ff_->watching()) ff->block_runs(pc, size);
  c.pending = c.blocks.cycles([&b](std::uint32_t a) { return b.bus_peek16(a); }, pc, size);
}

bool CpuGlue::on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  Board& b = *static_cast<Board*>(user);
  const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch"
                     : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                     : "read";
  b.fail(std::string(what) + " of " + std::to_string(size) + " byte(s) at " +
         hex(static_cast<std::uint32_t>(address)) + ": nothing is mapped there (" +
         b.where(b.cpu_->block_pc) + ")");
  return false;
}

bool CpuGlue::on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
  Board& b = *static_cast<Board*>(user);
  b.fail(std::string(type == UC_MEM_WRITE_PROT ? "write to flash" : "protected access") + " at " +
         hex(static_cast<std::uint32_t>(address)) + " (" + b.where(b.cpu_->block_pc) +
         "): flash is programmed only through the FPEC");
  return false;
}

uint64_t CpuGlue::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto& page = *static_cast<Board::Page*>(user);
  Board& b = *page.board;
  if (b.ff_) b.ff_->device_access();
  b.cpu_->in_mmio = true;
  const std::uint32_t v = b.page_read(page, page.base + static_cast<std::uint32_t>(offset), size);
  b.cpu_->in_mmio = false;
  return v;
}

void CpuGlue::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto& page = *static_cast<Board::Page*>(user);
  Board& b = *page.board;
  if (b.ff_) b.ff_->device_access();
  b.cpu_->in_mmio = true;
  b.page_write(page, page.base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
  b.cpu_->in_mmio = false;
}

void CpuGlue::install(Board& b) {
  Board::Cpu& c = *b.cpu_;
  uc_engine* uc = b.uc_;
  check(uc_hook_add(uc, &c.hooks[0], UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), &b, 1, 0), "block hook");
  check(uc_hook_add(uc, &c.hooks[1], UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &b, 1, 0),
        "interrupt hook");
  check(uc_hook_add(uc, &c.hooks[2], UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), &b, 1, 0),
        "unmapped-access hook");
  check(uc_hook_add(uc, &c.hooks[3], UC_HOOK_MEM_PROT, reinterpret_cast<void*>(on_protected), &b, 1, 0),
        "protection hook");
}

}  // namespace vboard
