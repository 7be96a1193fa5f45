// The CPU glue: the state the board keeps between Unicorn's callbacks, and the callbacks
// themselves. Private to the board's own sources:
//   core/cpu_hooks.cpp   the block hook (time, events, exception entry), memory hooks
//   core/exceptions.cpp  exception entry and return, the CPU's own exceptions (faults)
//   run_loop.cpp         reset, run and stop
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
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

// The parts of the CPU glue that live between Unicorn callbacks.
struct Board::Cpu {
  uc_hook hooks[4]{};
  BlockCosts blocks{Board::kFlashBase, Board::kFlashSize};  // what each translated block costs
  std::uint32_t block_pc = 0;       // start of the block now executing
  std::uint32_t pending = 0;        // its instruction count, charged at the next block
  unsigned ipsr = 0;                // current exception number, 0 in thread mode
  Tick end = 0;
  bool stop = false;
  bool reset_request = false;
  bool stopped = false;  // by the block hook, before block_pc ran
  bool stopped_by_request = false;  // for request_stop()
  bool asleep = false;              // in WFI/WFE when the last run ended
  bool running = false;
  bool in_mmio = false;
  std::vector<elf32::Symbol> functions;  // sorted by address, for reports
  Scb* scb = nullptr;
};

// Unicorn callbacks, with access to the board's insides.
struct CpuGlue {
  static void install(Board& b);
  static void charge(Board& b, std::uint64_t cycles);
  static void charge_pending(Board& b);  // the block that began last has run
  static std::uint32_t reg(uc_engine* uc, int id);

  // core/cpu_hooks.cpp
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);

  // core/exceptions.cpp
  static bool try_exception_entry(Board& b, std::uint32_t pc);
  static void enter_exception(Board& b, unsigned exception, std::uint32_t return_address, std::uint32_t xpsr);
  static void exception_return(Board& b, std::uint32_t exc_return);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);
};

}  // namespace vboard
