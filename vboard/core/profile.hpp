// --profile SYMBOL[,SYMBOL]: core cycles spent in named functions.
//
// A call starts when the first block of the function is about to run and ends when the
// core comes back to the address in LR at entry with the stack pointer it had at entry
// (a return; SP tells a return from a later pass through the same address). A function
// entered with an EXC_RETURN value in LR (a handler, or a tail call from one) ends at the
// exception return of its level. Everything in between counts, interrupts included: it
// is the time the caller waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

class Profiler {
 public:
  struct Call {
    std::uint64_t entry_cycles = 0, exit_cycles = 0;
    std::uint64_t cycles() const { return exit_cycles - entry_cycles; }
  };
  struct Function {
    std::string name;
    std::uint32_t entry = 0;  // address of the first instruction (Thumb bit clear)
    std::vector<Call> calls;  // finished calls, in the order they ended
  };

  void add(std::string name, std::uint32_t entry);
  bool empty() const { return functions_.empty(); }
  const std::vector<Function>& functions() const { return functions_; }
  const Function* find(const std::string& name) const;

  // Is `pc` where a call of a profiled function starts or an open call ends? The fast
  // path leaves such code to the plain path.
  bool watches(std::uint32_t pc) const;

  // From the block hook: a block at `pc` is about to run (`ended` before the board may
  // enter an exception there, `started` once the block will run).
  bool may_end_at(std::uint32_t pc) const { return !open_.empty() && open_.back().return_pc == pc; }
  void ended(std::uint32_t sp, unsigned ipsr, std::uint64_t cycles);
  bool starts_at(std::uint32_t pc) const;
  void started(std::uint32_t pc, std::uint32_t sp, std::uint32_t lr, unsigned ipsr, std::uint64_t cycles);
  // From the exception return of level `ipsr`.
  void exception_returned(unsigned ipsr, std::uint64_t cycles);

  // One line per function: calls, cycles in all and per call, the shortest and longest.
  std::string report() const;

 private:
  struct Open {
    std::size_t function;
    std::uint32_t return_pc;  // ~0 for a call that ends at an exception return
    std::uint32_t sp;
    unsigned ipsr;
    std::uint64_t entry_cycles;
  };
  void close(std::uint64_t cycles);

  std::vector<Function> functions_;
  std::vector<Open> open_;
};

}  // namespace vboard
