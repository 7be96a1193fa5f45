/*
 * Turns an ELF file into a 512 KiB flash image: the type, machine and entry are checked, each
 * segment is checked against the memory map and its stored bytes copied in at its load address,
 * and the function symbols are gathered sorted by address. A failed check throws with the file
 * named.
 */
#include "firmware_image.hpp"

#include <algorithm>
#include <stdexcept>

#include "bus.hpp"

namespace vboard {

namespace {

using bus::kFlashBase, bus::kFlashSize, bus::kRamBase, bus::kRamSize;

// [address, address + size) inside [base, base + length).
bool within(std::uint64_t address, std::uint64_t size, std::uint32_t base, std::uint32_t length) {
  // The end is summed in 64 bits, so a segment near the top of the address space cannot wrap round
  // and pass.
  return address >= base && address + size <= std::uint64_t{base} + length;
}

// Flash answers at 0x08000000 and, through the boot alias, at 0.
bool in_flash(std::uint64_t address, std::uint64_t size) {
  return within(address, size, kFlashBase, kFlashSize) || within(address, size, 0, kFlashSize);
}

void check_segment(const elf32::Segment& seg, const std::string& path) {
  const std::string which = "segment at " + hex(seg.vaddr) + " (" + std::to_string(seg.memsz) + " bytes)";
  if (!seg.data.empty() && !in_flash(seg.paddr, seg.data.size()))
    throw std::runtime_error(path + ": " + which + " is stored at " + hex(seg.paddr) + ", outside the 512 KiB flash");
  if (!in_flash(seg.vaddr, seg.memsz) && !within(seg.vaddr, seg.memsz, kRamBase, kRamSize))
    throw std::runtime_error(path + ": " + which + " lies outside the flash and the 64 KiB SRAM");
}

}  // namespace

FirmwareImage load_firmware_image(const std::string& path) { return load_firmware_image(elf32::File(path), path); }

FirmwareImage load_firmware_image(const elf32::File& elf, const std::string& path) {
  if (elf.type() != elf32::ET_EXEC || elf.machine() != elf32::EM_ARM)
    throw std::runtime_error(path + ": not an ARM executable image");
  // The entry's low bit is the Thumb bit, so it is masked off before the two bytes at it are
  // checked.
  if (!in_flash(elf.entry() & ~1u, 2))
    throw std::runtime_error(path + ": entry point " + hex(elf.entry()) + " is outside the flash");
  FirmwareImage image{std::vector<std::uint8_t>(kFlashSize, 0xFF), elf.entry(), {}};
  for (const auto& seg : elf.segments()) {
    check_segment(seg, path);
    // Masking with the size maps a load address at 0x08000000 and one in the alias at 0 to the
    // same offset, e.g. 0x08000100 and 0x100 both go to 0x100; bytes the image does not cover stay
    // 0xFF.
    std::copy(seg.data.begin(), seg.data.end(), image.flash.begin() + (seg.paddr & (kFlashSize - 1)));
  }
  for (const auto& s : elf.symbols())
    if (s.type == elf32::STT_FUNC && s.value) image.functions.push_back(s);
  std::sort(image.functions.begin(), image.functions.end(),
            [](const auto& a, const auto& b) { return a.value < b.value; });
  return image;
}

}  // namespace vboard
