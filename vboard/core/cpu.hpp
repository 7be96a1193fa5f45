// The CPU glue: the state the board keeps between Unicorn's callbacks, and the callbacks
// themselves. Private to the board's own sources:
//   core/cpu_hooks.cpp   the block hook (time, events, exception entry), memory hooks
//   core/exceptions.cpp  exception entry and return, the CPU's own exceptions (faults)
//   run_loop.cpp         reset, run and stop
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "board.hpp"
#include "core/cycle_model.hpp"
#include "core/scs.hpp"
#include "elf32.hpp"

namespace vboard {

std::string hex(std::uint32_t v);  // "0x%08X"

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// A window of the bus as Unicorn calls it back.
struct MmioWindow {
  Board* board;
  BusWindow* window;
};

// The parts of the CPU glue that live between Unicorn callbacks.
struct Board::Cpu {
  uc_hook hooks[5]{};
  CycleModel cycles{Board::kFlashBase, Board::kFlashSize};  // what each translated block costs
  const FlashTiming* flash = nullptr;                       // FLASH_ACR as it stands; none: no wait states, prefetch on
  std::uint32_t block_pc = 0;                               // start of the block now executing
  const BlockCost* block = nullptr;                         // its costs, charged when it has run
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

// Unicorn callbacks, with access to the board's insides.
struct CpuGlue {
  static void install(Board& b);
  static void charge(Board& b, std::uint64_t cycles);
  static void charge_pending(Board& b);                   // the block that began last has run
  static void catch_up(Board& b, std::uint32_t address);  // its instructions before this access have run
  static FlashTiming flash_timing(const Board& b);
  static void charge_before(Board& b, std::uint32_t pc);  // the block stops before pc
  static std::uint32_t reg(uc_engine* uc, int id);

  // core/cpu_hooks.cpp
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void on_split_stop(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void block_in_full(Board& b, std::uint32_t pc, std::uint32_t size);
  static void begin_block(Board& b, std::uint32_t pc, bool remainder, bool in_flash, const FlashTiming& flash);
  static void end_block(Board& b, std::uint32_t pc, std::uint32_t size, const BlockCost& here, bool remainder,
                        const FaultCheck* risky);
  static bool runs_whole(const Board& b, const BlockCost& k, std::uint32_t pc);
  static std::uint32_t event_index(Board& b);
  static std::uint32_t split_at(Board& b, std::uint32_t pc, std::uint32_t size, std::uint32_t index);
  static const std::uint8_t* code_at(const Board& b, std::uint32_t pc);
  static const FaultCheck* first_risky_check(Board& b, const BlockCost& k, std::uint32_t pc, std::uint32_t from = 0);
  static bool checkable(Board& b, const FaultCheck& f, std::uint32_t pc);
  static void hook_fault_check(Board& b, const FaultCheck& f, std::uint32_t pc, std::uint32_t size);
  static void on_fault_check(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static bool run_fault_check(Board& b, const FaultCheck& f, std::uint32_t at);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);

  // core/exceptions.cpp
  // Enters the exception that may pre-empt now, if any; `in_it` when one waits for the
  // end of the IT block the core is in.
  static bool try_exception_entry(Board& b, std::uint32_t pc, bool& in_it);
  static void enter_exception(Board& b, unsigned exception, std::uint32_t return_address, std::uint32_t xpsr);
  static void exception_return(Board& b, std::uint32_t exc_return);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
  // A fault of the instruction at `at` (as it runs: in flash or the boot alias) with its
  // CFSR bit: UsageFault if enabled and it may pre-empt, else HardFault, else lockup.
  static void take_fault(Board& b, std::uint32_t at, std::uint32_t cfsr, const std::string& what);
};

}  // namespace vboard
