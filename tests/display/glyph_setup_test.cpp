// The flash is set up by the first glyph lookup of the program and by no other.
#include <gtest/gtest.h>

#include <algorithm>

#include "display_rig.hpp"
#include "fonts.h"

using namespace display_test;

namespace {

// The stores that mark a set-up: SPI1's CR1 for the peripheral, and GPIOA's CRL, which holds the
// nibble of the chip-select pin PA4 (pins 0 to 7 live in CRL).
constexpr std::uint32_t kSpi1Cr1 = 0x40013000, kGpioaCrl = 0x40010800;

// Counts writes to exactly this address. Reads and stores to neighbouring registers do not count,
// and the log fills only while `logging` is on.
long writes_to(const std::vector<qtest::Access>& log, std::uint32_t address) {
  return std::count_if(log.begin(), log.end(), [&](const qtest::Access& a) { return a.write && a.address == address; });
}

TEST(GlyphSetup, FirstLookupSetsUpTheFlashOnceBeforeReading) {
  Rig board;
  board.rig.logging = true;
  uint8_t buffer[32];

  GetGBKCode(buffer, 0xA1A1);
  const long setups = writes_to(board.rig.log, kSpi1Cr1);
  EXPECT_GT(setups, 0) << "SPI1 configured by the first lookup";
  EXPECT_EQ(board.nibble('A', 4), 0x3u) << "chip select made an output";
  // The ASSERT stops the test before a trace shorter than two events is indexed.
  ASSERT_GE(board.flash.wire.size(), 2u);
  EXPECT_EQ(board.flash.wire[0].kind, Wire::Deselect) << "set-up raises chip select before the read";
  EXPECT_EQ(board.flash.wire[1].kind, Wire::Select);

  // The log now keeps only the second lookup's accesses, so a count of zero means it reused the
  // first set-up.
  board.rig.log.clear();
  GetGBKCode(buffer, 0xB5B1);
  EXPECT_EQ(writes_to(board.rig.log, kSpi1Cr1), 0) << "no second set-up";
  EXPECT_EQ(writes_to(board.rig.log, kGpioaCrl), 0) << "the port is not configured again";
  // The flash probe was never cleared, so this holds both lookups' READ addresses in order.
  EXPECT_EQ(board.flash.reads(), (std::vector<uint32_t>{0x183000, 0x191D00}));
}

}  // namespace
