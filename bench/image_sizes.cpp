/*
 * Measures a linked firmware ELF. The flash total is the file bytes of segments loaded into the
 * flash window. Allocated sections are sorted into kinds by name, and into RAM by address. Font
 * tables and the glyph image come from symbols. The flash kinds must not add up to more than the
 * total, because constants() subtracts them from it as unsigned values.
 */
#include "image_sizes.hpp"

#include <stdexcept>
#include <string_view>

#include "elf32.hpp"

namespace bench {

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 64 * 1024;
constexpr std::uint32_t SHF_ALLOC = 2;

bool in(std::uint32_t address, std::uint32_t base, std::uint32_t size) {
  // Tested as an offset from base, so base + size is never formed; for example, 0x20010000 is
  // offset 0x10000, which lies outside the 64 KiB RAM.
  return address >= base && address - base < size;
}

}  // namespace

ImageSizes measure_sizes(const std::filesystem::path& path) {
  const elf32::File elf(path.string());
  ImageSizes out;

  // what a programmer writes: the file bytes of every segment stored in flash
  for (const auto& seg : elf.segments())
    if (in(seg.paddr, kFlashBase, kFlashSize)) out.flash += static_cast<std::uint32_t>(seg.data.size());

  for (const auto& s : elf.sections()) {
    if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
    if (s.name == ".isr_vector") out.vectors += s.size;
    if (s.name == ".text") out.code += s.size;
    if (s.name == ".data") out.initial_values += s.size;
    // Every RAM section other than .stack counts as globals.
    if (in(s.addr, kRamBase, kRamSize)) {
      out.ram += s.size;
      (s.name == ".stack" ? out.stack : out.globals) += s.size;
    }
  }

  for (const auto& sym : elf.symbols()) {
    // Only data objects placed in flash count, so a _Table object in RAM adds nothing.
    if (sym.type != elf32::STT_OBJECT || !in(sym.value, kFlashBase, kFlashSize)) continue;
    const std::string_view name = sym.name;
    if (name.ends_with("_Table")) out.font_tables += sym.size;
  }
  if (const auto glyphs = elf.symbol("GlyphImage"); glyphs && in(glyphs->value, kFlashBase, kFlashSize))
    out.glyph_image = glyphs->size;

  if (out.vectors + out.code + out.font_tables + out.glyph_image + out.initial_values > out.flash)
    throw std::runtime_error(path.string() + ": sections add up to more than the flash image");
  return out;
}

}  // namespace bench
