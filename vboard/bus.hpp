// The board's bus behind the CPU: the memory map's constants and the windows (page
// granular) whose accesses go to devices or to the bit-band aliases. Board's bus
// functions (bus.cpp) dispatch through them; the CPU glue maps each window into Unicorn.
#pragma once

#include <cstdint>
#include <vector>

#include "board.hpp"

namespace vboard {

namespace bus {
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kFlashBase = Board::kFlashBase, kFlashSize = Board::kFlashSize;
constexpr std::uint32_t kRamBase = Board::kRamBase, kRamSize = Board::kRamSize;
constexpr std::uint32_t kRamAlias = 0x22000000, kPeriphBase = 0x40000000, kPeriphAlias = 0x42000000;
constexpr std::uint32_t kAliasSize = 0x02000000;
}  // namespace bus

// A stretch of the address space (page granular) whose accesses go to devices.
struct Board::Page {
  Board* board;
  std::uint32_t base;
  std::uint32_t size;
  std::vector<Device*> devices;
  enum class Kind { Devices, RamAlias, PeriphAlias } kind = Kind::Devices;
};

}  // namespace vboard
