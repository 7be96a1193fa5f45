// The vector table as linked into each image: stack top, reset entry, the RTC line and
// Default_Handler everywhere else, reserved words zero.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elf32.hpp"

namespace {

using std::uint32_t;

// The table is read from the image at the flash base, where it is linked.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kRamBase = 0x20000000, kRamSize = 64 * 1024;
// 16 core exception words followed by 60 device lines.
constexpr unsigned kWords = 76;
constexpr unsigned kRtcWord = 16 + 3;

class VectorTable : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // FW_OUTPUT_DIR comes from the build. A missing image skips the test instead of failing it.
    path = std::string(FW_OUTPUT_DIR) + "/" + GetParam() + ".elf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not built";
    image.emplace(path);
    // Fewer bytes than asked means the table is not fully present in the loaded image.
    const auto bytes = image->read_loaded(kFlashBase, kWords * 4);
    ASSERT_EQ(bytes.size(), kWords * 4u);
    // Each word is assembled little-endian from four loaded bytes.
    for (unsigned i = 0; i < kWords; ++i)
      words.push_back(bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 |
                      static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }

  uint32_t address_of(const std::string& name) {
    const auto symbol = image->symbol(name);
    // A missing symbol records a failure and yields 0, so every comparison that uses it fails as
    // well.
    EXPECT_TRUE(symbol.has_value()) << name;
    return symbol ? symbol->value : 0;
  }
  // Vector entries carry the Thumb bit. A handler at 0x08000100 must appear as 0x08000101.
  uint32_t thumb(const std::string& name) { return address_of(name) | 1; }

  std::string path;
  std::optional<elf32::File> image;
  std::vector<uint32_t> words;
};

TEST_P(VectorTable, StackTopIsTheEndOfTheOneKilobyteStackInRam) {
  const uint32_t top = address_of("_estack");
  EXPECT_EQ(words[0], top);
  // 0x400 bytes is the one-kilobyte stack.
  EXPECT_EQ(top - address_of("_sstack"), 0x400u);
  EXPECT_EQ(top % 8, 0u);
  // The initial stack pointer is the top of a descending stack, so it may equal the end of RAM but
  // must be above its base.
  EXPECT_GT(top, kRamBase);
  EXPECT_LE(top, kRamBase + kRamSize);
  // the stack follows the globals directly (up to its 8-byte alignment)
  EXPECT_EQ(address_of("_sstack"), (address_of("_ebss") + 7) & ~7u);
}

TEST_P(VectorTable, CoreExceptionsPointAtTheirHandlers) {
  EXPECT_EQ(words[1], thumb("Reset_Handler"));
  const struct {
    unsigned word;
    const char* handler;
  } core[] = {{2, "NMI_Handler"},       {3, "HardFault_Handler"},  {4, "MemManage_Handler"},
              {5, "BusFault_Handler"},  {6, "UsageFault_Handler"}, {11, "SVC_Handler"},
              {12, "DebugMon_Handler"}, {14, "PendSV_Handler"},    {15, "SysTick_Handler"}};
  for (const auto& c : core) EXPECT_EQ(words[c.word], thumb(c.handler)) << c.handler;
  // The reserved words 7 to 10 and 13 must be zero.
  for (unsigned reserved : {7u, 8u, 9u, 10u, 13u}) EXPECT_EQ(words[reserved], 0u) << "word " << reserved;
}

TEST_P(VectorTable, OnlyTheRtcLineHasAHandlerOfItsOwn) {
  const uint32_t fallback = thumb("Default_Handler");
  EXPECT_EQ(words[kRtcWord], thumb("RTC_IRQHandler"));
  EXPECT_NE(words[kRtcWord], fallback);
  // Every device word other than the RTC's must point at Default_Handler.
  for (unsigned word = 16; word < kWords; ++word) {
    if (word != kRtcWord) {
      EXPECT_EQ(words[word], fallback) << "device line " << word - 16;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, VectorTable, ::testing::Values("Bringup", "Tessaly", "Brinmor"),
                         [](const auto& info) { return std::string(info.param); });

// The GlyphLoader defines none of the exception handlers: its table holds the start-up
// module's weak defaults, and every one of them (NMI and the returning kinds included)
// must stop in an endless loop.
class WeakDefaults : public VectorTable {};

// Word 16 is the first device line, standing for the default that every device word shares.
TEST_P(WeakDefaults, EveryExceptionDefaultIsABranchToItself) {
  constexpr uint16_t kBranchToSelf = 0xE7FE;  // b.n .
  for (unsigned word : {2u, 3u, 4u, 5u, 6u, 11u, 12u, 14u, 15u, 16u}) {
    // Clearing the Thumb bit gives the address of the handler's first halfword.
    const auto code = image->read_loaded(words[word] & ~1u, 2);
    ASSERT_EQ(code.size(), 2u) << "word " << word;
    // The halfword is little-endian: byte 0 is low.
    EXPECT_EQ(code[0] | code[1] << 8, kBranchToSelf) << "word " << word;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, WeakDefaults, ::testing::Values("GlyphLoader"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
