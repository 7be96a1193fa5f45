// The fast path: whole SysTick periods of a spin loop skipped at once, with exactly the
// result the plain path would reach (--exact turns it off; tests compare the two).
//
// The case it is for. Delay_us stores a count in RAM and spins until the SysTick handler,
// entered every microsecond, has counted it down to 0. Between two entries of the
// handler the machine does the same thing every time; only the count (and whatever was
// loaded from it: a register, a word of the exception frame) goes down by one, and the
// clocks go on. The plain path pays an exception entry and return per microsecond.
//
// What it does. At every entry of SysTick from thread mode (an "anchor") the fast path
// looks for a pattern: the same anchor PC and the same instruction and tick counts for
// L = 1..4 periods in a row, twice. Then, with A0, A1 and A2 the anchors at the start of
// three consecutive patterns (a "period" below is one such pattern):
//   1. At A0 it snapshots the machine: registers, special registers, all of RAM, the NVIC,
//      the SysTick phase, the counters.
//   2. At A1 it snapshots again and takes the differences: each register and RAM word
//      that changed is a seed that drifts by (A1 - A0) per period. Nothing else may
//      differ (stack pointer, xPSR, masks, NVIC, SysTick phase, anchor PC).
//   3. From A1 to A2 it runs the ShadowCore (shadow_core.hpp) beside Unicorn on every
//      block and follows the drift from the seeds; the shadow's registers, flags, next PC
//      and stores are compared with Unicorn's after each block.
//   4. At A2 it checks that the period reproduced itself exactly: the locations that drift
//      at A2 are the seeds with the same slopes, each moved by its slope since A1, every
//      other register and RAM word is as at A1, and time, instructions, cycles and
//      interrupts moved as from A0 to A1.
//   5. It then jumps n periods ahead in one step: drifting registers and words += n *
//      slope, the counters += n * their step per period, the SysTick's next count to zero
//      n periods later. n stays a margin inside every Bound of the traced period (so the
//      count never gets near 0), before the next board event other than SysTick's own
//      and before the end of the run.
// Any surprise (a device access other than a steady read, another exception or event, a
// profiled function, an instruction outside the shadow's subset, a mismatch) drops the
// attempt; the plain path goes on, and the next attempt at the same anchor PC waits a while
// (doubling, up to a limit, unless the attempt found only that the wait is about to end).
//
// Why the jump is exact. Let S(j) be the state at the anchor j periods after A1, x(j) =
// x(A1) + j * slope for each drifting location and the value at A1 for every other.
// Claim: running one period from S(j) gives S(j + 1), for every j from 1 to n.
//  - The period's code reads only registers, RAM, flash (flash does not change), steady
//    device registers (Device::steady_read: the read changes nothing, and the value
//    changes only by a write to the device, which ends the attempt, or by a board event,
//    which no jump passes: a line's level, a status flag) and the cycle counter, which it
//    reads at the same cycle of every period: one period's cycles later each time, a
//    drifting value. Any other device access ends the attempt. Its
//    clean locations hold the same values in S(j) as in S(1) = A2, so everything computed
//    from them alone is the same.
//  - Drifting values reach only: copies, loads and stores of whole words, additions of a
//    value that does not drift, and the flags of CMP/ADDS/SUBS/MOVS/CBZ. Through copies
//    and additions a location computed from x(j) holds its A2 value + j * slope, the same
//    form as the seeds. Every flag it sets lies inside its Bound for all j <= n, so every
//    branch goes the same way, every address (never drifting) is the same, and the
//    exception frames hold the same values except the drifting words.
//  - So the blocks run are the same, with the same instruction counts: the same cycles
//    and ticks. The exception entries fall on the same blocks because SysTick counts to
//    zero at the same distance from the anchor (equal phase) and the NVIC, the masks and
//    the other exceptions are the same, and no event other than SysTick's falls inside
//    the jump. The counters of the plain path (instructions, cycles, interrupts, SysTick
//    counts to zero) therefore step by the same amounts each period.
//  - At the end of the period the drifting locations are those of the seeds with the same
//    slopes (checked at A2 for the traced period, hence for all j by the same argument),
//    i.e. the state is S(j + 1).
// Induction from S(1) = A2 gives S(n + 1), which is what the jump writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus.hpp"
#include "core/nvic.hpp"
#include "core/profile.hpp"
#include "core/scs.hpp"
#include "core/shadow_core.hpp"
#include "scheduler.hpp"

