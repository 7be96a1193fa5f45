/*
 * Gives a debugger control of the board: registers by the debugger's numbering, memory, flash,
 * breakpoints, watchpoints, single steps and runs. Breakpoints, watchpoints and steps are Unicorn
 * hooks that record a Stop and halt the CPU. Whenever a hook or a step exists, the fast-forward
 * path is parked in parked_, and it is put back once none remain. Code hooks take effect only in
 * newly translated blocks, so each change to them drops the translations of flash, its alias at 0
 * and SRAM. A watched access is recorded during the access and reported at the next instruction by
 * a separate code hook.
 */
#include "debug/debug_target.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "core/cpu.hpp"
#include "core/fast_forward.hpp"
#include "debug/target_description.hpp"

namespace vboard {

namespace {

using gdb::Reg;

// Indexed by the debugger's register number: entry k is the Unicorn register that read_register
// and write_register use for number k.
constexpr int kUnicornRegs[gdb::kRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,     UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,    UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,        UC_ARM_REG_XPSR,   UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

// kThumb is xPSR's T bit; kFlags covers N, Z, C, V and Q, the only xPSR bits a debugger write
// changes.
constexpr std::uint32_t kThumb = 1u << 24, kFlags = 0xF8000000;

// Memory the debugger reads without the bus: SRAM, flash and the boot alias of flash.
struct Plain {
  // Points into the board's buffer and stays valid for `left` bytes.
  std::uint8_t* at;
  std::uint32_t left;  // bytes to the end of the region
  bool writable;
};

}  // namespace

// One breakpoint or watchpoint: a Unicorn hook with what it reports.
struct DebugTarget::Hook {
  DebugTarget* target;
  Point kind;
  std::uint32_t address, length;
  uc_hook handles[2]{};  // an access watchpoint has a read and a write hook
  // add_hook counts this up before each uc_hook_add returns, so after a failed add it includes the
  // handle that failed.
  unsigned used = 0;
};

void DebugTarget::on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& hook = *static_cast<Hook*>(user);
  const auto pc = static_cast<std::uint32_t>(address);
  // Halts before the instruction at pc, so the breakpoint's instruction has not run yet.
  hook.target->report(Stop{Stop::Why::Breakpoint, hook.kind, pc}, pc);
}

// Lets the first instruction run and stops before the second.
void DebugTarget::on_step(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& target = *static_cast<DebugTarget*>(user);
  // The first call is for the instruction the run resumes at. Stopping only on the second lets
  // exactly one instruction execute.
  if (++target.step_seen_ < 2) return;
  const auto pc = static_cast<std::uint32_t>(address);
  target.report(Stop{Stop::Why::Step, Point::Software, pc}, pc);
}

void DebugTarget::on_access(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
  auto& hook = *static_cast<Hook*>(user);
  auto& target = *hook.target;
  // Records the watchpoint's start address, not the accessed one, and keeps only the first access
  // until it is reported.
  if (!target.watched_) target.watched_ = Stop{Stop::Why::Watchpoint, hook.kind, hook.address};
}

// The instruction after a watched access: the core stops before it.
void DebugTarget::on_after_access(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto& target = *static_cast<DebugTarget*>(user);
  if (!target.watched_) return;
  const Stop stop = *target.watched_;
  // Cleared before report, so a later access starts a new stop.
  target.watched_.reset();
  target.report(stop, static_cast<std::uint32_t>(address));
}

void DebugTarget::update_after_access_hook() {
  // count() treats every watch kind as one group, so this counts reads and accesses too.
  const bool wanted = count(Point::Write) > 0;  // any watchpoint
  if (wanted == after_access_) return;
  if (wanted)
    uc_hook_add(cpu_.engine(), &after_access_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_after_access), this, 1, 0);
  else
    uc_hook_del(cpu_.engine(), after_access_hook_);
  after_access_ = wanted;
  // A pending watch stop from the old hook setup must not be reported by the new one.
  watched_.reset();
  forget_translations();
}

