// The glyph loader's procedure on the host against the virtual board's SPI and NOR flash
// models (no CPU): the image lands
// where asked, every other byte of the chip is kept, and a wrong chip, a worn cell or a
// chip that never finishes stops it with a console line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bsp_spi_flash.h"
#include "glyph_loader.h"
#include "support/nor_probe.hpp"
#include "support/qtest_board.hpp"

using vboard::NorFlash;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kGlyphBase = 0x183000;
constexpr std::uint32_t kGlyphBytes = 282'752;

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

class Loader : public testing::Test {
 protected:
  // The chip done after two busy status reads: the loader erases and programs hundreds
  // of times, which at the datasheet's times (DatasheetTimes) is seconds of polling.
  explicit Loader(const qtest::Setup& setup = {.options = {{"flash-busy-polls", "2"}}}) : rig(setup) {
    SPI_FLASH_Init();
  }
  ~Loader() override { EXPECT_FALSE(rig.failed()) << rig.failure(); }

  // Runs the loader and keeps what it printed.
  uint8_t load(const Bytes& image, std::uint32_t address) {
    testing::internal::CaptureStdout();
    const uint8_t result = GlyphLoader_Load(image.data(), static_cast<u32>(image.size()), address);
    console = testing::internal::GetCapturedStdout();
    return result;
  }
  bool printed(const std::string& text) const { return console.find(text) != std::string::npos; }

  qtest::QtestBoard rig;
  qtest::NorProbe chip{rig};
  std::string console;
};

