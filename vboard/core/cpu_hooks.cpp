// Unicorn's hooks: the block hook that keeps time, runs the due events and takes
// exceptions between blocks, and the memory hooks (device windows, unmapped and
// protected accesses).
#include <algorithm>
#include <bit>

#include "bus.hpp"
#include "core/cpu.hpp"
#include "core/fast_forward.hpp"
#include "core/scs.hpp"

namespace vboard {

using namespace bus;

namespace {

int register_id(unsigned r) {
  return r <= 12   ? UC_ARM_REG_R0 + static_cast<int>(r)
         : r == 13 ? UC_ARM_REG_SP
         : r == 14 ? UC_ARM_REG_LR
                   : UC_ARM_REG_PC;
}

}  // namespace

void Cpu::charge(Cpu& b, std::uint64_t cycles) {
  b.sched_.advance(cycles * b.sched_.ticks_per_cycle());
  b.cpu_cycles_ += cycles;
}

void Cpu::charge_pending(Cpu& b) {
  State& c = b.state_;
  if (!c.block || c.remainder_at) return;  // the rest of a split block has not begun
  b.stats_.instructions += c.block->instructions() - c.charged_instructions;
  charge(b, c.block->cycles() - c.charged_cycles);
  c.block = nullptr;
}

// A device access from inside a block happens when its instruction issues: the cycles of
// the instructions before it are spent by then. Unicorn's PC there is the block's start,
// but the registers are current: the instruction is the first one, from where the last
// access was, whose memory operand covers the address (when only one instruction left
// can reach a device, that one without looking at the registers).
void Cpu::catch_up(Cpu& b, std::uint32_t address) {
  State& c = b.state_;
  if (!c.block) return;
  const BlockCost& k = *c.block;
  const std::uint32_t end = c.split_stop ? c.split_index : k.instructions();
  std::uint32_t index = std::max(c.access_cursor, c.charged_instructions);
  while (index < end && !k.memory[index].may_reach_device()) ++index;
  if (index >= end) return;
  std::uint32_t other = index + 1;
  while (other < end && !k.memory[other].may_reach_device()) ++other;
  if (other < end) {
    static const int ids[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    std::uint32_t regs[15];
    void* ptrs[15];
    for (int i = 0; i < 15; ++i) ptrs[i] = &regs[i];
    uc_reg_read_batch(b.uc_, const_cast<int*>(ids), ptrs, 15);
    while (index < end && !k.memory[index].accesses(regs, address)) ++index;
    if (index >= end) return;
  }
  c.access_cursor = k.memory[index].words ? index : index + 1;  // LDM/STM: more accesses to come
  if (index == 0) return;
  const std::uint32_t before = k.after[index - 1];
  if (before <= c.charged_cycles) return;
  charge(b, before - c.charged_cycles);
  b.stats_.instructions += index - c.charged_instructions;
  c.charged_cycles = before;
  c.charged_instructions = index;
}

void Cpu::charge_before(Cpu& b, std::uint32_t pc) {
  State& c = b.state_;
  if (!c.block) return;
  const BlockCost& k = *c.block;
  std::uint32_t i = 0;
  while (i < k.instructions() && c.block_pc + k.offset[i] < pc) ++i;
  const std::uint32_t cycles = i ? k.after[i - 1] : 0;
  if (cycles > c.charged_cycles) charge(b, cycles - c.charged_cycles);
  if (i > c.charged_instructions) b.stats_.instructions += i - c.charged_instructions;
  c.block = nullptr;
  c.remainder_at = 0;
  c.split_stop = 0;
}

FlashTiming Cpu::flash_timing(const Cpu& b) {
  const FlashTiming* f = b.state_.flash;
  return f ? *f : FlashTiming{};
}

std::uint32_t Cpu::reg(uc_engine* uc, int id) {
  std::uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

// The common case inline: a block in flash whose costs are known, with no check that
// may fault, that runs whole with nothing to do before it (runs_whole); the rest in full.
void Cpu::on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  State& c = b.state_;
  const auto pc = static_cast<std::uint32_t>(address);
  if (c.split_stop || c.remainder_at) return block_in_full(b, pc, size);
  const FlashTiming flash = flash_timing(b);
  const BlockCost* k = c.cycles.cached(pc, size, flash);
  if (!k || (k->check_kinds & (c.scb->traps() | FaultCheck::kAlways))) return block_in_full(b, pc, size);
  begin_block(b, pc, false, true, flash);
  if (!runs_whole(b, *k, pc)) return end_block(b, pc, size, *k, false, nullptr);
  c.block = k;
  c.charged_cycles = c.charged_instructions = c.access_cursor = 0;
  c.fallthrough = pc + size;
}

void Cpu::block_in_full(Cpu& b, std::uint32_t pc, std::uint32_t size) {
  State& c = b.state_;
  if (c.split_stop && pc < kFlashSize) return;  // the first part of a block split at an event
  const bool remainder = c.remainder_at && pc == c.remainder_at;
  const bool in_flash = pc - kFlashBase < kFlashSize || pc < kFlashSize;
  const FlashTiming flash = flash_timing(b);
  // the costs of the block this is part of; the checks of the code from pc on
  const BlockCost& here = c.cycles.block(pc, size, code_at(b, pc), in_flash, flash);
  const FaultCheck* risky = nullptr;  // the first check that may fault, from the registers now
  if (here.check_kinds & (c.scb->traps() | FaultCheck::kAlways)) {
    // each one the block cannot stop before gets its hook first (the block starts anew)
    for (const FaultCheck* f = first_risky_check(b, here, pc); f; f = first_risky_check(b, here, pc, f->index + 1u)) {
      if (!checkable(b, *f, pc)) {
        hook_fault_check(b, *f, pc, size);
        return;
      }
      if (!risky) risky = f;
    }
  }
  begin_block(b, pc, remainder, in_flash, flash);
  end_block(b, pc, size, here, remainder, risky);
}

// What the block's start settles before anything else: the block before it has run, and a
// taken branch (the next block does not follow on) refills the pipeline.
void Cpu::begin_block(Cpu& b, std::uint32_t pc, bool remainder, bool in_flash, const FlashTiming& flash) {
  State& c = b.state_;
  if (!remainder) {
    charge_pending(b);
    c.remainder_at = 0;
    c.block_pc = pc;
  }
  if (c.fallthrough && pc != c.fallthrough) {
    const std::uint8_t* code = code_at(b, pc);
    const bool wide = code && is_wide_thumb(static_cast<std::uint16_t>(code[0] | code[1] << 8));
    charge(b, refill_cycles(c.fallthrough - 1, pc, wide, in_flash, flash));
  }
  c.fallthrough = 0;
}

// The rest of the block's start: due events, stops, the fast path's trace, the profiler,
// exception entry, and the split before an event or a check that may fault. `here` holds
// the checks of the code from pc on (for the rest of a split block, `remainder`, the
// costs stay those of the whole block).
void Cpu::end_block(Cpu& b, std::uint32_t pc, std::uint32_t size, const BlockCost& here, bool remainder,
                    const FaultCheck* risky) {
  State& c = b.state_;
  uc_engine* uc = b.uc_;
  if (b.sched_.now() >= b.sched_.next_due()) b.sched_.run_due();
  if (c.reset_request) {
    c.reset_request = false;
    b.system_reset_();
    c.stopped = true;
    uc_emu_stop(uc);  // run() restarts from the reset vector
    return;
  }
  if (b.stop_request_.load(std::memory_order_relaxed)) {
    b.stop_request_.store(false, std::memory_order_relaxed);
    c.stopped_by_request = true;
  }
  if (c.stop || b.errors_.failed() || b.sched_.now() >= c.end || c.stopped_by_request) {
    c.stopped = true;
    uc_emu_stop(uc);
    return;
  }
  FastForward* ff = b.ff_ && b.ff_->watching() ? b.ff_.get() : nullptr;
  if (ff) ff->before_block(pc);
  // a return ends a profiled call before an exception taken at its return address
  if (b.profiler_.may_end_at(pc)) b.profiler_.ended(reg(uc, UC_ARM_REG_SP), c.ipsr, b.cpu_cycles_);
  bool in_it = false;
  if (b.nvic_.may_preempt() && try_exception_entry(b, pc, in_it)) {
    c.block = nullptr;  // the rest of a split block runs after the handler, as a block of its own
    c.remainder_at = 0;
    return;
  }
  if (b.profiler_.starts_at(pc))
    b.profiler_.started(pc, reg(uc, UC_ARM_REG_SP), reg(uc, UC_ARM_REG_LR), c.ipsr, b.cpu_cycles_);
  if (remainder) {
    c.remainder_at = 0;  // the block's costs and what has been charged of them stay
  } else {
    c.block = &here;
    c.charged_cycles = c.charged_instructions = c.access_cursor = 0;
  }
  c.fallthrough = pc + size;
  // the first instruction that may fault is checked on the registers it finds: at once
  // when it is the first, else the block stops before it
  if (risky && risky->index == 0) {
    if (run_fault_check(b, *risky, pc)) return;
    risky = first_risky_check(b, here, pc, 1);  // the next, on the registers of the block's start
  }
  std::uint32_t split = in_it ? c.charged_instructions + 1 : event_index(b);
  if (risky && risky->index) split = std::min(split, c.charged_instructions + risky->index);
  const std::uint32_t runs = split_at(b, pc, size, split);
  if (ff && b.ff_->watching()) ff->block_runs(pc, runs);
}

// Whether the block at pc, about to begin, runs whole with nothing to do before it: no
// event due before its last cycle, no stop, no exception that may pre-empt, nothing
// traced or profiled there, no split pending. on_block's full path then does no more than
// take the block's costs.
bool Cpu::runs_whole(const Cpu& b, const BlockCost& k, std::uint32_t pc) {
  const State& c = b.state_;
  const Tick due = b.sched_.next_due();
  const Tick now = b.sched_.now();
  return now < due && now + Tick{k.cycles()} * b.sched_.ticks_per_cycle() <= due && !c.split_stop && !c.reset_request &&
         !c.stop && !c.stopped_by_request && !b.errors_.failed() && now < c.end &&
         !b.stop_request_.load(std::memory_order_relaxed) && !(b.ff_ && b.ff_->watching()) && !b.nvic_.may_preempt() &&
         (b.profiler_.empty() || (!b.profiler_.may_end_at(pc) && !b.profiler_.starts_at(pc)));
}

// The first of the checks of the code from the block's start that may fault with the
// registers it starts with (those already hooked aside); nullptr when none may.
const FaultCheck* Cpu::first_risky_check(Cpu& b, const BlockCost& k, std::uint32_t pc, std::uint32_t from) {
  State& c = b.state_;
  const std::uint8_t traps = c.scb->traps();
  std::uint32_t regs[16];
  std::uint16_t have = 0;
  const auto start = [&](unsigned r) {
    if (!(have & (1u << r))) {
      regs[r] = reg(b.uc_, register_id(r));
      have = static_cast<std::uint16_t>(have | 1u << r);
    }
    return regs[r];
  };
  for (const FaultCheck& f : k.checks) {
    if (f.index < from || !f.applies(traps) || !f.may_fault(start)) continue;
    if (!c.fault_checks.empty() && c.fault_checks.count((pc < kFlashSize ? pc + kFlashBase : pc) + f.offset)) continue;
    return &f;
  }
  return nullptr;
}

// A block can stop before the check's instruction when it runs from flash, does not start
// inside an IT block and the instruction is not conditional; the first instruction needs
// no stop.
bool Cpu::checkable(Cpu& b, const FaultCheck& f, std::uint32_t pc) {
  if (f.index == 0) return true;
  if (pc - kFlashBase >= kFlashSize || f.in_it) return false;
  const std::uint32_t xpsr = reg(b.uc_, UC_ARM_REG_XPSR);
  return (((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3)) == 0;  // IT[7:0]
}

// A code hook on one instruction that may fault, for code the block hook cannot stop
// before it (in SRAM, or conditional): in flash and in the boot alias, where split blocks
// run. Unicorn adds it to code it translates from then on, so the block is translated
// again and started anew.
void Cpu::hook_fault_check(Cpu& b, const FaultCheck& f, std::uint32_t pc, std::uint32_t size) {
  State& c = b.state_;
  const std::uint32_t start = pc < kFlashSize ? pc + kFlashBase : pc;
  const std::uint32_t at = start + f.offset;
  c.fault_checks.emplace(at, f);
  const bool flash = at - kFlashBase < kFlashSize;
  for (std::uint32_t where : {at, at - kFlashBase}) {
    if (!flash && where != at) continue;
    uc_hook h = 0;
    check(uc_hook_add(b.uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_fault_check), &b, where, where),
          "fault check hook");
    c.fault_hooks.push_back(h);
  }
  uc_ctl_remove_cache(b.uc_, start, start + size);
  if (start - kFlashBase < kFlashSize) uc_ctl_remove_cache(b.uc_, start - kFlashBase, start - kFlashBase + size);
  const std::uint32_t target = pc | 1;
  uc_reg_write(b.uc_, UC_ARM_REG_PC, &target);
}

// Before an instruction that may fault, from its hook: its operands decide.
void Cpu::on_fault_check(uc_engine*, uint64_t address, uint32_t, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  State& c = b.state_;
  const auto at = static_cast<std::uint32_t>(address);
  const auto it = c.fault_checks.find(at < kFlashSize ? at + kFlashBase : at);
  if (it == c.fault_checks.end()) return;
  run_fault_check(b, it->second, at);
}

// The check of the instruction at `at`, about to run: true when it faults (the fault is
// taken).
bool Cpu::run_fault_check(Cpu& b, const FaultCheck& f, std::uint32_t at) {
  uc_engine* uc = b.uc_;
  if (!f.applies(b.state_.scb->traps())) return false;
  const std::uint32_t v = reg(uc, register_id(f.reg));
  switch (f.kind) {
    case FaultCheck::Kind::MultiWord:
      if (!(v & 3)) return false;
      take_fault(b, at, 1u << 24, "UNALIGNED: a multi-word access at " + hex(v));
      return true;
    case FaultCheck::Kind::Divide:
      if (v == 0 && (b.state_.scb->traps() & FaultCheck::kDivTrap)) {
        take_fault(b, at, 1u << 25, "DIVBYZERO: a divide by zero with CCR.DIV_0_TRP");
        return true;
      }
      charge(b, divide_cycles(reg(uc, register_id(f.dividend)), v, f.is_signed) - 2);  // the block counts 2
      return false;
    case FaultCheck::Kind::Single: {
      std::uint32_t address_used = v;
      if (!f.post) {
        const MemoryOperand& m = f.memory;
        address_used += m.index != MemoryOperand::kNone ? reg(uc, register_id(m.index)) << m.shift
                                                        : static_cast<std::uint32_t>(m.disp);
      }
      if (!(address_used & (f.bytes - 1u))) return false;
      take_fault(
          b, at, 1u << 24,
          "UNALIGNED: a " + std::to_string(f.bytes) + "-byte access at " + hex(address_used) + " with CCR.UNALIGN_TRP");
      return true;
    }
  }
  return false;
}

const std::uint8_t* Cpu::code_at(const Cpu& b, std::uint32_t pc) {
  if (pc - kFlashBase < kFlashSize || pc < kFlashSize) return b.bus_.flash() + (pc & (kFlashSize - 1));
  if (pc - kRamBase < kRamSize) return b.bus_.ram() + (pc - kRamBase);
  return nullptr;
}

// An event due inside the block falls on the instruction whose cycles reach it: only
// the instructions up to that one run now (split_at); the block hook then runs the event
// and may take an exception. The index of the instruction to stop before; the block's
// length when the event is not due inside it.
std::uint32_t Cpu::event_index(Cpu& b) {
  State& c = b.state_;
  const BlockCost& k = *c.block;
  const Tick due = b.sched_.next_due();
  const Tick per_cycle = b.sched_.ticks_per_cycle();
  const Tick base = b.sched_.now() - Tick{c.charged_cycles} * per_cycle;
  if (due >= base + Tick{k.cycles()} * per_cycle) return k.instructions();
  std::uint32_t i = c.charged_instructions;
  while (i + 1 < k.instructions() && (base + Tick{k.after[i]} * per_cycle < due || k.in_it[i + 1])) ++i;
  return i + 1;
}

// The block runs up to instruction `index` and stops before it (all of it when there is
// no such instruction inside it), but never inside the IT block it starts in: ITSTATE
// says how many of its instructions are conditional (a block translated from inside an
// IT block was decoded without the IT instruction). The first part runs from the boot
// alias of flash, where every instruction calls on_split_stop; that hook stops before
// the instruction and goes on at its flash address, where the block hook runs again.
// Returns the bytes of the block that run before the block hook runs again.
std::uint32_t Cpu::split_at(Cpu& b, std::uint32_t pc, std::uint32_t size, std::uint32_t index) {
  State& c = b.state_;
  const BlockCost& k = *c.block;
  if (index >= k.instructions() || pc - kFlashBase >= kFlashSize) return size;
  const std::uint32_t xpsr = reg(b.uc_, UC_ARM_REG_XPSR);
  const std::uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);  // IT[7:0]
  if (it & 0xF) index = std::max(index, c.charged_instructions + 4 - std::countr_zero(it & 0xFu));
  while (index < k.instructions() && k.in_it[index]) ++index;
  if (index >= k.instructions() || index <= c.charged_instructions) return size;
  const std::uint32_t i = index - 1;
  const std::uint32_t start = c.block_pc - kFlashBase;  // the block's start in the alias
  c.split_index = i + 1;
  c.split_stop = start + k.offset[i + 1];
  c.block_pc = start;
  const std::uint32_t target = (pc - kFlashBase) | 1;
  uc_reg_write(b.uc_, UC_ARM_REG_PC, &target);
  return c.split_stop - (pc - kFlashBase);
}

void Cpu::on_split_stop(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  State& c = b.state_;
  if (address != c.split_stop || !c.split_stop) return;
  const BlockCost& k = *c.block;
  const std::uint32_t done = c.split_index;
  charge(b, k.after[done - 1] - std::min(c.charged_cycles, k.after[done - 1]));
  b.stats_.instructions += done - std::min(c.charged_instructions, done);
  c.charged_cycles = k.after[done - 1];
  c.charged_instructions = done;
  c.split_stop = 0;
  c.block_pc += kFlashBase;
  c.remainder_at = c.block_pc + k.offset[done];
  c.fallthrough = c.remainder_at;
  const std::uint32_t target = c.remainder_at | 1;
  uc_reg_write(uc, UC_ARM_REG_PC, &target);
}

bool Cpu::on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch"
                     : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                     : "read";
  b.fail(std::string(what) + " of " + std::to_string(size) + " byte(s) at " + hex(static_cast<std::uint32_t>(address)) +
         ": nothing is mapped there (" + b.where(b.state_.block_pc) + ")");
  return false;
}

