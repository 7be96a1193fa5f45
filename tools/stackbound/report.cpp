/*
 * Turns one image's proven StackBound into the name-value figures and the explanatory lines that
 * main prints. Each chain is rendered as its function names, demangled where possible, each with
 * its frame size.
 */
#include "report.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace stackbound {

namespace {

// __cxa_demangle returns malloc'd memory, so std::free releases it. A name it cannot demangle,
// such as a plain C name, comes back unchanged.
std::string demangle(const std::string& name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
  return status == 0 && plain ? std::string(plain.get()) : name;
}

}  // namespace

std::string chain_text(const Chain& chain) {
  std::string out;
  for (const auto& step : chain.steps)
    out += (out.empty() ? "" : " > ") + demangle(step.function) + " " + std::to_string(step.frame);
  return out.empty() ? "(none)" : out;
}

std::vector<Figure> figures(std::string_view image, const Program& program, const StackBound& b) {
  const std::string n(image);
  // Clamped at 0 instead of wrapping when the bound exceeds the stack: a 1024-byte stack with a
  // 1100-byte worst case shows 0 headroom.
  const std::uint32_t headroom = program.stack_size >= b.worst_case() ? program.stack_size - b.worst_case() : 0;
  return {
      {"stack_main_bytes_" + n, b.thread.bytes, "bytes"},
      {"stack_handlers_bytes_" + n, b.handlers_bytes(), "bytes"},
      {"stack_exception_frames_bytes_" + n, b.exception_frame_bytes(), "bytes"},
      {"stack_worst_case_bytes_" + n, b.worst_case(), "bytes"},
      {"stack_size_bytes_" + n, program.stack_size, "bytes"},
      {"stack_headroom_bytes_" + n, headroom, "bytes"},
      {"stack_functions_" + n, b.functions, "functions"},
      {"stack_library_frames_" + n, b.disassembly_frames, "functions"},
      {"stack_indirect_calls_" + n, b.indirect_sites, "sites"},
  };
}

std::vector<std::string> details(std::string_view image, const Program& program, const StackBound& b) {
  const std::string n(image);
  // There is one line per chain with its total, then the exception frames as levels times the
  // fixed frame size.
  std::vector<std::string> out = {
      n + " main flow: " + chain_text(b.thread) + " = " + std::to_string(b.thread.bytes),
      n + " interrupt: " + chain_text(b.interrupt) + " = " + std::to_string(b.interrupt.bytes),
      n + " fault: " + chain_text(b.fault) + " = " + std::to_string(b.fault.bytes),
      n + " NMI: " + chain_text(b.nmi) + " = " + std::to_string(b.nmi.bytes),
      n + " exception frames: " + std::to_string(b.exception_levels) + " levels x " +
          std::to_string(kExceptionFrameBytes),
  };
  for (const auto& note : b.notes) out.push_back(n + " " + note);
  // The last line gives Program's counters of how far the compiler's data confirmed the
  // disassembly reader.
  out.push_back(n + " frame reader: " + std::to_string(program.frames_equal) + " of " +
                std::to_string(program.frames_compared) +
                " compiled functions read exactly as the compiler reported, none lower; " +
                std::to_string(program.calls_confirmed) + " compiler call edges found in the disassembly");
  return out;
}

}  // namespace stackbound
