// The CPU: Unicorn's Cortex-M3, and what the emulator lacks around it. It keeps the
// core's time (cycle_model.hpp: what each block costs), takes exceptions between blocks
// and returns from them (the NVIC decides which), reports the faults the core takes,
// and runs the core until a time, a stop, a debugger's halt or a failure. It masters
// the system bus: device windows and bit-band aliases are mapped into Unicorn as the bus
// asks.
//   core/cpu.cpp         the engine, its memory and hooks, reset, reports, flash programming
//   core/cpu_hooks.cpp   the block hook (time, events, exception entry), memory hooks
//   core/exceptions.cpp  exception entry and return, the CPU's own exceptions (faults)
//   core/run_loop.cpp    run, sleep in WFI/WFE, halt
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus.hpp"
#include "core/cycle_model.hpp"
#include "core/nvic.hpp"
#include "core/profile.hpp"
#include "core/run.hpp"
#include "elf32.hpp"
#include "errors.hpp"
#include "scheduler.hpp"

namespace vboard {

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

class Cpu;
class FastForward;
class Scb;

// A window of the bus as Unicorn calls it back.
struct MmioWindow {
  Cpu* cpu;
  BusWindow* window;
};

class Cpu : private BusMaster {
 public:
  // `system_reset` resets what a system reset resets besides the core (the NVIC, time,
  // the devices), and then calls reset(). `trace_exceptions` prints every exception entry.
  Cpu(Scheduler& scheduler, SystemBus& bus, Nvic& nvic, Profiler& profiler, Errors& errors,
      std::function<void()> system_reset, bool trace_exceptions);
  ~Cpu() override;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // The parts on the bus the core reads: the SCB (fault traps, stack alignment, VTOR, the
  // fault status registers) and FLASH_ACR as the flash interface keeps it (none: no wait
  // states, prefetch on). They sit on the bus this CPU masters, so they come after it.
  void connect(Scb& scb) { state_.scb = &scb; }
  void connect_flash(const FlashTiming& timing) { state_.flash = &timing; }
  // The image's functions, for reports and the profiler (sorted by address).
  void set_functions(std::vector<elf32::Symbol> functions) { state_.functions = std::move(functions); }
  const std::vector<elf32::Symbol>& functions() const { return state_.functions; }
  // The fast path over spin loops (fast_forward.hpp); none: every instruction runs.
  FastForward* fast_forward() const { return ff_.get(); }
  void set_fast_forward(std::unique_ptr<FastForward> ff);
  std::unique_ptr<FastForward> take_fast_forward();

  // ------------------------------------------------------------ running
  // Resets the core if a reset is due and runs until now() reaches `until`, a stop
  // request, a halt or a failure. Can be called again to go on (a core asleep in WFI
  // stays asleep); each call adds to stats().
  RunEnd run_until(Tick until);
  // Where the last run_until was to end (its last block may have run past it).
  Tick planned_end() const { return planned_end_; }
  // Ends the current (or the next) run_until at the next instruction boundary, with
  // RunEnd::Stopped. Safe from a signal handler or another thread.
  void request_stop() { stop_request_.store(true, std::memory_order_relaxed); }
  // Without the core: lets time pass to `when`, running the due callbacks.
  void advance_to(Tick when);
  // The core's part of a system reset: its state, the fast path's attempt; the core
  // takes the reset vector when it runs next (or at take_reset()).
  void reset();
  // SYSRESETREQ: a system reset at the next block boundary.
  void request_reset() { state_.reset_request = true; }
  // A reset that is due taken now: SP and PC from the vector table, thread mode.
  bool reset_pending() const { return core_reset_pending_; }
  void take_reset();
  unsigned current_exception() const { return state_.ipsr; }  // IPSR
  std::uint64_t cycles() const { return cpu_cycles_; }
  const RunStats& stats() const { return stats_; }
  // The earliest time the current run stops at.
  Tick run_end() const { return state_.end; }
  // The fast path's jump: what the periods it skipped would have counted.
  void add_skipped(std::uint64_t cycles, std::uint64_t instructions, std::uint64_t interrupts);

  // ------------------------------------------------------------ the block under way
  // Address of the block that made the current bus access (the emulator knows no finer
  // PC inside a block), and "PC 0x... in function" for reports.
  std::uint32_t pc() const { return state_.block_pc; }
  std::string where(std::uint32_t pc) const;
  // The block now executing (nullptr between blocks) and the cycles of it charged so far.
  const BlockCost* block() const { return state_.block; }
  std::uint32_t charged_cycles() const { return state_.charged_cycles; }