bool Cpu::on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
  Cpu& b = *static_cast<Cpu*>(user);
  b.fail(std::string(type == UC_MEM_WRITE_PROT ? "write to flash" : "protected access") + " at " +
         hex(static_cast<std::uint32_t>(address)) + " (" + b.where(b.state_.block_pc) +
         "): flash is programmed only through the FPEC");
  return false;
}

uint64_t Cpu::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto& w = *static_cast<MmioWindow*>(user);
  Cpu& b = *w.cpu;
  BusWindow& page = *w.window;
  if (b.ff_) b.ff_->device_access(page.base + static_cast<std::uint32_t>(offset), false);
  b.state_.in_mmio = true;
  catch_up(b, page.base + static_cast<std::uint32_t>(offset));
  const std::uint32_t v = b.bus_.window_read(page, page.base + static_cast<std::uint32_t>(offset), size);
  b.state_.in_mmio = false;
  return v;
}

void Cpu::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto& w = *static_cast<MmioWindow*>(user);
  Cpu& b = *w.cpu;
  BusWindow& page = *w.window;
  if (b.ff_) b.ff_->device_access(page.base + static_cast<std::uint32_t>(offset), true);
  b.state_.in_mmio = true;
  catch_up(b, page.base + static_cast<std::uint32_t>(offset));
  b.bus_.window_write(page, page.base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
  b.state_.in_mmio = false;
}

void Cpu::install(Cpu& b) {
  State& c = b.state_;
  uc_engine* uc = b.uc_;
  check(uc_hook_add(uc, &c.hooks[0], UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), &b, 1, 0), "block hook");
  check(uc_hook_add(uc, &c.hooks[1], UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), &b, 1, 0), "interrupt hook");
  check(uc_hook_add(uc, &c.hooks[2], UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), &b, 1, 0),
        "unmapped-access hook");
  check(uc_hook_add(uc, &c.hooks[3], UC_HOOK_MEM_PROT, reinterpret_cast<void*>(on_protected), &b, 1, 0),
        "protection hook");
  // instructions in the boot alias of flash: where split blocks run their first part
  check(uc_hook_add(uc, &c.hooks[4], UC_HOOK_CODE, reinterpret_cast<void*>(on_split_stop), &b, 0, kFlashSize - 1),
        "split hook");
}

}  // namespace vboard
