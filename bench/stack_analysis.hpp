// Worst-case stack depth of a firmware image, proven from what the compiler and the linker
// produced: frame sizes from the compiler's call-graph files (-fcallgraph-info=su), the
// call graph from the disassembly of the linked image (so it is what really runs, tail
// branches and the C library included), and frame sizes of the library's functions from
// their prologues. Indirect calls are resolved by the rules in stack_analysis.cpp; any
// indirect call or address-taken function those rules do not cover is an error, never a
// silent zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// ------------------------------------------------------------------ instructions

struct Instruction {
  std::uint32_t address = 0;
  std::string mnemonic;  // as objdump prints it, e.g. "push", "sub.w", "bl", "ldmia.w"
  std::string operands;  // comment stripped, e.g. "sp, sp, #280" or "8000130 <RTC_Config>"
  std::string comment;   // objdump's note after '@', e.g. "(8002914 <f+0xd0>)" for a pc-relative address
};

// The instructions of `objdump -d --no-show-raw-insn` output; data (.word ...) is left out.
std::vector<Instruction> parse_objdump(std::string_view text);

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

// ------------------------------------------------------------------ compiler data

// One function as the compiler saw it: its assembler name, size in its object file and
// the frame size it reported.
struct CompiledFunction {
  std::string name;
  std::string object;  // the .obj it came from
  std::uint32_t size = 0;
  std::uint32_t frame = 0;
  bool bounded = true;  // "static" in the compiler's words; dynamic frames have no bound
};

struct CompiledCall {
  std::string caller;  // assembler names
  std::string callee;  // "__indirect_call" for a call through a pointer
  std::string object;
};

struct CompilerData {
  std::vector<CompiledFunction> functions;
  std::vector<CompiledCall> calls;
};

// Reads every .ci file below `dir` with the object file beside it (for function sizes).
CompilerData load_compiler_data(const std::filesystem::path& dir);
// Adds the contents of one .ci file (text) whose object's function sizes are `sizes`.
void parse_callgraph(std::string_view text, const std::string& object,
                     const std::map<std::string, std::uint32_t>& sizes, CompilerData& out);

// ------------------------------------------------------------------ the program

struct Function {
  std::uint32_t start = 0, end = 0;
  std::vector<std::string> names;  // aliases at the same address; the first is shown
  std::uint32_t disasm_frame = 0;
  std::vector<std::string> unknown_stack;  // instructions that set sp without a bound
  std::optional<std::uint32_t> compiler_frame;
  bool compiler_unbounded = false;
  std::set<std::uint32_t> callees;  // function starts reached by bl or by a branch out
  std::vector<std::uint32_t> indirect_sites;
  std::vector<std::string> errors;  // calls into the middle of something, etc.

  const std::string& name() const { return names.front(); }
  std::uint32_t frame() const { return compiler_frame.value_or(disasm_frame); }
};

struct Program {
  std::map<std::uint32_t, Function> functions;           // by start address
  std::map<std::uint32_t, std::uint32_t> address_taken;  // function start -> where the address was found
  std::vector<std::uint32_t> vectors;                    // handler starts by vector number, 0 for none
  std::vector<std::uint32_t> constructors;               // entries of .preinit_array and .init_array
  std::uint32_t stack_size = 0;                          // _estack - _sstack
  std::vector<std::string> errors;

  // how far the compiler's data confirms the disassembly reader
  std::uint32_t frames_compared = 0, frames_equal = 0;  // functions with both frame sizes
  std::uint32_t calls_confirmed = 0;                    // compiler call edges found in the disassembly

  const Function* find(std::string_view name) const;
  const Function* containing(std::uint32_t address) const;
};

// Builds the program of a linked image from its ELF file and its disassembly, taking frame
// sizes from `compiled` wherever a function of the image matches one by name and size.
Program load_program(const std::filesystem::path& elf, std::string_view disassembly, const CompilerData& compiled);

// Runs objdump on an image.
std::string disassemble(const std::filesystem::path& elf, const std::string& objdump = "");

// ------------------------------------------------------------------ the bound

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

StackBound bound_stack(const Program& program);

// Which functions an indirect call in `caller` can reach, by the C library's conventions;
// nullopt when no rule covers the caller.
std::optional<std::vector<std::string_view>> indirect_targets(std::string_view caller);
// Whether some rule says how an address-taken function is called.
bool has_indirect_rule_for_target(std::string_view function);
// How often a function may be on one call chain: 1 unless a rule bounds its recursion.
unsigned max_entries(std::string_view function);

}  // namespace bench