DebugTarget::DebugTarget(Board& board) : board_(board), cpu_(board.cpu()) {
  // A pending reset is taken now, so the debugger's first reads show the registers after reset.
  if (cpu_.reset_pending()) cpu_.take_reset();
}

DebugTarget::~DebugTarget() {
  cancel_step();
  clear_points();
  // Points and steps are removed first. Both of those call update_fast_path, and only then is the
  // parked fast path given back.
  if (parked_) cpu_.set_fast_forward(std::move(parked_));
}

void DebugTarget::report(const Stop& stop, std::optional<std::uint32_t> before) {
  if (!stop_) stop_ = stop;  // the first reason wins
  cpu_.halt(before);
}

// ------------------------------------------------------------------ registers

std::uint32_t DebugTarget::read_register(unsigned number) const {
  if (number >= gdb::kRegisterCount) return 0;
  // The PC comes from the core's resume point, not from Unicorn's PC register.
  if (number == static_cast<unsigned>(Reg::Pc)) return cpu_.resume_pc();
  std::uint32_t v = 0;
  uc_reg_read(cpu_.engine(), kUnicornRegs[number], &v);
  if (number == static_cast<unsigned>(Reg::Xpsr)) v |= kThumb;  // the M profile runs Thumb only
  return v;
}

void DebugTarget::write_register(unsigned number, std::uint32_t value) {
  if (number >= gdb::kRegisterCount) return;
  if (number == static_cast<unsigned>(Reg::Pc)) {
    cpu_.set_resume_pc(value);
  } else if (number == static_cast<unsigned>(Reg::Xpsr)) {
    // only the flags: the exception number and the execution state are the core's
    value = (read_register(number) & ~kFlags) | (value & kFlags);
  }
  // The PC also reaches this line, so Unicorn's PC is written as well as the resume point.
  uc_reg_write(cpu_.engine(), kUnicornRegs[number], &value);
}

// ------------------------------------------------------------------ memory

namespace {

std::optional<Plain> plain(std::uint8_t* ram, std::uint8_t* flash, std::uint32_t address) {
  // Unsigned subtraction wraps for addresses below the base. One comparison therefore rejects both
  // sides: an address just below kRamBase becomes a huge offset.
  if (address - Board::kRamBase < Board::kRamSize)
    return Plain{ram + (address - Board::kRamBase), Board::kRamBase + Board::kRamSize - address, true};
  if (address - Board::kFlashBase < Board::kFlashSize)
    return Plain{flash + (address - Board::kFlashBase), Board::kFlashBase + Board::kFlashSize - address, false};
  // The boot alias at 0 mirrors flash from its start and is tried after the real regions.
  if (address < Board::kFlashSize) return Plain{flash + address, Board::kFlashSize - address, false};
  return std::nullopt;
}

// The widest naturally aligned access at `address` within `left` bytes.
unsigned access_size(std::uint32_t address, std::size_t left) {
  // For example, at an address ending in 2 with 8 bytes left this gives 2. The next address ends
  // in 4, so the following access takes 4.
  if (!(address & 3) && left >= 4) return 4;
  if (!(address & 1) && left >= 2) return 2;
  return 1;
}

}  // namespace

std::string DebugTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  // The sum is 64-bit: a range ending exactly at 2^32 passes, while 2 bytes at 0xFFFFFFFF are
  // refused.
  if (address + std::uint64_t{out.size()} > 0x100000000ull) return "the range wraps around the address space";
  Errors& errors = board_.errors();
  errors.divert();
  // Set only around these reads and cleared before the collected errors are returned.
  board_.set_debugger_reading(true);
  // The loop stops at the first error the bus reports. undivert() returns that error's text, or an
  // empty string.
  for (std::size_t i = 0; i < out.size() && errors.diverted().empty();) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(i);
    if (const auto p = plain(board_.bus().ram(), board_.bus().flash(), at)) {
      // One memcpy copies up to the region's end. The loop then goes on at the next address, which
      // may lie in another region or on the bus.
      const std::size_t n = std::min<std::size_t>(p->left, out.size() - i);
      std::memcpy(out.data() + i, p->at, n);
      i += n;
      continue;
    }
    const unsigned n = access_size(at, out.size() - i);
    const std::uint32_t v = board_.bus_read(at, n);  // through the model, as the CPU would read
    // The bus value is unpacked little-endian, low byte first.
    for (unsigned k = 0; k < n; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    i += n;
  }
  board_.set_debugger_reading(false);
  return errors.undivert();
}