  // ------------------------------------------------------------ debugging
  // Makes run_until() return RunEnd::Halted at an instruction boundary: before the
  // instruction at `before` when called from a code hook there, else at the start of the
  // next block.
  void halt(std::optional<std::uint32_t> before = std::nullopt);
  bool halted() const { return halted_; }
  void resume() { halted_ = false; }
  // The PC the core goes on from.
  std::uint32_t resume_pc() const { return resume_pc_; }
  void set_resume_pc(std::uint32_t pc) { resume_pc_ = pc & ~1u; }
  // Unicorn itself, for a debugger's registers and hooks.
  uc_engine* engine() const { return uc_; }
  // Translated code of the range is forgotten (a hook added, code written).
  void forget_code(std::uint32_t begin, std::uint32_t end);
  // The flash programmed (as through the FPEC): code translated from the old contents
  // is forgotten.
  void program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  // The state kept between Unicorn's callbacks.
  struct State {
    uc_hook hooks[5]{};
    CycleModel cycles{bus::kFlashBase, bus::kFlashSize};  // what each translated block costs
    const FlashTiming* flash = nullptr;                   // FLASH_ACR as it stands; none: no wait states, prefetch on
    std::uint32_t block_pc = 0;                           // start of the block now executing
    const BlockCost* block = nullptr;                     // its costs, charged when it has run
    std::uint32_t charged_cycles = 0, charged_instructions = 0;  // of it, before a device access
    std::uint32_t access_cursor = 0;                             // the instruction that made its last device access
    std::uint32_t fallthrough = 0;  // the end of the block that ran last; 0 after an exception
    // A block split at an event: its first part runs in the boot alias up to split_stop
    // (instruction split_index); the rest begins at remainder_at.
    std::uint32_t split_stop = 0, split_index = 0, remainder_at = 0;
    unsigned ipsr = 0;  // current exception number, 0 in thread mode
    Tick end = 0;
    bool stop = false;
    bool reset_request = false;
    bool stopped = false;             // by the block hook, before block_pc ran
    bool stopped_by_request = false;  // for request_stop()
    bool asleep = false;              // in WFI/WFE when the last run ended
    bool running = false;
    bool in_mmio = false;
    std::vector<elf32::Symbol> functions;  // sorted by address, for reports
    // Instructions that may fault where the block hook cannot stop before them, each with a
    // code hook (at its flash address and in the boot alias), by flash address.
    std::unordered_map<std::uint32_t, FaultCheck> fault_checks;
    std::vector<uc_hook> fault_hooks;
    Scb* scb = nullptr;
    std::vector<std::unique_ptr<MmioWindow>> windows;  // the bus's, as mapped
  };

  // BusMaster
  void stall(std::uint64_t hclk_cycles) override { charge(*this, hclk_cycles); }
  void map_window(BusWindow& window) override;
  void bus_error(const std::string& message) override { fail(message); }
  std::string where_access() const override { return where(pc()); }

  void open();
  void fail(const std::string& message) { errors_.fail(message); }
  void report_fault(const std::string& report) { errors_.report_fault(report); }
  bool run_core();
  bool sleep();

  // Unicorn's callbacks and what they share (static: Unicorn calls them with the CPU as
  // its user pointer)
  static void install(Cpu& b);
  static void charge(Cpu& b, std::uint64_t cycles);
  static void charge_pending(Cpu& b);                   // the block that began last has run
  static void catch_up(Cpu& b, std::uint32_t address);  // its instructions before this access have run
  static FlashTiming flash_timing(const Cpu& b);
  static void charge_before(Cpu& b, std::uint32_t pc);  // the block stops before pc
  static std::uint32_t reg(uc_engine* uc, int id);

  // core/cpu_hooks.cpp
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void on_split_stop(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void block_in_full(Cpu& b, std::uint32_t pc, std::uint32_t size);
  static void begin_block(Cpu& b, std::uint32_t pc, bool remainder, bool in_flash, const FlashTiming& flash);
  static void end_block(Cpu& b, std::uint32_t pc, std::uint32_t size, const BlockCost& here, bool remainder,
                        const FaultCheck* risky);
  static bool runs_whole(const Cpu& b, const BlockCost& k, std::uint32_t pc);
  static std::uint32_t event_index(Cpu& b);
  static std::uint32_t split_at(Cpu& b, std::uint32_t pc, std::uint32_t size, std::uint32_t index);
  static const std::uint8_t* code_at(const Cpu& b, std::uint32_t pc);
  static const FaultCheck* first_risky_check(Cpu& b, const BlockCost& k, std::uint32_t pc, std::uint32_t from = 0);
  static bool checkable(Cpu& b, const FaultCheck& f, std::uint32_t pc);
  static void hook_fault_check(Cpu& b, const FaultCheck& f, std::uint32_t pc, std::uint32_t size);
  static void on_fault_check(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static bool run_fault_check(Cpu& b, const FaultCheck& f, std::uint32_t at);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);

  // core/exceptions.cpp
  // Enters the exception that may pre-empt now, if any; `in_it` when one waits for the
  // end of the IT block the core is in.
  static bool try_exception_entry(Cpu& b, std::uint32_t pc, bool& in_it);
  static void enter_exception(Cpu& b, unsigned exception, std::uint32_t return_address, std::uint32_t xpsr);
  static void exception_return(Cpu& b, std::uint32_t exc_return);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
  // A fault of the instruction at `at` (as it runs: in flash or the boot alias) with its
  // CFSR bit: UsageFault if enabled and it may pre-empt, else HardFault, else lockup.
  static void take_fault(Cpu& b, std::uint32_t at, std::uint32_t cfsr, const std::string& what);

  Scheduler& sched_;
  SystemBus& bus_;
  Nvic& nvic_;
  Profiler& profiler_;
  Errors& errors_;
  std::function<void()> system_reset_;
  bool trace_exceptions_;

  uc_struct* uc_ = nullptr;
  State state_;
  std::unique_ptr<FastForward> ff_;
  std::uint64_t cpu_cycles_ = 0;
  RunStats stats_;
  std::atomic<bool> stop_request_ = false;
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::uint32_t resume_pc_ = 0;
  Tick planned_end_ = 0;  // where the last run_until was to end
  bool core_reset_pending_ = true;
  bool halted_ = false;  // by the debugger (halt())
};

}  // namespace vboard
