/*
 * Runs objdump on an image and turns its text into instructions. disassemble collects the tool's
 * output and error text through a pipe and throws with their first 400 characters if it exits
 * non-zero. parse_objdump keeps only lines shaped as a hex address, a colon and a tab, splitting
 * each into mnemonic, operands and the comment after '@'.
 */
#include "disassembly.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "text.hpp"

#ifndef STACKBOUND_OBJDUMP
#define STACKBOUND_OBJDUMP "arm-none-eabi-objdump"
#endif

namespace stackbound {

std::string disassemble(const std::filesystem::path& elf, const std::string& objdump) {
  const std::string tool = objdump.empty() ? STACKBOUND_OBJDUMP : objdump;
  // -z: show runs of zero bytes too, so no instruction is skipped
  const std::string command = "'" + tool + "' -d -z --no-show-raw-insn '" + elf.string() + "' 2>&1";
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot run " + tool);
  std::string out;
  std::array<char, 65536> buffer;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  // Releasing first hands the FILE to this pclose alone, so Closer does not close it a second
  // time, and gives the exit status.
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error(tool + " failed on " + elf.string() + ":\n" + out.substr(0, 400));
  return out;
}

std::vector<Instruction> parse_objdump(std::string_view text) {
  std::vector<Instruction> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    // " 8002008:\tmov\tip, r0\t@ comment"
    const auto colon = line.find(':');
    // Symbol headers such as "08000130 <f>:" end at the colon, so they fail the tab test and are
    // skipped.
    if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != '\t') continue;
    const std::string_view head = trim(line.substr(0, colon));
    // Only lowercase hex digits may come before the colon.
    if (head.empty() || head.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    const auto address = parse_hex(head);
    if (!address) continue;
    std::string_view rest = line.substr(colon + 2);
    std::string_view note;
    if (const auto comment = rest.find('@'); comment != std::string_view::npos) {
      note = trim(rest.substr(comment + 1));
      rest = rest.substr(0, comment);
    }
    const auto tab = rest.find('\t');
    const std::string_view mnemonic = trim(rest.substr(0, tab));
    const std::string_view operands = tab == std::string_view::npos ? std::string_view{} : trim(rest.substr(tab + 1));
    // Data directives in the code have no mnemonic of their own and are dropped.
    if (mnemonic.empty() || mnemonic.front() == '.') continue;  // .word, .short: data in the code
    out.push_back({*address, std::string(mnemonic), std::string(operands), std::string(note)});
  }
  return out;
}

// Mnemonic without the .n/.w width suffix.
std::string_view base_mnemonic(std::string_view m) {
  // "ldmia.w" gives "ldmia" and "push.n" gives "push".
  if (m.ends_with(".n") || m.ends_with(".w")) m.remove_suffix(2);
  return m;
}

std::string describe(const Instruction& insn) {
  std::ostringstream s;
  s << "0x" << std::hex << insn.address << std::dec << ": " << insn.mnemonic << ' ' << insn.operands;
  return s.str();
}

}  // namespace stackbound
