// The worst-case stack of a program: the deepest chain of the main flow, of one
// configurable-priority interrupt, of a fault and of an NMI, with an exception frame for
// each level that can pre-empt (README.md: the bound).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program.hpp"

namespace stackbound {

struct Step {
  std::string function;
  std::uint32_t frame = 0;
};

struct Chain {
  std::uint32_t bytes = 0;
  std::vector<Step> steps;  // from the entry to the deepest callee
};

// Cortex-M3 exception entry: 8 stacked words plus up to 4 bytes to realign the stack.
inline constexpr std::uint32_t kExceptionFrameBytes = 8 * 4 + 4;

struct StackBound {
  Chain thread;     // from the reset handler through main
  Chain interrupt;  // deepest handler of a configurable-priority exception (one level)
  Chain fault;      // HardFault and the faults that escalate to it
  Chain nmi;        // can pre-empt even a fault handler
  std::uint32_t exception_levels = 3;
  std::uint32_t functions = 0;           // reachable from the roots
  std::uint32_t compiler_frames = 0;     // of those, frames taken from the compiler
  std::uint32_t disassembly_frames = 0;  // frames taken from the disassembly (C library)
  std::uint32_t indirect_sites = 0;      // reachable indirect calls, all resolved
  std::vector<std::string> notes;
  std::vector<std::string> errors;

  std::uint32_t exception_frame_bytes() const { return exception_levels * kExceptionFrameBytes; }
  std::uint32_t handlers_bytes() const { return interrupt.bytes + fault.bytes + nmi.bytes; }
  std::uint32_t worst_case() const { return thread.bytes + handlers_bytes() + exception_frame_bytes(); }
};

// Any call, frame or pointer the analysis cannot bound is an error in the result, never a
// silent zero.
StackBound bound_stack(const Program& program);

}  // namespace stackbound
