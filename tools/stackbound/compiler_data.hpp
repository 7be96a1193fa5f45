// Frame sizes and calls as the compiler reported them in its call-graph files
// (-fcallgraph-info=su: one .ci beside each object).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace stackbound {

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

}  // namespace stackbound