namespace vboard {

class Cpu;

class FastForward {
 public:
  struct Stats {
    std::uint64_t jumps = 0;     // successful jumps
    std::uint64_t periods = 0;   // SysTick periods skipped in them
    Tick ticks = 0;              // time skipped
    std::uint64_t attempts = 0;  // snapshots taken
    std::string last_refusal;    // why the last attempt was dropped
  };

  // It reads (and at a jump, moves on) the core, time, RAM and SysTick.
  FastForward(Cpu& cpu, Scheduler& scheduler, SystemBus& bus, const Nvic& nvic, const Profiler& profiler,
              SysTick& systick, Dwt& dwt);
  ~FastForward();

  // Whether the block hooks below have anything to do (an attempt under way).
  bool watching() const { return phase_ != Phase::Idle; }

  // Hooks from the CPU, in the order they happen.
  void before_block(std::uint32_t pc);  // the previous block has run
  void anchor(std::uint32_t pc);        // SysTick entry from thread mode
  void exception_entered(std::uint32_t frame);
  void block_runs(std::uint32_t pc, std::uint32_t size);  // the block at pc runs now
  void exception_returning();                             // before the CPU unstacks
  void exception_returned(std::uint32_t frame);
  // A device access by the core: ends an attempt, except a read of the cycle counter
  // (the shadow core follows it as a value drifting by the period's cycles) and a steady
  // read (Device::steady_read: the same value until the next event, which no jump passes).
  void device_access(std::uint32_t address, bool write) {
    if (phase_ != Phase::Idle && (write || (address != kCycleCounter && !bus_.steady_read(address))))
      drop("a device access");
  }
  static constexpr std::uint32_t kCycleCounter = 0xE0001004;  // DWT CYCCNT
  void drop(const std::string& why) { drop(why, false); }     // also from the CPU: reset, failure

  const Stats& stats() const { return stats_; }

 private:
  enum class Phase { Idle, Snap, Trace };
  struct Snapshot {
    ShadowCore::Regs r{};  // r15: the anchor PC
    std::uint32_t xpsr = 0, primask = 0, basepri = 0, faultmask = 0, control = 0;
    std::vector<std::uint8_t> ram;
    Tick now = 0;
    std::uint64_t cycles = 0, instructions = 0, interrupts = 0, events = 0, zeros = 0;
    std::optional<SysTick::Phase> systick;
    Nvic nvic;
    unsigned ipsr = 0;
  };
  struct Seen {
    std::uint32_t pc;
    Tick now;
    std::uint64_t instructions;
    Tick systick_ahead;  // to the next count to zero
  };

  void take(Snapshot& s, std::uint32_t pc) const;
  std::uint32_t cycle_counter_at(std::uint32_t pc) const;
  bool same_frame(const Snapshot& a, const Snapshot& b, std::string& why) const;
  bool start_trace(std::uint32_t pc);
  void finish_trace(std::uint32_t pc);
  ShadowCore::Regs read_regs(std::uint32_t& xpsr) const;
  bool verify_block();
  void reset_history() { seen_count_ = 0; }
  // `ending`: the wait is about to end (too little left to skip), not a loop that cannot be
  // skipped
  void drop(const std::string& why, bool ending);

  Cpu& cpu_;
  Scheduler& sched_;
  const SystemBus& bus_;
  const Nvic& nvic_;
  const Profiler& profiler_;
  std::uint8_t* ram_;
  const std::uint8_t* flash_;
  SysTick* systick_ = nullptr;
  const Dwt* dwt_ = nullptr;
  Phase phase_ = Phase::Idle;
  unsigned pattern_ = 0;        // L: SysTick periods per period
  unsigned first_pattern_ = 1;  // the smallest L the next attempt looks for
  unsigned anchors_ = 0;        // anchors since the last snapshot
  std::array<Seen, 64> seen_{};
  std::uint64_t seen_count_ = 0;
  // Anchors to wait before the next attempt at an anchor PC whose last attempt there was
  // dropped, doubling with each drop of a loop that cannot be skipped: such a loop is not
  // snapshotted at every pass, while a wait elsewhere is tried at once.
  struct Backoff {
    std::uint64_t until = 0, length = 0;
  };
  std::unordered_map<std::uint32_t, Backoff> backoffs_;
  std::uint64_t anchor_count_ = 0;
  std::uint32_t attempt_pc_ = 0;
  Snapshot a0_, a1_;
  std::unique_ptr<ShadowCore> shadow_;
  std::map<std::uint32_t, std::int64_t> seed_words_;
  std::array<std::int64_t, 16> seed_regs_{};
  bool expect_ = false;    // the shadow's result of the last block awaits comparison
  bool anchored_ = false;  // the coming exception entry is an anchor's
  Stats stats_;
};

}  // namespace vboard
