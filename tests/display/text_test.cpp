// Text rendering: ASCII cells from the font tables, double-byte cells from the flash,
// and the layout rules of the string renderer.
#include <gtest/gtest.h>

#include "bsp_ili9341_lcd.h"
#include "display_rig.hpp"

using namespace display_test;

namespace {

// From 0x183000 + ((0xB5 − 0xA1) × 94 + (0xB1 − 0xA1)) × 32 = 0x183000 + 1896 × 32.
constexpr uint32_t kGlyphB5B1 = 0x191D00;  // record of code 0xB5B1

class LcdText : public testing::Test {
 protected:
  void SetUp() override { board.bring_up(); }  // an ILI9341, scan mode 6
  std::vector<Cell> draw(uint16_t line, const std::string& text) {
    ILI9341_DispStringLine_EN_CH(line, text.c_str());
    return board.panel.cells();
  }
  Rig board;
};

TEST_F(LcdText, AsciiCharacterPaintsItsGlyphBitsWhiteOnBlack) {
  ILI9341_DispChar_EN(16, 32, 'g');

  // One 8 × 16 window means 128 pixels.
  ASSERT_EQ(board.panel.cells(), (std::vector<Cell>{{16, 32, 8, 16}}));
  EXPECT_EQ(board.panel.pixel_count(), 128u);
  // The table starts at the space character, with 16 row bytes per character. In each row byte the
  // most significant bit is the leftmost column.
  const uint8_t* glyph = &ASCII8x16_Table[('g' - 0x20) * 16];
  int ink = 0;
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 8; ++col) {
      const bool set = glyph[row] & (0x80 >> col);
      ink += set;
      EXPECT_EQ(board.panel.pixel(16 + col, 32 + row), set ? WHITE : BLACK) << "row " << row << " col " << col;
    }
  EXPECT_GT(ink, 0) << "the table's 'g' has ink, so bit order is exercised";
}

TEST_F(LcdText, CodesOutsideTheTableDrawABlankCell) {
  // Codes below 0x20 and 0x7F still set the column, page and memory-write window, and fill it with
  // 128 black pixels.
  for (char c : {'\x01', '\x1F', '\x7F'}) {
    board.panel.clear();
    ILI9341_DispChar_EN(0, 0, c);
    ASSERT_EQ(board.panel.codes(), (std::vector<uint16_t>{0x2A, 0x2B, 0x2C})) << int(c);
    EXPECT_EQ(board.panel.commands[2].data, std::vector<uint16_t>(128, BLACK)) << int(c);
  }
}

TEST_F(LcdText, DoubleByteCharacterPaintsTheRecordFromFlash) {
  std::vector<uint8_t> record(32);
  // Each row is two bytes with the first byte on the left, so the bits of record[2r] come before
  // those of record[2r+1].
  for (int i = 0; i < 32; ++i) record[i] = static_cast<uint8_t>(i * 37 + 5);
  board.flash.program(kGlyphB5B1, record);

  ILI9341_DispChar_CH(100, 200, 0xB5B1);

  // Exactly one flash read is made, at the record's address.
  EXPECT_EQ(board.flash.reads(), std::vector<uint32_t>{kGlyphB5B1});
  ASSERT_EQ(board.panel.cells(), (std::vector<Cell>{{100, 200, 16, 16}}));
  EXPECT_EQ(board.panel.pixel_count(), 256u);
  for (int row = 0; row < 16; ++row) {
    const unsigned bits = record[2 * row] << 8 | record[2 * row + 1];
    for (int col = 0; col < 16; ++col)
      EXPECT_EQ(board.panel.pixel(100 + col, 200 + row), (bits & (0x8000u >> col)) ? WHITE : BLACK)
          << "row " << row << " col " << col;
  }
}

TEST_F(LcdText, ErasedRecordIsASolidBlock) {
  ILI9341_DispChar_CH(0, 0, 0xB5B1);
  // An unprogrammed record reads back with every bit set, so all 256 pixels are white.
  EXPECT_EQ(board.panel.commands.back().data, std::vector<uint16_t>(256, WHITE));
}

