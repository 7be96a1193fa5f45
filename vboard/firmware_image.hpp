// An ARM image as the board runs it: checked against the board's memory map and laid
// out in the flash's bytes. What the image puts where must be flash (its load
// addresses) and flash or SRAM (where it runs), and its entry point must be in flash;
// anything else is refused before the run, with the file and the fault named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf32.hpp"

namespace vboard {

struct FirmwareImage {
  std::vector<std::uint8_t> flash;  // the whole 512 KiB, erased where the image puts nothing
  std::uint32_t entry = 0;
  std::vector<elf32::Symbol> functions;  // sorted by address, for reports
};

// Throws std::runtime_error.
FirmwareImage load_firmware_image(const std::string& path);
FirmwareImage load_firmware_image(const elf32::File& elf, const std::string& path);

}  // namespace vboard
