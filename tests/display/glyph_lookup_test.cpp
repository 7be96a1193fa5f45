// GBK glyph lookup: where in the flash image each code's record is read from.
#include <gtest/gtest.h>

#include "bsp_spi_flash.h"
#include "display_rig.hpp"
#include "fonts.h"

using namespace display_test;

namespace {

struct GlyphCase {
  uint16_t code;
  uint32_t address;
};
void PrintTo(const GlyphCase& c, std::ostream* os) { *os << std::hex << c.code; }

const GlyphCase kGlyphs[] = {
    {0xA1A1, 0x183000},  // first record of the grid
    {0xB5B1, 0x191D00}, {0xA1E6, 0x1838A0}, {0xA3BA, 0x184AA0}, {0xF7FE, 0x1C2E20}, {0xFEFE, 0x1C8060},  // last record
    {0x7F00, 0x168C60},  // lowest lead byte the renderer passes: below the base
    {0x8140, 0x16ABE0}, {0x0000, 0x10B820}, {0xFFFF, 0x1C8C40},
};

class GlyphLookup : public testing::TestWithParam<GlyphCase> {};

TEST_P(GlyphLookup, ReadsTheRecordOfTheCode) {
  Rig board;
  std::vector<uint8_t> record(32);
  for (int i = 0; i < 32; ++i) record[i] = static_cast<uint8_t>(GetParam().code + i * 3);
  board.flash.program(GetParam().address, record);

  SPI_FLASH_Init();  // a new board: the lazy set-up happened on the program's first
  uint8_t buffer[33];
  buffer[32] = 0xEE;
  EXPECT_EQ(GetGBKCode(buffer, GetParam().code), 0);

  EXPECT_EQ(board.flash.reads(), std::vector<uint32_t>{GetParam().address});
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 32), record);
  EXPECT_EQ(buffer[32], 0xEE);
  size_t bytes = 0;
  for (const Wire& w : board.flash.wire) bytes += w.kind == Wire::Byte;
  EXPECT_EQ(bytes, 36u) << "one transaction: instruction, address, 32 data bytes";
}

INSTANTIATE_TEST_SUITE_P(Codes, GlyphLookup, testing::ValuesIn(kGlyphs), [](const auto& info) {
  char name[8];
  std::snprintf(name, sizeof name, "x%04X", info.param.code);
  return std::string(name);
});

TEST(GlyphLookupOutsideTheGrid, LowTrailByteLandsOnAnEarlierCell) {
  Rig board;
  SPI_FLASH_Init();  // a new board: the lazy set-up happened on the program's first
  uint8_t buffer[32];
  GetGBKCode(buffer, 0xB040);
  GetGBKCode(buffer, 0xAEFC);
  const auto reads = board.flash.reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], reads[1]);
}

TEST(GlyphLookupOnADeadBus, StillReturnsZeroWithABlankRecord) {
  Rig board(with_panel("none", {{"spi", "dead"}}));
  SPI_FLASH_Init();  // a new board: the lazy set-up happened on the program's first
  uint8_t buffer[32];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  testing::internal::CaptureStdout();
  const int result = GetGBKCode(buffer, 0xB5B1);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::vector<uint8_t>(std::begin(buffer), std::end(buffer)), std::vector<uint8_t>(32, 0));
}

}  // namespace
