// Flash and RAM taken by a linked firmware image, from its ELF sections and symbols.
#pragma once

#include <cstdint>
#include <filesystem>

namespace bench {

struct ImageSizes {
  // flash: everything programmed, split by kind
  std::uint32_t flash = 0;
  std::uint32_t vectors = 0;         // .isr_vector
  std::uint32_t code = 0;            // .text
  std::uint32_t font_tables = 0;     // the ASCII glyph tables (…_Table objects)
  std::uint32_t glyph_image = 0;     // the GBK glyph image the GlyphLoader carries
  std::uint32_t initial_values = 0;  // the image of .data, copied to RAM at start
  std::uint32_t constants() const { return flash - vectors - code - font_tables - glyph_image - initial_values; }

  // RAM: globals, then the stack
  std::uint32_t ram = 0;
  std::uint32_t globals = 0;  // .data and .bss
  std::uint32_t stack = 0;    // .stack
};

ImageSizes measure_sizes(const std::filesystem::path& elf);

}  // namespace bench
