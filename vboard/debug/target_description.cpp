#include "debug/target_description.hpp"

#include <cstdio>

#include "board.hpp"

namespace vboard::gdb {

namespace {

std::string reg(const char* name, const char* type, const char* group = nullptr) {
  std::string s = std::string("    <reg name=\"") + name + "\" bitsize=\"32\" type=\"" + type + "\"";
  if (group) s += std::string(" group=\"") + group + "\"";
  return s + "/>\n";
}

std::string region(const char* type, std::uint32_t start, std::uint32_t length, const std::string& inside = "") {
  char head[96];
  std::snprintf(head, sizeof head, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"", type, start, length);
  if (inside.empty()) return std::string(head) + "/>\n";
  return std::string(head) + ">" + inside + "</memory>\n";
}

}  // namespace

// GDB numbers the registers in the order given: r0..pc are 0..15, xpsr 16 and the
// system registers 17..22 (Reg).
std::string target_xml() {
  std::string s =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>arm</architecture>\n"
      "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int i = 0; i <= 12; ++i) s += reg(("r" + std::to_string(i)).c_str(), "uint32", "general");
  s += reg("sp", "data_ptr", "general") + reg("lr", "uint32", "general") + reg("pc", "code_ptr", "general") +
       reg("xpsr", "uint32", "general");
  s += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
  for (const char* name : {"msp", "psp"}) s += reg(name, "data_ptr", "system");
  for (const char* name : {"primask", "basepri", "faultmask", "control"}) s += reg(name, "uint32", "system");
  return s + "  </feature>\n</target>\n";
}

// Flash (and its alias at 0, where the core boots from) is programmed only through the
// flash commands; SRAM, the peripherals, the FSMC banks and the core's system space are
// plain memory to the debugger.
std::string memory_map_xml() {
  char block[64];
  std::snprintf(block, sizeof block, "<property name=\"blocksize\">0x%x</property>", kFlashPage);
  return "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
         "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
         "<memory-map>\n" +
         region("rom", 0, Board::kFlashSize) + region("flash", Board::kFlashBase, Board::kFlashSize, block) +
         region("ram", Board::kRamBase, 0x04000000) +  // SRAM and its bit-band alias
         region("ram", 0x40000000, 0x04000000) +       // peripherals and their bit-band alias
         region("ram", 0x60000000, 0x40000000) +       // the FSMC's banks
         region("ram", 0xA0000000, 0x1000) +           // the FSMC's registers
         region("ram", 0xE0000000, 0x100000) +         // the core's private peripherals
         "</memory-map>\n";
}

}  // namespace vboard::gdb
