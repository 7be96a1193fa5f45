// The linked image as objdump disassembles it: what really runs, tail branches and the C
// library included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace stackbound {

struct Instruction {
  std::uint32_t address = 0;
  std::string mnemonic;  // as objdump prints it, e.g. "push", "sub.w", "bl", "ldmia.w"
  std::string operands;  // comment stripped, e.g. "sp, sp, #280" or "8000130 <RTC_Config>"
  std::string comment;   // objdump's note after '@', e.g. "(8002914 <f+0xd0>)" for a pc-relative address
};

// Runs objdump (the ARM one found at configure time unless `objdump` names another) on an image.
std::string disassemble(const std::filesystem::path& elf, const std::string& objdump = "");

// The instructions of `objdump -d --no-show-raw-insn` output; data (.word ...) is left out.
std::vector<Instruction> parse_objdump(std::string_view text);

// Mnemonic without the .n/.w width suffix.
std::string_view base_mnemonic(std::string_view m);

// "0x8000130: bl 8000200 <f>", for error messages.
std::string describe(const Instruction& insn);

}  // namespace stackbound
