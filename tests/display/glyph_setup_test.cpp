// The flash is set up by the first glyph lookup of the program and by no other.
#include <gtest/gtest.h>

#include "display_board.hpp"
#include "fonts.h"

using namespace display_test;

namespace {

TEST(GlyphSetup, FirstLookupSetsUpTheFlashOnceBeforeReading) {
  Board board;
  uint8_t buffer[32];

  GetGBKCode(buffer, 0xA1A1);
  const uint32_t setups = board.flash.cr1_writes;
  EXPECT_GT(setups, 0u) << "SPI1 configured by the first lookup";
  EXPECT_EQ(board.gpioa.nibble(4), 0x3u) << "chip select made an output";
  ASSERT_GE(board.flash.wire.size(), 2u);
  EXPECT_EQ(board.flash.wire[0].kind, Wire::Deselect) << "set-up raises chip select before the read";
  EXPECT_EQ(board.flash.wire[1].kind, Wire::Select);

  board.gpioa.cr = {0x44444444, 0x44444444};
  GetGBKCode(buffer, 0xB5B1);
  EXPECT_EQ(board.flash.cr1_writes, setups) << "no second set-up";
  EXPECT_EQ(board.gpioa.nibble(4), 0x4u);
  EXPECT_EQ(board.flash.reads, (std::vector<uint32_t>{0x183000, 0x191D00}));
}

}  // namespace