std::string DebugTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
  if (address + std::uint64_t{in.size()} > 0x100000000ull) return "the range wraps around the address space";
  std::string refused;
  Errors& errors = board_.errors();
  errors.divert();
  for (std::size_t i = 0; i < in.size() && errors.diverted().empty();) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(i);
    if (const auto p = plain(board_.bus().ram(), board_.bus().flash(), at)) {
      if (!p->writable) {
        refused = "flash is written only through the flash commands (load)";
        // Bytes before the flash address have already been written and stay written.
        break;
      }
      const std::size_t n = std::min<std::size_t>(p->left, in.size() - i);
      std::memcpy(p->at, in.data() + i, n);
      cpu_.forget_code(at, at + static_cast<std::uint32_t>(n));  // code may run from SRAM
      i += n;
      continue;
    }
    const unsigned n = access_size(at, in.size() - i);
    std::uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) v |= std::uint32_t{in[i + k]} << (8 * k);
    board_.bus_write(at, v, n);
    i += n;
  }
  const std::string fault = errors.undivert();
  // A bus fault is reported ahead of the flash refusal.
  return fault.empty() ? refused : fault;
}

std::string DebugTarget::erase_flash(std::uint32_t address, std::uint32_t length) {
  // A length of 0 passes the checks and programs nothing.
  if (address % gdb::kFlashPage || length % gdb::kFlashPage) return "erase not on flash page boundaries";
  return program_flash(address, std::vector<std::uint8_t>(length, 0xFF));
}

std::string DebugTarget::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // Addresses below kFlashBase wrap in the first test and fail. The second test keeps the bytes
  // within the end of flash.
  if (address - Board::kFlashBase > Board::kFlashSize || bytes.size() > Board::kFlashBase + Board::kFlashSize - address)
    return "outside the flash";
  cpu_.program_flash(address, bytes);
  // The fast path is dropped because the code it traced may have changed.
  if (FastForward* ff = cpu_.fast_forward()) ff->drop("the flash was programmed");
  return {};
}

// ------------------------------------------------------------------ breakpoints, watchpoints

unsigned DebugTarget::count(Point kind) const {
  // Every watch kind counts against the one kWatchpoints limit.
  const bool watch = kind == Point::Write || kind == Point::Read || kind == Point::Access;
  return static_cast<unsigned>(std::count_if(hooks_.begin(), hooks_.end(), [&](const auto& h) {
    return watch ? h->kind != Point::Software && h->kind != Point::Hardware : h->kind == kind;
  }));
}

bool DebugTarget::insert(Point kind, std::uint32_t address, std::uint32_t length) {
  if (kind == Point::Hardware && count(kind) >= kHardwareBreakpoints) return false;
  if (kind != Point::Software && kind != Point::Hardware && count(kind) >= kWatchpoints) return false;
  if (length == 0) return false;
  if (!add_hook(kind, address, length)) return false;
  update_after_access_hook();
  update_fast_path();
  return true;
}

