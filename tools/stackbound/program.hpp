// The program of a linked image: its functions with their frames and calls, the vector
// table, the constructor tables, the function addresses it takes and its stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compiler_data.hpp"

namespace stackbound {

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

}  // namespace stackbound
