// The ELF reader and the board's image loader on any bytes: a clear refusation
// (std::runtime_error) or an image that lies where the board has memory.
#include <stdexcept>
#include <vector>

#include "board.hpp"
#include "elf32.hpp"
#include "firmware_image.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const elf32::File elf(std::vector<std::uint8_t>(data, data + size), "fuzz.elf");
    for (const auto& s : elf.sections()) (void)elf.section_bytes(s);
    const vboard::FirmwareImage image = vboard::load_firmware_image(elf, "fuzz.elf");
    FUZZ_CHECK(image.flash.size() == vboard::Board::kFlashSize, "flash of %zu bytes", image.flash.size());
    const std::uint32_t entry = image.entry & ~1u;
    FUZZ_CHECK(entry < vboard::Board::kFlashSize || entry - vboard::Board::kFlashBase < vboard::Board::kFlashSize,
               "entry 0x%08X", image.entry);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
