// The virtual board's SPI NOR write instructions, played at the chip's pins without a
// CPU: write-enable latch, erase and program with their busy times, page wrap, and
// everything a busy chip ignores.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "board.hpp"
#include "models/nor_flash.hpp"
#include "stm32f103ze.hpp"

namespace {

using vboard::Board;
using vboard::kTickHz;
using vboard::Tick;
using Bytes = std::vector<std::uint8_t>;

// Ticks in the model's 45 ms sector erase.
constexpr Tick kEraseTicks = kTickHz * 45 / 1000;             // 45 ms
// 30 us + 255 × 2.5 us = 667.5 us, written as 6675 / 10,000,000 s so that the integer division
// comes last.
constexpr Tick kFullPageTicks = kTickHz * 6675 / 10'000'000;  // 30 us + 255 x 2.5 us

vboard::Options quiet(vboard::Options o = {}) {
  // Console output is discarded so that test runs print nothing.
  o.console = "/dev/null";
  return o;
}

class NorModel : public testing::Test {
 protected:
  // Chip select is driven high first, so the chip starts deselected.
  explicit NorModel(vboard::Options o = quiet()) : board(o), nor(board.parts().nor) { chipSelect(false); }

  void chipSelect(bool low) {
    // The third argument is the pin level, so selecting drives the pin low.
    board.pins().set_config(vboard::NorFlash::kChipSelect, vboard::PinMode::OutputPushPull, !low);
  }
  // One instruction: chip select low, the bytes, chip select high; what came back.
  Bytes transfer(const Bytes& out) {
    chipSelect(true);
    Bytes in;
    // Bytes go straight to the model's exchange, with no CPU or SPI registers in between.
    for (std::uint8_t b : out) in.push_back(nor.exchange(b));
    chipSelect(false);
    return in;
  }
  // Byte 0 answers the instruction itself, and byte 1 carries the status.
  std::uint8_t status() { return transfer({0x05, 0xFF})[1]; }
  void writeEnable() { transfer({0x06}); }
  void program(std::uint32_t address, const Bytes& data) {
    Bytes out{0x02, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
              static_cast<std::uint8_t>(address)};
    out.insert(out.end(), data.begin(), data.end());
    transfer(out);
  }
  void erase(std::uint32_t address) {
    transfer({0x20, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
              static_cast<std::uint8_t>(address)});
  }
  std::uint8_t at(std::uint32_t address) const { return nor.contents()[address]; }
  void after(Tick ticks) { board.advance_to(board.now() + ticks); }

