// SPI flash reader: set-up, bytes on the wire, time-outs and their console reports.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>

#include "bsp_spi_flash.h"
#include "display_rig.hpp"

using namespace display_test;

namespace {

// Converts UTF-8 text to GBK so an expected console line can be compared byte for byte with what
// the flash module prints. The output buffer is twice the input size, which is enough when a
// three-byte UTF-8 character becomes two GBK bytes. A failed open or conversion is recorded as a
// test failure, and the code still returns.
std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = utf8, out(utf8.size() * 2, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  EXPECT_NE(iconv(cd, &src, &inLeft, &dst, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // outLeft counts the unused tail of the buffer, so this keeps only the bytes iconv wrote.
  out.resize(out.size() - outLeft);
  return out;
}

// Builds the expected trace of a read: one Select, then each header byte paired with 0xFF, then
// one Dummy_Byte exchange per data byte paired with the stored byte, then one Deselect.
std::vector<Wire> read_on_the_wire(std::vector<uint8_t> header, const std::vector<uint8_t>& data) {
  std::vector<Wire> out{{Wire::Select}};
  for (uint8_t b : header) out.push_back({Wire::Byte, b, 0xFF});
  for (uint8_t b : data) out.push_back({Wire::Byte, Dummy_Byte, b});
  out.push_back({Wire::Deselect});
  return out;
}

class SpiFlash : public testing::Test {
 protected:
  // The flash record is cleared after init, so each test sees only what it does itself.
  SpiFlash() : board(with_panel("none")) {
    SPI_FLASH_Init();
    board.flash.clear();
  }
  Rig board;
};

TEST_F(SpiFlash, InitSetsUpMode3MasterAndDeselectsTheChip) {
  constexpr unsigned kOutPp50 = 0x3, kAfPp50 = 0xB;
  // Pin A4 is a plain push-pull output, which the driver toggles as chip select. Pins A5 to A7 are
  // handed to the SPI as alternate function.
  EXPECT_EQ(board.nibble('A', 4), kOutPp50);
  for (unsigned pin : {5u, 6u, 7u}) EXPECT_EQ(board.nibble('A', pin), kAfPp50) << pin;
  // Chip select is active low, so a set output bit means the chip is deselected.
  EXPECT_NE(board.odr('A') & GPIO_Pin_4, 0);
  EXPECT_FALSE(board.flash.chip().selected());

  constexpr uint16_t kCpha = 1 << 0, kCpol = 1 << 1, kMstr = 1 << 2, kBrDiv4 = 1 << 3, kSpe = 1 << 6, kSsi = 1 << 8,
                     kSsm = 1 << 9;
  // Mode 3 (CPOL and CPHA both 1), master, baud rate field 1 (the clock divided by 4), enabled,
  // and software slave management with SSI held high. Together that is 0x34F.
  EXPECT_EQ(board.reg(0x40013000), kCpha | kCpol | kMstr | kBrDiv4 | kSpe | kSsi | kSsm);
  EXPECT_EQ(board.reg(0x40013010), 7u);  // CRC polynomial, CRC itself stays off
  constexpr std::uintptr_t kApb2Enr = 0x40021018;
  // Only these two APB2 clocks may be on, nothing else.
  EXPECT_EQ(board.reg(kApb2Enr), RCC_APB2Periph_SPI1 | RCC_APB2Periph_GPIOA);
}

// header holds the four bytes expected before the data: command 0x03, then the address high byte
// first.
struct ReadCase {
  const char* name;
  uint32_t address;
  uint16_t count;
  std::vector<uint8_t> header;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// A zero count still sends the command and the address. For 0x12345678 the top byte is dropped, so
// 0x34 0x56 0x78 go out.
const ReadCase kReads[] = {
    {"GlyphBase", 0x183000, 4, {0x03, 0x18, 0x30, 0x00}},
    {"NothingToRead", 0x183000, 0, {0x03, 0x18, 0x30, 0x00}},
    {"OnlyLow24AddressBits", 0x12345678, 3, {0x03, 0x34, 0x56, 0x78}},
    {"GlyphRecord", 0x191D00, 32, {0x03, 0x19, 0x1D, 0x00}},
};

class SpiFlashRead : public SpiFlash, public testing::WithParamInterface<ReadCase> {};

TEST_P(SpiFlashRead, SendsReadAddressAndDummiesInOneSelection) {
  const ReadCase& c = GetParam();
  std::vector<uint8_t> stored(c.count);
  // The stored bytes are varied so that a shifted or repeated byte would show up.
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(0xC3 ^ (i * 11));
  // The data is programmed at the address the chip actually sees, the low 24 bits.
  board.flash.program(c.address & 0xFFFFFF, stored);

  // The guard byte proves the driver writes exactly count bytes and no more.
  std::vector<uint8_t> buffer(c.count + 1, 0xEE);  // one guard byte
  SPI_FLASH_BufferRead(buffer.data(), c.address, c.count);

  EXPECT_EQ(board.flash.wire, read_on_the_wire(c.header, stored));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end() - 1), stored);
  EXPECT_EQ(buffer.back(), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Wire, SpiFlashRead, testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

// 65535 is the largest count a uint16_t allows.
TEST_F(SpiFlash, LongestReadStaysSelected) {
  std::vector<uint8_t> stored(65535);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  board.flash.program(0x100000, stored);

  std::vector<uint8_t> buffer(65535);
  SPI_FLASH_BufferRead(buffer.data(), 0x100000, 65535);

  EXPECT_EQ(buffer, stored);
  // 1 select, 4 header, 65535 data and 1 deselect make 65541 entries. That leaves no room for a
  // deselect in the middle.
  ASSERT_EQ(board.flash.wire.size(), 1 + 4 + 65535 + 1u);
  EXPECT_EQ(board.flash.wire.front().kind, Wire::Select);
  EXPECT_EQ(board.flash.wire.back().kind, Wire::Deselect);
}

// Runs the exchange by hand: after the command and three address bytes, the next dummy exchange
// returns the byte stored at 0x000010.
TEST_F(SpiFlash, SendByteReturnsTheByteClockedIn) {
  board.flash.program(0x000010, {0x5A});
  SPI_FLASH_CS_LOW();
  for (uint8_t b : {0x03, 0x00, 0x00, 0x10}) SPI_FLASH_SendByte(b);
  EXPECT_EQ(SPI_FLASH_SendByte(Dummy_Byte), 0x5A);
  SPI_FLASH_CS_HIGH();
}

// A flag that never sets: each exchange gives up after 4097 clear polls, prints one report
// and yields 0; the read goes on to the end and deselects the chip.
struct TimeoutCase {
  const char* name;
  const char* bus;  // --spi
  int errorCode;
  // Status register reads expected for each byte exchange.
  uint32_t pollsPerExchange;
  // Whether the bytes reach the wire trace at all.
  bool bytesSent;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

// On "dead" the transmit wait fails after 4097 polls, so nothing is sent and the error code is 0.
// On "no-rx" the transmit wait passes on the first poll, the receive wait fails after 4097 more,
// the byte goes out and the error code is 1.
const TimeoutCase kTimeouts[] = {
    {"TransmitBufferNeverEmpties", "dead", 0, 4097, false},
    {"NothingIsReceived", "no-rx", 1, 1 + 4097, true},
};

class SpiFlashTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(SpiFlashTimeout, ReportsEveryExchangeAndReadsZeros) {
  const TimeoutCase& c = GetParam();
  // This test builds its own Rig because the bus option must be given when the rig is constructed.
  Rig board(with_panel("none", {{"spi", c.bus}}));
  SPI_FLASH_Init();
  board.flash.clear();
  board.rig.logging = true;  // the status polls
  constexpr uint16_t kCount = 3;

  std::vector<uint8_t> buffer(kCount, 0xEE);
  testing::internal::CaptureStdout();
  SPI_FLASH_BufferRead(buffer.data(), 0x183000, kCount);
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string report =
      "<<-FLASH-ERROR->> SPI " + to_gbk("等待超时") + "!errorCode = " + std::to_string(c.errorCode) + "\n";
  std::string expected;
  // Seven exchanges (one command, three address bytes, three data bytes) give seven reports.
  for (int i = 0; i < 4 + kCount; ++i) expected += report;
  EXPECT_EQ(console, expected);
  EXPECT_EQ(buffer, std::vector<uint8_t>(kCount, 0));
  // 0x40013008 is SPI1's status register. The expected reads are 7 × 4097 = 28679 for "dead" and 7
  // × 4098 = 28686 for "no-rx".
  const auto sr_reads = std::count_if(board.rig.log.begin(), board.rig.log.end(),
                                      [](const qtest::Access& a) { return !a.write && a.address == 0x40013008; });
  EXPECT_EQ(static_cast<uint32_t>(sr_reads), (4 + kCount) * c.pollsPerExchange);

  ASSERT_FALSE(board.flash.wire.empty());
  EXPECT_EQ(board.flash.wire.front().kind, Wire::Select);
  EXPECT_EQ(board.flash.wire.back().kind, Wire::Deselect);
  // The trace has 2 entries for "dead", or 2 + 7 = 9 for "no-rx".
  EXPECT_EQ(board.flash.wire.size(), 2u + (c.bytesSent ? 4 + kCount : 0));
}

INSTANTIATE_TEST_SUITE_P(DeadBus, SpiFlashTimeout, testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The module's console forms: a fixed prefix, the message, one line feed; the debug form
// also carries the source line.
TEST(SpiFlashConsole, MessageMacrosPrefixAndEndTheLine) {
  testing::internal::CaptureStdout();
  FLASH_INFO("ready");
  FLASH_ERROR("code %d", 7);
  // This is the line of FLASH_DEBUG, which the debug form prints in brackets.
  const int line = __LINE__ + 1;
  FLASH_DEBUG("at 0x%X", 0x183000u);
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(console,
            "<<-FLASH-INFO->> ready\n"
            "<<-FLASH-ERROR->> code 7\n"
            "<<-FLASH-DEBUG->> [" +
                std::to_string(line) + "]at 0x183000\n");
}

}  // namespace
