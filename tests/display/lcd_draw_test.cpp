// Scan modes, windows and fills.
#include <gtest/gtest.h>

#include "bsp_ili9341_lcd.h"
#include "display_rig.hpp"

using namespace display_test;

namespace {

// One expected outcome of ILI9341_GramScan: the identity it runs with, the mode, the geometry it
// should leave, and the parameters 0x36 should carry (none for an unknown controller).
struct ScanCase {
  uint16_t id;
  uint8_t mode;
  uint16_t width, height;
  std::vector<uint16_t> madctl;
};
// The mode is widened to int so gtest prints a number rather than a character.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << std::hex << c.id << std::dec << " mode " << int(c.mode); }

// Builds 24 cases, one per mode 0..7 and identity. Even modes are portrait 240x320, odd ones
// landscape, so mode 3 gives width 320 and height 240.
std::vector<ScanCase> scan_cases() {
  // memory-access-control values per mode, ILI9341 (BGR) and ST7789V
  const uint16_t ili[] = {0x08, 0x28, 0x48, 0x68, 0x88, 0xA8, 0xC8, 0xE8};
  const uint16_t st[] = {0x00, 0x20, 0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0};
  std::vector<ScanCase> out;
  for (uint8_t mode = 0; mode < 8; ++mode) {
    const bool portrait = mode % 2 == 0;
    const uint16_t w = portrait ? 240 : 320, h = portrait ? 320 : 240;
    out.push_back({LCDID_ILI9341, mode, w, h, {ili[mode]}});
    out.push_back({LCDID_ST7789V, mode, w, h, {st[mode]}});
    out.push_back({LCDID_UNKNOWN, mode, w, h, {}});  // 0x36 goes out bare
  }
  return out;
}

class LcdGramScan : public testing::TestWithParam<ScanCase> {};

// lcdid is overwritten after bring_up, so the scan follows the case's identity rather than the one
// identification found. bring_up already forgot its traffic, so only the scan's four commands are
// compared.
TEST_P(LcdGramScan, SetsTheGeometryAndOpensTheWholeScreen) {
  const ScanCase& c = GetParam();
  Rig board;
  board.bring_up();
  lcdid = c.id;

  ILI9341_GramScan(c.mode);

  EXPECT_EQ(LCD_SCAN_MODE, c.mode);
  EXPECT_EQ(LCD_X_LENGTH, c.width);
  EXPECT_EQ(LCD_Y_LENGTH, c.height);
  // The window ends on the last pixel. For width 320, xe is 319 = 0x13F, sent as 0x01 then 0x3F.
  const uint16_t xe = c.width - 1, ye = c.height - 1;
  const std::vector<Command> expected = {
      {0x36, c.madctl},
      {0x2A, {0x00, 0x00, static_cast<uint16_t>(xe >> 8), static_cast<uint16_t>(xe & 0xFF)}},
      {0x2B, {0x00, 0x00, static_cast<uint16_t>(ye >> 8), static_cast<uint16_t>(ye & 0xFF)}},
      {0x2C, {}},
  };
  EXPECT_EQ(board.panel.commands, expected);
}

// Names read like Ili9341Mode6 or UnknownMode3.
INSTANTIATE_TEST_SUITE_P(Modes, LcdGramScan, testing::ValuesIn(scan_cases()), [](const auto& info) {
  const char* who = info.param.id == LCDID_ILI9341 ? "Ili9341" : info.param.id == LCDID_ST7789V ? "St7789v" : "Unknown";
  return std::string(who) + "Mode" + std::to_string(info.param.mode);
});

// Mode 1 sets a known landscape geometry whose commands are then dropped, so any change made by
// the bad modes would show.
TEST(LcdGramScanOutOfRange, ChangesNothingAndSendsNothing) {
  Rig board;
  board.bring_up();
  lcdid = LCDID_ILI9341;
  ILI9341_GramScan(1);
  board.panel.commands.clear();

  // 8 and 9 are just past the last mode, and 255 is the top of uint8_t.
  for (uint8_t mode : {8, 9, 255}) ILI9341_GramScan(mode);

  EXPECT_EQ(LCD_SCAN_MODE, 1);
  EXPECT_EQ(LCD_X_LENGTH, 320);
  EXPECT_EQ(LCD_Y_LENGTH, 240);
  EXPECT_TRUE(board.panel.commands.empty());
}

// The end is start + size - 1. (80, 160) gives columns 0x50..0xEF, and (0, 16) rows 0..15. The
// second call gives 0x123 + 0x100 - 1 = 0x222 and 0x1FF + 2 - 1 = 0x200, so both bytes carry bits.
TEST(LcdOpenWindow, SendsStartAndEndHighByteFirst) {
  Rig board;
  board.bring_up();
  ILI9341_OpenWindow(80, 0, 160, 16);
  ILI9341_OpenWindow(0x123, 0x1FF, 0x100, 2);

  const std::vector<Command> expected = {
      {0x2A, {0x00, 0x50, 0x00, 0xEF}},
      {0x2B, {0x00, 0x00, 0x00, 0x0F}},
      {0x2A, {0x01, 0x23, 0x02, 0x22}},
      {0x2B, {0x01, 0xFF, 0x02, 0x00}},
  };
  EXPECT_EQ(board.panel.commands, expected);
}

class LcdFill : public testing::Test {
 protected:
  // The snapshot is taken after bring_up so the check compares against the model's power-on noise
  // rather than zero.
  void SetUp() override {
    board.bring_up();  // an ILI9341, scan mode 6
    for (int y = 0; y < 320; ++y)
      for (int x = 0; x < 240; ++x) before[y][x] = board.panel.pixel(x, y);
  }
  // rows [first, last] painted black across [0, width), every other pixel as it was
  void expect_painted_rows(int first, int last, int width) {
    int wrong = 0;
    for (int y = 0; y < 320; ++y)
      for (int x = 0; x < 240; ++x) {
        const bool inside = y >= first && y <= last && x < width;
        wrong += board.panel.pixel(x, y) != (inside ? BLACK : before[y][x]);
      }
    EXPECT_EQ(wrong, 0);
  }
  Rig board;
  std::uint16_t before[320][240]{};  // the panel's memory holds noise from power-on
};

// 240 x 320 = 76800 data stores follow the single 0x2C.
TEST_F(LcdFill, ClearOfTheWholeScreenIsOneStorePerPixel) {
  ILI9341_Clear(0, 0, LCD_X_LENGTH, LCD_Y_LENGTH);

  ASSERT_EQ(board.panel.codes(), (std::vector<uint16_t>{0x2A, 0x2B, 0x2C}));
  EXPECT_EQ(board.panel.commands[2].data, std::vector<uint16_t>(76800, BLACK));
  expect_painted_rows(0, 319, 240);  // every one of the 76800 stores landed on the screen
}

TEST_F(LcdFill, ClearLineCoversOneFontRowOverTheFullWidth) {
  // LINE(3) is 3 x 16, the top of the fourth 16-pixel font row.
  ASSERT_EQ(LINE(3), 48);
  LCD_ClearLine(LINE(3));

  EXPECT_EQ(board.panel.cells(), (std::vector<Cell>{{0, 48, 240, 16}}));
  EXPECT_EQ(board.panel.pixel_count(), 240u * 16);
  expect_painted_rows(48, 63, 240);
}

// In mode 1 the width is 320, so one line is 320 x 16 = 5120 pixels. Clearing first leaves cells()
// only the line's window.
TEST_F(LcdFill, ClearLineFollowsTheLandscapeWidth) {
  ILI9341_GramScan(1);
  board.panel.commands.clear();
  LCD_ClearLine(LINE(0));
  EXPECT_EQ(board.panel.cells(), (std::vector<Cell>{{0, 0, 320, 16}}));
  EXPECT_EQ(board.panel.pixel_count(), 320u * 16);
}

// A zero width still opens the window and sends 0x2C, just with no stores after it.
TEST_F(LcdFill, ZeroPixelsSendOnlyTheMemoryWrite) {
  ILI9341_Clear(10, 20, 0, 16);
  ASSERT_EQ(board.panel.codes(), (std::vector<uint16_t>{0x2A, 0x2B, 0x2C}));
  EXPECT_TRUE(board.panel.commands[2].data.empty());
}

}  // namespace
