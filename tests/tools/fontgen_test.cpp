// The committed ASCII tables: glyph placement in the cell, and that they are what the
// generator makes from the installed fonts today.
#include "ascii_raster.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

// Each size is 95 glyphs (0x20 to 0x7E) times the glyph's bytes: 8x16 gives 1 byte a row times 16
// rows times 95, which is 1520. 16x24 gives 2 times 24 times 95, which is 4560, and 24x32 gives 3
// times 32 times 95, which is 9120.
extern "C" const uint8_t ASCII8x16_Table[1520];
extern "C" const uint8_t ASCII16x24_Table[4560];
extern "C" const uint8_t ASCII24x32_Table[9120];

namespace {

// One committed table with the row bounds that the placement tests hold each glyph to; rows count
// from 0 at the top of the cell.
struct Table {
  const char* name;
  const uint8_t* bytes;
  int width;
  int height;
  int cap_top_min, cap_top_max;  // first ink row of capitals and digits
  int cap_bottom;                // last ink row of capitals, digits and lowercase without descenders
  int descender_limit;           // lowest row a descender may reach
};

constexpr Table kTables[] = {
    {"8x16", ASCII8x16_Table, 8, 16, 4, 4, 12, 15},
    {"16x24", ASCII16x24_Table, 16, 24, 5, 6, 18, 22},
    {"24x32", ASCII24x32_Table, 24, 32, 8, 8, 24, 30},
};

struct Extent {
  int top = -1, bottom = -1;  // -1: no ink
};

// Assumes the width is a multiple of 8 and c is in 0x20..0x7E. Glyphs are stored back to back, so
// 'A' (0x41) in 16x24 starts at 33 * 2 * 24 = 1584 bytes. top is set at the first row holding any
// nonzero byte, and bottom moves to every later such row.
Extent ink_rows(const Table& t, char c) {
  const int row_bytes = t.width / 8;
  const uint8_t* glyph = t.bytes + (c - 0x20) * row_bytes * t.height;
  Extent e;
  for (int y = 0; y < t.height; ++y)
    for (int b = 0; b < row_bytes; ++b)
      if (glyph[y * row_bytes + b] != 0) {
        if (e.top < 0) e.top = y;
        e.bottom = y;
      }
  return e;
}

// gtest calls this to show a parameter, so failure messages name the table rather than dumping its
// bytes.
void PrintTo(const Table& t, std::ostream* os) { *os << t.name; }

class FontGenTable : public ::testing::TestWithParam<Table> {};

TEST_P(FontGenTable, SpaceIsBlankAndEveryOtherGlyphHasInk) {
  const Table& t = GetParam();
  EXPECT_EQ(ink_rows(t, ' ').top, -1);
  // The loop stops when c reaches 0x7F, which still fits in a char, so c cannot wrap.
  for (char c = 0x21; c <= 0x7E; ++c) EXPECT_GE(ink_rows(t, c).top, 0) << "no ink in '" << c << "'";
}

TEST_P(FontGenTable, CapitalsAndDigitsShareTheBaseline) {
  const Table& t = GetParam();
  // Q's tail drops below the baseline in these fonts, so only its top is checked.
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
    const Extent e = ink_rows(t, c);
    EXPECT_GE(e.top, t.cap_top_min) << "'" << c << "'";
    EXPECT_LE(e.top, t.cap_top_max) << "'" << c << "'";
    if (c != 'Q') {
      EXPECT_EQ(e.bottom, t.cap_bottom) << "'" << c << "'";
    }
  }
  // Lowercase letters with no ascender or descender must end on the same baseline row as the
  // capitals.
  for (char c : std::string_view("acemnorsuvwxz")) EXPECT_EQ(ink_rows(t, c).bottom, t.cap_bottom) << "'" << c << "'";
}

TEST_P(FontGenTable, DescendersGoBelowTheBaselineWithinTheCell) {
  const Table& t = GetParam();
  for (char c : std::string_view("gjpqy")) {
    const Extent e = ink_rows(t, c);
    // Greater than cap_bottom + 1 means at least two rows below the baseline: in 8x16 the bottom
    // must be row 14 or 15.
    EXPECT_GT(e.bottom, t.cap_bottom + 1) << "'" << c << "'";
    EXPECT_LE(e.bottom, t.descender_limit) << "'" << c << "'";
  }
}

// Suffixes the instantiated test names with Ascii8x16, Ascii16x24 and Ascii24x32.
INSTANTIATE_TEST_SUITE_P(Committed, FontGenTable, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string("Ascii") + info.param.name; });

// An empty list counts as installed.
bool fonts_installed(const std::vector<fontgen::FontSource>& fonts) {
  for (const auto& f : fonts)
    if (!std::filesystem::exists(f.path)) return false;
  return true;
}

TEST(FontGen, RegeneratedTablesMatchTheCommittedSource) {
  const auto fonts = fontgen::standard_fonts();
  if (!fonts_installed(fonts)) GTEST_SKIP() << "font packages not installed";
  std::vector<std::vector<std::uint8_t>> tables;
  for (const auto& f : fonts) tables.push_back(fontgen::rasterise_ascii(f));

  // Binary mode keeps the bytes as they are, so the comparison with the emitted text is exact,
  // line endings included.
  std::ifstream in(std::string(SOURCE_ROOT) + "/User/font/ascii_tables.cpp", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(fontgen::emit_tables_source(fonts, tables), committed.str())
      << "fonts or FreeType changed: rebuild target ascii_tables and review the diff";
}

TEST(FontGen, RefusesFontsThatDoNotFitTheCell) {
  const auto fonts = fontgen::standard_fonts();
  if (!fonts_installed(fonts)) GTEST_SKIP() << "font packages not installed";
  // Each copy breaks one field of a standard font, and every one must make rasterise_ascii throw.
  // Indexing up to fonts[2] needs at least three standard fonts.
  fontgen::FontSource too_high = fonts[0];
  too_high.baseline = 8;  // capitals would start above row 0
  fontgen::FontSource too_small = fonts[2];
  too_small.width = 8;  // 14-px advance in an 8-px cell
  fontgen::FontSource missing = fonts[1];
  missing.path = "/nonexistent/10x20.pcf.gz";
  fontgen::FontSource odd_width = fonts[1];
  odd_width.width = 12;
  for (const auto& font : {too_high, too_small, missing, odd_width})
    EXPECT_THROW(fontgen::rasterise_ascii(font), std::runtime_error) << font.path << " " << font.width;
}

}  // namespace
