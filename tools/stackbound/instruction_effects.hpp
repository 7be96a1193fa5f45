// What one Thumb-2 instruction does to the stack and to the flow of control.
#pragma once

#include <cstdint>

#include "disassembly.hpp"

namespace stackbound {

// What an instruction takes from the stack. Releases (pop, add sp) count as 0: a frame is
// the sum of everything a function pushes or reserves, which bounds every path through it.
struct StackEffect {
  std::uint32_t bytes = 0;
  bool unknown = false;  // sp set from a register or memory: no static bound
};
StackEffect stack_effect(const Instruction& insn);

enum class Flow { None, Call, Branch, Indirect, Return };
struct FlowEffect {
  Flow kind = Flow::None;
  std::uint32_t target = 0;  // for Call and Branch
};
FlowEffect classify_flow(const Instruction& insn);

}  // namespace stackbound