bool DebugTarget::add_hook(Point kind, std::uint32_t address, std::uint32_t length) {
  auto hook = std::make_unique<Hook>(Hook{this, kind, address, length});
  // Computed in 64 bits so that address + length cannot wrap. It is Unicorn's inclusive end of the
  // hook range.
  const std::uint64_t last = std::uint64_t{address} + length - 1;
  auto add = [&](int type, void* callback) {
    return uc_hook_add(cpu_.engine(), &hook->handles[hook->used++], type, callback, hook.get(), address, last) ==
           UC_ERR_OK;
  };
  bool ok = true;
  if (kind == Point::Software || kind == Point::Hardware) {
    ok = add(UC_HOOK_CODE, reinterpret_cast<void*>(on_code));
    forget_translations();  // code hooks are woven in when a block is translated
  } else {
    // Access adds both hooks, Write only the write hook and Read only the read hook.
    if (kind != Point::Read) ok = add(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_access));
    if (ok && kind != Point::Write) ok = add(UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_access));
  }
  if (!ok) {
    // i + 1 < used skips the last handle, the one whose add failed.
    for (unsigned i = 0; i + 1 < hook->used; ++i) uc_hook_del(cpu_.engine(), hook->handles[i]);
    return false;
  }
  hooks_.push_back(std::move(hook));
  return true;
}

bool DebugTarget::remove(Point kind, std::uint32_t address, std::uint32_t length) {
  auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const auto& h) {
    // Code breakpoints match on kind and address alone, whatever length is given.
    return h->kind == kind && h->address == address &&
           (h->length == length || kind == Point::Software || kind == Point::Hardware);
  });
  if (it == hooks_.end()) return false;
  for (unsigned i = 0; i < (*it)->used; ++i) uc_hook_del(cpu_.engine(), (*it)->handles[i]);
  const bool code = kind == Point::Software || kind == Point::Hardware;
  hooks_.erase(it);
  if (code) forget_translations();
  update_after_access_hook();
  update_fast_path();
  return true;
}

void DebugTarget::clear_points() {
  while (!hooks_.empty()) remove(hooks_.back()->kind, hooks_.back()->address, hooks_.back()->length);
}

void DebugTarget::forget_translations() {
  // Three ranges: flash, its alias at 0 and SRAM.
  cpu_.forget_code(Board::kFlashBase, Board::kFlashBase + Board::kFlashSize);
  cpu_.forget_code(0, Board::kFlashSize);
  cpu_.forget_code(Board::kRamBase, Board::kRamBase + Board::kRamSize);
}

void DebugTarget::update_fast_path() {
  // The fast path is off while stepping or while any breakpoint or watchpoint exists.
  const bool off = stepping_ || !hooks_.empty();
  if (off && cpu_.fast_forward()) {
    cpu_.fast_forward()->drop("the debugger");
    parked_ = cpu_.take_fast_forward();
  } else if (!off && parked_) {
    cpu_.set_fast_forward(std::move(parked_));
  }
}

// ------------------------------------------------------------------ running

std::optional<DebugTarget::Stop> DebugTarget::run(Tick until, bool step) {
  stop_.reset();
  // The step hook is added once per stepping session. Range 1..0 means every address to Unicorn.
  if (step && !stepping_) {
    stepping_ = true;
    step_seen_ = 0;
    uc_hook_add(cpu_.engine(), &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(on_step), this, 1, 0);
    forget_translations();
    update_fast_path();
  }
  board_.resume();
  // A failed run replaces any stop recorded during it.
  if (board_.run_until(until) == Board::RunEnd::Failed) stop_ = Stop{Stop::Why::Failed};
  // A step session ends only when the run stopped. If the run reaches `until` first, the step hook
  // stays for the next run.
  if (stepping_ && stop_) end_step();
  return stop_;
}

void DebugTarget::cancel_step() {
  if (stepping_) end_step();
}

void DebugTarget::end_step() {
  uc_hook_del(cpu_.engine(), step_hook_);
  stepping_ = false;
  forget_translations();
  update_fast_path();
}

void DebugTarget::reset_halted() {
  // The reset is taken at once, so the core sits at the reset state without running.
  board_.system_reset();
  cpu_.take_reset();
}

}  // namespace vboard