  Board board;
  vboard::NorFlash& nor;
};

TEST_F(NorModel, EraseNeedsWriteEnableClearsTheWholeSectorAndIsBusyFor45ms) {
  nor.contents()[0x010000] = 0x00;
  nor.contents()[0x011FFF] = 0x12;
  nor.contents()[0x012000] = 0x34;
  // The sector of 0x011234 is 0x011000 to 0x011FFF; without write enable, nothing in it changes.
  erase(0x011234);
  EXPECT_EQ(at(0x011FFF), 0x12) << "no write enable: ignored";
  EXPECT_EQ(status(), 0x00);

  writeEnable();
  EXPECT_EQ(status(), 0x02);  // WEL
  erase(0x011234);
  EXPECT_EQ(at(0x011FFF), 0xFF);
  EXPECT_EQ(at(0x010000), 0x00);
  EXPECT_EQ(at(0x012000), 0x34);
  // 0x03 is WIP 0x01 plus WEL 0x02, and the latch stays set until the erase ends.
  EXPECT_EQ(status(), 0x03);  // WIP, WEL until the erase ends
  // One tick before 45 ms the chip is still busy, and at 45 ms it is done.
  after(kEraseTicks - 1);
  EXPECT_EQ(status(), 0x03);
  after(1);
  EXPECT_EQ(status(), 0x00);  // done, latch cleared
}

TEST_F(NorModel, StatusRepeatsForAsLongAsItIsClocked) {
  writeEnable();
  // Each byte clocked after the instruction repeats the status.
  EXPECT_EQ(transfer({0x05, 0xFF, 0xFF, 0xFF}), (Bytes{0xFF, 0x02, 0x02, 0x02}));
}

TEST_F(NorModel, PageProgramAndsBitsWrapsWithinThePageAndIsBusyByLength) {
  nor.contents()[0x0200F0] = 0xF0;
  writeEnable();
  Bytes data(32);
  for (unsigned i = 0; i < 32; ++i) data[i] = static_cast<std::uint8_t>(0x3C + i);
  program(0x0200F0, data);
  // Programming only ANDs bits, so 0xF0 & 0x3C = 0x30.
  EXPECT_EQ(at(0x0200F0), 0xF0 & 0x3C);
  EXPECT_EQ(at(0x0200FF), 0x3C + 15);
  // Of the 32 bytes, 16 fill 0xF0 to 0xFF and the rest wrap to 0x020000 to 0x02000F.
  EXPECT_EQ(at(0x020000), 0x3C + 16) << "the 17th byte wraps to the start of the page";
  EXPECT_EQ(at(0x02000F), 0x3C + 31);
  EXPECT_EQ(at(0x020100), 0xFF) << "nothing reaches the next page";
  // 30 us for the first byte, 2.5 us for each of the other 31
  const Tick busy = kTickHz * 30 / 1'000'000 + 31 * (kTickHz * 25 / 10'000'000);
  // The busy time is 30 us + 31 × 2.5 us = 107.5 us; one tick earlier the chip still reports WIP.
  after(busy - 1);
  EXPECT_EQ(status() & 0x01, 0x01);
  after(1);
  EXPECT_EQ(status(), 0x00);
}

TEST_F(NorModel, FullPageProgramTakesAbout0_67ms) {
  writeEnable();
  program(0x030000, Bytes(256, 0x00));
  after(kFullPageTicks - 1);
  EXPECT_EQ(status() & 0x01, 0x01);
  after(1);
  EXPECT_EQ(status() & 0x01, 0x00);
}

TEST_F(NorModel, WriteDisableDropsTheLatch) {
  writeEnable();
  transfer({0x04});
  program(0x040000, {0x00});
  EXPECT_EQ(at(0x040000), 0xFF);
  EXPECT_EQ(status(), 0x00);
}

TEST_F(NorModel, ABusyChipIgnoresEverythingButReadStatus) {
  nor.contents()[0x050000] = 0x5A;
  writeEnable();
  erase(0x060000);
  // While busy, every byte of a read answers 0xFF.
  EXPECT_EQ(transfer({0x03, 0x05, 0x00, 0x00, 0xFF}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF})) << "read";
  EXPECT_EQ(transfer({0x9F, 0xFF, 0xFF, 0xFF}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << "JEDEC ID";
  // This write enable and program, both sent during the erase, must leave no trace.
  writeEnable();
  program(0x050000, {0x00});
  after(kEraseTicks);
  EXPECT_EQ(status(), 0x00) << "the write enable sent while busy was ignored";
  EXPECT_EQ(at(0x050000), 0x5A);
  // Once the erase is over, the fifth byte returns the untouched 0x5A.
  EXPECT_EQ(transfer({0x03, 0x05, 0x00, 0x00, 0xFF}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x5A}));
}

TEST_F(NorModel, AnEraseCutShortBeforeItsAddressIsCompleteDoesNothing) {
  writeEnable();
  // Only two of the three address bytes are sent before chip select rises.
  transfer({0x20, 0x07, 0x00});
  nor.contents()[0x070000] = 0x00;
  // Status 0x02 means the latch is still set and the chip is not busy, so the cut-short erase did
  // nothing.
  EXPECT_EQ(status(), 0x02);  // not busy, still enabled
  EXPECT_EQ(at(0x070000), 0x00);
}

class NorModelOtherId : public NorModel {
 protected:
  static vboard::Options withId() {
    vboard::Options o = quiet();
    // The flash-id option replaces the model's default JEDEC ID.
    o.extra["flash-id"] = "0xC84017";
    return o;
  }
  NorModelOtherId() : NorModel(withId()) {}
};

TEST_F(NorModelOtherId, AnswersTheJedecIdGivenOnTheCommandLine) {
  EXPECT_EQ(transfer({0x9F, 0xFF, 0xFF, 0xFF}), (Bytes{0xFF, 0xC8, 0x40, 0x17}));
}

TEST(NorModelOptions, AJedecIdThatIsNotThreeHexBytesIsRefused) {
  // Seven digits, a non-hex letter, an empty string and a value beyond three bytes.
  for (const char* bad : {"EF40170", "G1", "", "0x1000000"}) {
    vboard::Options o = quiet();
    o.extra["flash-id"] = bad;
    // Each bad value must be refused when the Board is built.
    EXPECT_THROW(Board{o}, std::invalid_argument) << bad;
  }
}

}  // namespace
