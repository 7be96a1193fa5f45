// Rasterises the printable ASCII range of a font into the firmware's glyph table
// format: 95 glyphs (0x20..0x7E), rows top first, each row Width/8 bytes, bit 7 leftmost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fontgen {

inline constexpr char kFirstChar = 0x20;
inline constexpr char kLastChar = 0x7E;
inline constexpr int kGlyphCount = kLastChar - kFirstChar + 1;

struct FontSource {
  std::string table_name;      // C symbol of the table, e.g. "ASCII8x16_Table"
  std::string source;          // human description for the generated comment
  std::filesystem::path path;  // PCF(.gz) or TrueType file FreeType can open
  int pixel_size;              // ppem for scalable faces; 0 = the bitmap face's own strike
  int width;                   // cell width in pixels, a multiple of 8
  int height;                  // cell height in pixels
  int baseline;                // cell row just below the capitals (first descender row)
};

// Table bytes for one font. Each glyph's advance is centred in the cell width.
// Throws std::runtime_error when the font cannot be read or a glyph's ink would
// fall outside the cell (silently clipped glyphs would look broken on the panel).
std::vector<std::uint8_t> rasterise_ascii(const FontSource& font);

// The three fonts of the firmware, from the Debian font packages (directories overridable).
std::vector<FontSource> standard_fonts(const std::filesystem::path& misc_dir = "/usr/share/fonts/X11/misc",
                                       const std::filesystem::path& dejavu_dir = "/usr/share/fonts/truetype/dejavu");

// The committed C++ source defining every table with C linkage.
std::string emit_tables_source(const std::vector<FontSource>& fonts,
                               const std::vector<std::vector<std::uint8_t>>& tables);

// Text picture of one glyph ('#' ink, '.' blank), for eyeballing the placement.
std::string ascii_art(const FontSource& font, const std::vector<std::uint8_t>& table, char c);

}  // namespace fontgen