struct LayoutCase {
  const char* name;
  uint16_t line;
  std::string text;
  std::vector<Cell> cells;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Gives count adjacent 8 × 16 cells starting at x, on row y.
std::vector<Cell> ascii_run(int count, int y, int x = 0) {
  std::vector<Cell> out;
  for (int i = 0; i < count; ++i) out.push_back({x + 8 * i, y, 8, 16});
  return out;
}
std::vector<Cell> operator+(std::vector<Cell> a, const std::vector<Cell>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The screen is 240 × 320 and line is a pixel row. Any row past 304 (320 − 16) restarts at row 0,
// and a wrap past the bottom does the same. A byte of 0x7F or above leads a 16-wide pair, even
// with the trail 0x41. A lead byte with no trail byte is dropped. A control byte still takes a
// blank 8-wide cell.
const LayoutCase kLayout[] = {
    {"Empty", 0, "", {}},
    // 30 cells fit; the 30th sits at x 232 (232 + 8 == 240) and the 31st wraps
    {"ThirtyFirstCharWraps", 32, std::string(31, 'A'), ascii_run(30, 32) + ascii_run(1, 48)},
    // 232 + 16 > 240: the double-byte cell goes to the next line
    {"DoubleByteAt232Wraps", 0, std::string(29, 'A') + "\xB5\xB1",
     ascii_run(29, 0) + std::vector<Cell>{{0, 16, 16, 16}}},
    {"DoubleByteAt224Fits", 0, std::string(28, 'A') + "\xB5\xB1",
     ascii_run(28, 0) + std::vector<Cell>{{224, 0, 16, 16}}},
    {"Row304Fits", 304, "A\xB5\xB1", {{0, 304, 8, 16}, {8, 304, 16, 16}}},
    {"Row305StartsAtTheTop", 305, "A", {{0, 0, 8, 16}}},
    {"DoubleByteRow305StartsAtTheTop", 305, "\xB5\xB1", {{0, 0, 16, 16}}},
    {"Row400StartsAtTheTop", 400, "AB", ascii_run(2, 0)},
    {"WrapPastTheBottomGoesToTheTop", 304, std::string(31, 'A'), ascii_run(30, 304) + ascii_run(1, 0)},
    {"MixedAdvance",
     16,
     "A\xB5\xB1"
     "B\x7F\x41"
     "C",
     {{0, 16, 8, 16}, {8, 16, 16, 16}, {24, 16, 8, 16}, {32, 16, 16, 16}, {48, 16, 8, 16}}},
    {"LoneLeadByteAtTheEndIsDropped", 0, "AB\xB5", ascii_run(2, 0)},
    {"ControlByteTakesABlankCell", 0,
     "\x01"
     "A",
     ascii_run(2, 0)},
};

class LcdTextLayout : public LcdText, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LcdTextLayout, PlacesEveryCell) {
  EXPECT_EQ(draw(GetParam().line, GetParam().text), GetParam().cells);
  // Every drawn cell must lie fully on the 240 × 320 screen.
  for (const Cell& c : board.panel.cells())  // no pixel falls off the screen
    EXPECT_TRUE(c.x + c.w <= LCD_X_LENGTH && c.y + c.h <= LCD_Y_LENGTH) << c;
}

INSTANTIATE_TEST_SUITE_P(Rules, LcdTextLayout, testing::ValuesIn(kLayout),
                         [](const auto& info) { return std::string(info.param.name); });

// The 29 A's end at x 232, and the pair then wraps. The untouched columns 232 to 239 must keep
// their pixels and not be blanked.
TEST_F(LcdText, WrapLeavesTheRestOfTheOldLineAlone) {
  std::uint16_t before[16][8];
  for (int y = 0; y < 16; ++y)
    for (int x = 232; x < 240; ++x) before[y][x - 232] = board.panel.pixel(x, y);
  draw(0, std::string(29, 'A') + "\xB5\xB1");
  for (int y = 0; y < 16; ++y)
    for (int x = 232; x < 240; ++x) EXPECT_EQ(board.panel.pixel(x, y), before[y][x - 232]) << x << "," << y;
}

TEST_F(LcdText, PairsCombineLeadByteHigh) {
  draw(0,
       "\xB5\xB1"
       "\x7F\x00");  // the string ends at the NUL, so 0x7F is a lone lead byte
  draw(0, "\x7F\x41");
  // The same formula applies even below 0xA1: 0x183000 + (−34 × 94 − 96) × 32 = 0x183000 − 105344
  // = 0x169480.
  const uint32_t kGlyph7F41 = 0x183000 + ((0x7F - 0xA1) * 94 + (0x41 - 0xA1)) * 32;
  EXPECT_EQ(board.flash.reads(), (std::vector<uint32_t>{kGlyphB5B1, kGlyph7F41}));
}

TEST_F(LcdText, FailedFlashReadDrawsABlankGlyph) {
  // On a dead bus every exchange times out and yields 0. The glyph is therefore all black, and an
  // error is printed.
  Rig dead(with_panel("ili9341", {{"spi", "dead"}}));
  dead.bring_up();
  testing::internal::CaptureStdout();
  ILI9341_DispChar_CH(0, 0, 0xB5B1);
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(dead.panel.commands.back().data, std::vector<uint16_t>(256, BLACK));
  EXPECT_NE(console.find("<<-FLASH-ERROR->>"), std::string::npos);
}

}  // namespace