struct LoadCase {
  const char* name;
  std::uint32_t address;
  std::uint32_t size;
  bool fullOfOtherData;
  std::vector<std::string> erased;  // first and last sector erased, and how many
  std::size_t erases;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class Lands : public Loader, public testing::WithParamInterface<LoadCase> {};

TEST_P(Lands, ImageExactlyWhereAskedAndEveryOtherByteKept) {
  const LoadCase& c = GetParam();
  if (c.fullOfOtherData) chip.memory() = noise(NorFlash::kSize, 7);
  const Bytes before = chip.memory();
  const Bytes image = noise(c.size, 99);

  ASSERT_EQ(load(image, c.address), SUCCESS) << console;

  EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.memory().begin() + c.address));
  const auto firstDiff = [&](std::uint32_t from, std::uint32_t to) {
    auto m = std::mismatch(chip.memory().begin() + from, chip.memory().begin() + to, before.begin() + from);
    return static_cast<std::uint32_t>(m.first - chip.memory().begin());
  };
  EXPECT_EQ(firstDiff(0, c.address), c.address);
  EXPECT_EQ(firstDiff(c.address + c.size, NorFlash::kSize), NorFlash::kSize);

  const auto erases =
      std::count_if(chip.ops.begin(), chip.ops.end(), [](const std::string& op) { return op.rfind("erase ", 0) == 0; });
  EXPECT_EQ(static_cast<std::size_t>(erases), c.erases);
  EXPECT_EQ(chip.ops.front(), c.erased.front());
  EXPECT_NE(std::find(chip.ops.begin(), chip.ops.end(), c.erased.back()), chip.ops.end());
  for (const auto& op : chip.ops) EXPECT_EQ(op.rfind("ignored", 0), std::string::npos) << op;

  char done[96];
  std::snprintf(done, sizeof done, "done: %u bytes written and verified at 0x%06X\n", c.size, c.address);
  EXPECT_TRUE(console.ends_with(done)) << console;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Lands,
    testing::Values(
        LoadCase{"GlyphImageOnAnErasedChip", kGlyphBase, kGlyphBytes, false, {"erase 0x183000", "erase 0x1C8000"}, 70},
        LoadCase{"GlyphImageOnAFullChip", kGlyphBase, kGlyphBytes, true, {"erase 0x183000", "erase 0x1C8000"}, 70},
        LoadCase{"UnalignedAtBothEnds", 0x010123, 10'000, true, {"erase 0x010000", "erase 0x012000"}, 3},
        LoadCase{"InsideOneSector", 0x020100, 100, true, {"erase 0x020000", "erase 0x020000"}, 1}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(Loader, GlyphImageKeepsOnlyTheTailOfItsLastSectorAndReportsProgress) {
  chip.memory() = noise(NorFlash::kSize, 3);
  ASSERT_EQ(load(noise(kGlyphBytes, 5), kGlyphBase), SUCCESS);
  EXPECT_TRUE(printed("SPI flash JEDEC ID 0xEF4017\n")) << console;
  EXPECT_TRUE(printed("erasing and programming 70 sectors, 0x183000 to 0x1C8FFF\n")) << console;
  EXPECT_TRUE(printed("keeping the 3968 bytes of sector 0x1C8000 outside the image\n")) << console;
  EXPECT_FALSE(printed("sector 0x183000 outside")) << console;  // the image starts on a sector
  EXPECT_TRUE(printed("programmed 262144 of 282752 bytes\n")) << console;
}

TEST_F(Loader, PagesLeftErasedAreNotProgrammed) {
  Bytes image = noise(4096, 1);
  std::fill(image.begin() + 256, image.begin() + 512, 0xFF);
  ASSERT_EQ(load(image, 0x030000), SUCCESS) << console;
  EXPECT_EQ(std::count(chip.ops.begin(), chip.ops.end(), "program 0x030100 +256"), 0);
  EXPECT_EQ(std::count(chip.ops.begin(), chip.ops.end(), "program 0x030200 +256"), 1);
}

struct RefusedCase {
  const char* name;
  std::uint32_t jedec;
  const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public Loader, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, ChipIsLeftUntouchedAndTheConsoleSaysWhy) {
  chip.chip().jedec_id() = GetParam().jedec;
  chip.memory() = noise(NorFlash::kSize, 11);
  const Bytes before = chip.memory();

  EXPECT_EQ(load(noise(kGlyphBytes, 5), kGlyphBase), ERROR);

  EXPECT_TRUE(chip.ops.empty());
  EXPECT_EQ(chip.selections().size(), 1u);  // the identification, nothing after it
  EXPECT_TRUE(chip.memory() == before);
  EXPECT_TRUE(printed(GetParam().message)) << console;
  EXPECT_FALSE(printed("done")) << console;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Refused,
    testing::Values(RefusedCase{"AnotherChip", 0xC84017,
                                "error: SPI flash JEDEC ID 0xC84017, expected 0xEF4017; nothing written\n"},
                    RefusedCase{"ASmallerWinbond", 0xEF4016,
                                "error: SPI flash JEDEC ID 0xEF4016, expected 0xEF4017; nothing written\n"},
                    RefusedCase{"NothingAnswersHigh", 0xFFFFFF,
                                "error: no answer from the SPI flash (JEDEC ID 0xFFFFFF); nothing written\n"},
                    RefusedCase{"NothingAnswersLow", 0x000000,
                                "error: no answer from the SPI flash (JEDEC ID 0x000000); nothing written\n"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(Loader, AWornCellInTheImageFailsTheVerifyWithItsAddress) {
  Bytes image = noise(kGlyphBytes, 5);
  image[0x184567 - kGlyphBase] = 0x9C;
  chip.chip().faults().stuck_low[0x184567] = 0x10;  // this bit cannot be erased back to 1
  EXPECT_EQ(load(image, kGlyphBase), ERROR);
  EXPECT_TRUE(printed("verify failed at 0x184567: wrote 0x9C read 0x8C\n")) << console;
  EXPECT_FALSE(printed("done")) << console;
}

TEST_F(Loader, AWornCellAmongTheKeptBytesFailsTheVerifyToo) {
  chip.memory()[0x1C8100] = 0x31;
  chip.chip().faults().stuck_low[0x1C8100] = 0x20;
  EXPECT_EQ(load(noise(kGlyphBytes, 5), kGlyphBase), ERROR);
  EXPECT_TRUE(printed("verify failed at 0x1C8100: wrote 0x31 read 0x11\n")) << console;
}

TEST_F(Loader, AnEraseThatNeverFinishesStopsTheLoad) {
  chip.chip().faults().busy_polls = NorFlash::kForever;
  EXPECT_EQ(load(noise(kGlyphBytes, 5), kGlyphBase), ERROR);
  EXPECT_EQ(chip.ops, std::vector<std::string>{"erase 0x183000"});
  EXPECT_TRUE(printed("errorCode = 2\n")) << console;
  EXPECT_TRUE(printed("error: erase of sector 0x183000 did not finish; stopped\n")) << console;
}

// The same load at the chip's own erase and program times, at each timing corner: the
// loader waits each one out, however many status reads that takes. `slow` holds the busy
// bound against the datasheet's longest sector erase (400 ms); `random` draws every erase
// and program afresh from its range.
struct TimesCase {
  const char* name;
  vboard::Timing timing;
  double least_erase_us;  // the shortest sector erase the corner allows
};

void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.name; }

class DatasheetTimes : public Loader, public testing::WithParamInterface<TimesCase> {
 protected:
  DatasheetTimes()
      : Loader(qtest::Setup{.options = {}, .no_hse = false, .boot_clocks = true, .timing = GetParam().timing}) {}
};

TEST_P(DatasheetTimes, LoadWaitsOutEveryEraseAndProgram) {
  chip.memory() = noise(NorFlash::kSize, 7);
  const Bytes image = noise(10'000, 99);
  const vboard::Tick before = rig.now();
  ASSERT_EQ(load(image, 0x010123), SUCCESS) << console;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.memory().begin() + 0x010123));
  // three sector erases, then 40 page programs
  EXPECT_GE(rig.us_since(before), 3 * GetParam().least_erase_us);
  EXPECT_GT(chip.status_polls(), 1000);
  for (const auto& op : chip.ops) EXPECT_EQ(op.rfind("ignored", 0), std::string::npos) << op;
  EXPECT_FALSE(printed("error")) << console;
}

using Corner = vboard::Timing::Corner;
INSTANTIATE_TEST_SUITE_P(Corners, DatasheetTimes,
                         testing::Values(TimesCase{"Typical", {Corner::Typ, 0}, 45'000},
                                         TimesCase{"Slow", {Corner::Slow, 0}, 400'000},
                                         TimesCase{"Random1", {Corner::Random, 1}, 45'000},
                                         TimesCase{"Random7", {Corner::Random, 7}, 45'000}),
                         [](const testing::TestParamInfo<TimesCase>& info) { return std::string(info.param.name); });

}  // namespace
