/*
 * Turns each FontSource into a packed 1-bit glyph table through FreeType, and can draw one glyph
 * of such a table back as text. rasterise_ascii opens the library and the face under unique_ptr
 * deleters, so every throw from fail() still releases them, then selects the size. It renders each
 * character from kFirstChar to kLastChar as hinted monochrome and ORs its ink into a zeroed table,
 * with the advance centred in the cell and the bitmap placed against font.baseline. standard_fonts
 * lists the three cell formats, and ascii_art reads the same layout back row by row.
 */
#include "ascii_raster.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fontgen {
namespace {

// The deleters let Library and Face release FreeType objects on every exit, including exceptions.
struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

// Every error names the font file, so a failed build shows which of the fonts broke.
[[noreturn]] void fail(const FontSource& font, const std::string& what) {
  throw std::runtime_error(font.path.string() + ": " + what);
}

std::string char_label(char c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X '%c'", static_cast<unsigned>(c), c);
  return buf;
}

// A scalable face (pixel_size > 0) gets the asked ppem; with 0 the face must be a bitmap font with
// exactly one strike, used at its own size, as the misc-fixed PCF entries are.
void select_size(const FontSource& font, FT_Face face) {
  if (font.pixel_size > 0) {
    if (!FT_IS_SCALABLE(face)) fail(font, "a pixel size was asked of a bitmap-only face");
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(font.pixel_size)) != 0) fail(font, "cannot set pixel size");
    return;
  }
  if (face->num_fixed_sizes != 1) fail(font, "expected a bitmap face with exactly one strike");
  if (FT_Select_Size(face, 0) != 0) fail(font, "cannot select the bitmap strike");
}

}  // namespace

std::vector<std::uint8_t> rasterise_ascii(const FontSource& font) {
  // row_bytes is width / 8, so a width that is not a multiple of 8 would cut pixels off every row.
  if (font.width <= 0 || font.width % 8 != 0 || font.height <= 0)
    fail(font, "cell width must be a positive multiple of 8");

  FT_Library raw_lib = nullptr;
  if (FT_Init_FreeType(&raw_lib) != 0) throw std::runtime_error("FreeType initialisation failed");
  Library lib(raw_lib);

  FT_Face raw_face = nullptr;
  if (FT_New_Face(lib.get(), font.path.c_str(), 0, &raw_face) != 0) fail(font, "cannot open font");
  // Declared after lib, so the face is destroyed before the library when the function returns or
  // throws.
  Face face(raw_face);
  if (FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE) != 0) fail(font, "no Unicode character map");
  select_size(font, face.get());

  const int row_bytes = font.width / 8;
  const std::size_t glyph_bytes = static_cast<std::size_t>(row_bytes) * static_cast<std::size_t>(font.height);
  // Zero-filled so bits can be ORed in; e.g. 16x24: row_bytes 2, glyph_bytes 48, table 48 * 95 =
  // 4560 bytes.
  std::vector<std::uint8_t> table(glyph_bytes * kGlyphCount, 0);

  for (char c = kFirstChar; c <= kLastChar; ++c) {
    const FT_UInt index = FT_Get_Char_Index(face.get(), static_cast<FT_ULong>(c));
    // Index 0 is FreeType's missing glyph, so a font lacking any printable ASCII character is
    // refused.
    if (index == 0) fail(font, "no glyph for " + char_label(c));
    // Hinted monochrome: the panel shows 1-bit pixels, so let the hinter snap stems to them.
    if (FT_Load_Glyph(face.get(), index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
      fail(font, "cannot render " + char_label(c));
    const FT_GlyphSlotRec* slot = face.get()->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    // Only checked when the bitmap has rows; the space glyph renders none.
    if (bm.rows > 0 && bm.pixel_mode != FT_PIXEL_MODE_MONO) fail(font, "non-monochrome bitmap for " + char_label(c));

    // Advance is 26.6 fixed point; >> 6 gives whole pixels. With width 16 and advance 10, pen_x is
    // 3.
    const int advance = static_cast<int>(slot->advance.x >> 6);
    const int pen_x = (font.width - advance) / 2;
    std::uint8_t* glyph = table.data() + glyph_bytes * static_cast<std::size_t>(c - kFirstChar);

    for (unsigned r = 0; r < bm.rows; ++r) {
      const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
      for (unsigned col = 0; col < bm.width; ++col) {
        // In a mono bitmap bit 7 of each byte is the leftmost pixel and pitch is the row stride in
        // bytes.
        if ((src[col / 8] & (0x80u >> (col % 8))) == 0) continue;
        const int x = pen_x + slot->bitmap_left + static_cast<int>(col);
        // bitmap_top counts rows above the baseline; with baseline 13 and bitmap_top 10 the first
        // row lands on cell row 3.
        const int y = font.baseline - slot->bitmap_top + static_cast<int>(r);
        if (x < 0 || x >= font.width || y < 0 || y >= font.height)
          fail(font, "ink of " + char_label(c) + " falls outside the " + std::to_string(font.width) + "x" +
                         std::to_string(font.height) + " cell");
        // Sets the pixel in the table's own layout: row-major, bit 7 leftmost.
        glyph[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
  }
  return table;
}

std::vector<FontSource> standard_fonts(const std::filesystem::path& misc_dir, const std::filesystem::path& dejavu_dir) {
  return {
      {"ASCII8x16_Table", "misc-fixed 8x13 (public domain)", misc_dir / "8x13.pcf.gz", 0, 8, 16, 13},
      {"ASCII16x24_Table", "misc-fixed 10x20 (public domain)", misc_dir / "10x20.pcf.gz", 0, 16, 24, 19},
      {"ASCII24x32_Table", "DejaVu Sans Mono Bold, 23 px, hinted monochrome (Bitstream Vera licence)",
       dejavu_dir / "DejaVuSansMono-Bold.ttf", 23, 24, 32, 25},
  };
}

std::string ascii_art(const FontSource& font, const std::vector<std::uint8_t>& table, char c) {
  const int row_bytes = font.width / 8;
  // Same offset rasterise_ascii uses; table.at throws on a table too short for the character.
  const std::size_t base = static_cast<std::size_t>(row_bytes * font.height) * static_cast<std::size_t>(c - kFirstChar);
  std::string out;
  for (int y = 0; y < font.height; ++y) {
    char num[16];
    std::snprintf(num, sizeof num, "%2d ", y);
    out += num;
    for (int x = 0; x < font.width; ++x)
      out += (table.at(base + static_cast<std::size_t>(y * row_bytes + x / 8)) & (0x80u >> (x % 8))) ? '#' : '.';
    out += '\n';
  }
  return out;
}

}  // namespace fontgen
