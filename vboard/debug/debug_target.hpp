// The board as a debugger sees it: halted or running, one instruction at a time or
// until a breakpoint or watchpoint; registers and memory read and written as a debug
// probe would (peripheral reads go through the models). Simulated time only moves
// while the core runs.
//
// Breakpoints are code hooks on their address (the instruction there has not run when
// the core stops); watchpoints are memory hooks, and a code hook on every instruction
// stops the core before the instruction after the access, in the function that made
// it, as the DWT does. While any of them is set, or a step is under way, the fast path
// over spin loops is off: it would jump over what they are waiting for.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board.hpp"

namespace vboard {

class DebugTarget {
 public:
  static constexpr unsigned kHardwareBreakpoints = 6;  // the FPB's comparators
  static constexpr unsigned kWatchpoints = 4;          // the DWT's comparators

  enum class Point { Software, Hardware, Write, Read, Access };  // Z0..Z4
  struct Stop {
    enum class Why { Breakpoint, Step, Watchpoint, Failed } why;
    Point watch = Point::Write;  // Watchpoint: its kind and address
    std::uint32_t address = 0;
  };

  // Holds the core at the reset vector.
  explicit DebugTarget(Board& board);
  ~DebugTarget();
  DebugTarget(const DebugTarget&) = delete;
  DebugTarget& operator=(const DebugTarget&) = delete;

  Board& board() { return board_; }

  std::uint32_t read_register(unsigned number) const;
  void write_register(unsigned number, std::uint32_t value);

  // Empty when the whole range could be accessed, else why not.
  std::string read_memory(std::uint32_t address, std::span<std::uint8_t> out);
  std::string write_memory(std::uint32_t address, std::span<const std::uint8_t> in);
  // Flash programming: erased blocks read 0xFF.
  std::string erase_flash(std::uint32_t address, std::uint32_t length);
  std::string program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

  // False when no comparator is free (hardware ones), or nothing was set there (remove).
  bool insert(Point kind, std::uint32_t address, std::uint32_t length);
  bool remove(Point kind, std::uint32_t address, std::uint32_t length);
  // Detach: every point goes; the fast path comes back.
  void clear_points();

  // Runs until now() reaches `until` (one instruction if `step`). A stop, or nothing
  // when the time ran out first.
  std::optional<Stop> run(Tick until, bool step);
  // A step the debugger interrupted (Ctrl-C) before it ended.
  void cancel_step();
  // System reset, core at the reset vector (the debugger's reset-halt).
  void reset_halted();

 private:
  struct Hook;
  // Unicorn's callbacks (uc_cb_hookcode_t, uc_cb_hookmem_t)
  static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_step(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                        void* user);
  static void on_after_access(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  void update_after_access_hook();
  bool add_hook(Point kind, std::uint32_t address, std::uint32_t length);
  void forget_translations();
  void update_fast_path();
  void end_step();
  void report(const Stop& stop, std::optional<std::uint32_t> before);
  unsigned count(Point kind) const;

  Board& board_;
  Cpu& cpu_;
  std::vector<std::unique_ptr<Hook>> hooks_;
  uc_hook step_hook_ = 0;
  unsigned step_seen_ = 0;
  bool stepping_ = false;
  std::optional<Stop> stop_;
  std::optional<Stop> watched_;  // a watchpoint's access, reported before the next instruction
  uc_hook after_access_hook_ = 0;
  bool after_access_ = false;
  std::unique_ptr<FastForward> parked_;  // the fast path while it is off
};

}  // namespace vboard
