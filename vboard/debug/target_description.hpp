// What the debugger is told about the target: its registers (an M-profile core with
// the system registers) and its memory map (which regions are flash, for `load`).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vboard::gdb {

// The registers in the order of their protocol numbers ('g' packets, 'p n').
enum class Reg : unsigned {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  Sp,
  Lr,
  Pc,
  Xpsr,
  Msp,
  Psp,
  Primask,
  Basepri,
  Faultmask,
  Control,
};
inline constexpr unsigned kRegisterCount = 23;

// The flash as the debugger programs it: erase blocks of one page.
inline constexpr std::uint32_t kFlashPage = 0x800;  // 2 KiB pages on the high-density parts

std::string target_xml();
std::string memory_map_xml();

}  // namespace vboard::gdb
