// The SPI flash write path against the virtual board's SPI and NOR flash models (no CPU):
// what goes on the wire for each operation, page splitting, and the bounded busy wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bsp_spi_flash.h"
#include "support/nor_probe.hpp"
#include "support/qtest_board.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Fills n bytes with a deterministic pattern. Adding i >> 8 shifts each 256-byte block by one, so
// neighbouring pages differ and a page written at the wrong offset shows up. For example, index 0
// gives seed, and index 256 gives seed + 1792 + 1, whose low byte is seed + 1.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

class WritePath : public testing::Test {
 protected:
  // The board is built from setup before SPI_FLASH_Init runs. chip.clear() then drops what init
  // sent, so each test's selections and ops start empty.
  explicit WritePath(const qtest::Setup& setup = {}) : rig(setup) {
    SPI_FLASH_Init();
    chip.clear();
  }
  // Runs at the end of every test, so a failure the board records fails the test even when all its
  // own expectations passed.
  ~WritePath() override { EXPECT_FALSE(rig.failed()) << rig.failure(); }
  void busy_polls(long n) { chip.chip().faults().busy_polls = n; }

  qtest::QtestBoard rig;
  // Declared after rig, so rig is already constructed when chip takes it; members initialise in
  // declaration order.
  qtest::NorProbe chip{rig};
};

TEST_F(WritePath, ReadIdSendsJedecInstructionAndJoinsThreeBytes) {
  chip.chip().jedec_id() = 0xC84017;
  EXPECT_EQ(SPI_FLASH_ReadID(), 0xC84017u);
  // One chip select: 0x9F, then three 0xFF dummies that clock out the three ID bytes. They are
  // joined most significant first: 0xC8, 0x40, 0x17 give 0xC84017.
  EXPECT_EQ(chip.selections(), (std::vector<Bytes>{{0x9F, 0xFF, 0xFF, 0xFF}}));
}

TEST_F(WritePath, SectorEraseEnablesErasesTheWholeSectorAndPollsUntilReady) {
  // The pattern covers three sectors, 0x182000 to 0x184FFF, so the check below can prove both
  // neighbouring sectors are untouched.
  const Bytes before = pattern(3 * 4096, 0x11);
  std::copy(before.begin(), before.end(), chip.memory().begin() + 0x182000);
  busy_polls(3);

  EXPECT_EQ(SPI_FLASH_SectorErase(0x183456), SUCCESS);  // any address inside the sector

  // Write enable, then erase with the address exactly as given, then one status selection. Its
  // four reads match three busy answers from busy_polls(3) plus the ready one.
  EXPECT_EQ(chip.selections(), (std::vector<Bytes>{{0x06}, {0x20, 0x18, 0x34, 0x56}, {0x05, 0xFF, 0xFF, 0xFF, 0xFF}}));
  // The chip erases the 4 KiB sector holding the address: 0x183456 rounds down to 0x183000.
  EXPECT_EQ(chip.ops, std::vector<std::string>{"erase 0x183000"});
  for (std::uint32_t a = 0x182000; a < 0x185000; ++a) {
    // Only 0x183000 to 0x183FFF must read 0xFF. Bytes outside keep the pattern, indexed from
    // 0x182000.
    const bool inside = a >= 0x183000 && a < 0x184000;
    ASSERT_EQ(chip.memory()[a], inside ? 0xFF : before[a - 0x182000]) << std::hex << a;
  }
}

TEST_F(WritePath, PageWriteProgramsTheBytesAndWaits) {
  const Bytes data = pattern(200, 0x40);
  // 0x1C8010 + 200 = 0x1C80D8, which stays inside the page ending at 0x1C80FF, so this is a legal
  // single-page program.
  EXPECT_EQ(SPI_FLASH_PageWrite(data.data(), 0x1C8010, 200), SUCCESS);

  ASSERT_EQ(chip.selections().size(), 3u);
  EXPECT_EQ(chip.selections()[0], Bytes{0x06});
  Bytes program{0x02, 0x1C, 0x80, 0x10};
  program.insert(program.end(), data.begin(), data.end());
  EXPECT_EQ(chip.selections()[1], program);
  EXPECT_EQ(chip.selections()[2].front(), 0x05);
  // The latch is clear once the program has finished, so every program needs its own 0x06 first.
  EXPECT_FALSE(chip.chip().write_enabled());
  EXPECT_EQ(Bytes(chip.memory().begin() + 0x1C8010, chip.memory().begin() + 0x1C8010 + 200), data);
  // The bytes just before and after the run stay erased, which catches an off-by-one in the
  // address or the length.
  EXPECT_EQ(chip.memory()[0x1C800F], 0xFF);
  EXPECT_EQ(chip.memory()[0x1C8010 + 200], 0xFF);
}

TEST_F(WritePath, PageWriteRefusesARunCrossingThePageEndAndSendsNothing) {
  const Bytes data(0x20, 0x00);
  testing::internal::CaptureStdout();
  // 0x1830F0 + 0x20 = 0x183110 runs past the page end at 0x183100, so the call fails before any
  // chip select.
  EXPECT_EQ(SPI_FLASH_PageWrite(data.data(), 0x1830F0, 0x20), ERROR);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(chip.selections().empty());
  EXPECT_NE(console.find("<<-FLASH-ERROR->> SPI_FLASH_PageWrite: 32 bytes at 0x1830F0"), std::string::npos) << console;
  // The 16 bytes that would have fit stay erased too: nothing is partly written.
  for (std::uint32_t a = 0x1830F0; a < 0x183110; ++a) ASSERT_EQ(chip.memory()[a], 0xFF);
}

TEST_F(WritePath, PageWriteOfNothingSendsNothing) {
  // A zero count succeeds with a null buffer and no bus traffic at all.
  EXPECT_EQ(SPI_FLASH_PageWrite(nullptr, 0x183000, 0), SUCCESS);
  EXPECT_TRUE(chip.selections().empty());
}

// One BufferWrite run: its start, its length, and the program ops expected in order, one for each
// page touched.
struct SplitCase {
  const char* name;
  std::uint32_t address;
  std::uint16_t count;
  std::vector<std::string> programs;
};

// gtest uses this to print a failing parameter as its case name.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class BufferWrite : public WritePath, public testing::WithParamInterface<SplitCase> {};

TEST_P(BufferWrite, SplitsOnPageBoundaries) {
  const SplitCase& c = GetParam();
  const Bytes data = pattern(c.count, 0x5A);
  EXPECT_EQ(SPI_FLASH_BufferWrite(data.data(), c.address, c.count), SUCCESS);
  EXPECT_EQ(chip.ops, c.programs);
  EXPECT_EQ(Bytes(chip.memory().begin() + c.address, chip.memory().begin() + c.address + c.count), data);
  EXPECT_EQ(chip.memory()[c.address - 1], 0xFF);
  EXPECT_EQ(chip.memory()[c.address + c.count], 0xFF);
}

// UnalignedAcrossSeveral: 0x183010 has 0xF0 = 240 bytes left in its page, then one full page of
// 256, leaving 104 at 0x183200. EndsOnABoundary: 64 bytes then exactly 256, with no empty third
// program.
INSTANTIATE_TEST_SUITE_P(
    Runs, BufferWrite,
    testing::Values(SplitCase{"OnePage", 0x183000, 256, {"program 0x183000 +256"}},
                    SplitCase{"WithinAPage", 0x183020, 16, {"program 0x183020 +16"}},
                    SplitCase{"AcrossOneBoundary", 0x1830F0, 0x20, {"program 0x1830F0 +16", "program 0x183100 +16"}},
                    SplitCase{"UnalignedAcrossSeveral",
                              0x183010,
                              600,
                              {"program 0x183010 +240", "program 0x183100 +256", "program 0x183200 +104"}},
                    SplitCase{"EndsOnABoundary", 0x1831C0, 0x140, {"program 0x1831C0 +64", "program 0x183200 +256"}},
                    SplitCase{"Nothing", 0x183000, 0, {}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST_F(WritePath, AChipThatStaysBusyIsGivenUpAfterThePollBudgetAndReported) {
  busy_polls(vboard::NorFlash::kForever);
  const Bytes data = pattern(512, 0x01);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SPI_FLASH_BufferWrite(data.data(), 0x183000, 512), ERROR);
  const std::string console = testing::internal::GetCapturedStdout();

  // The busy wait gives up after exactly SPIT_WIP_TIMEOUT status reads.
  EXPECT_EQ(chip.status_polls(), static_cast<long>(SPIT_WIP_TIMEOUT));
  // Once the first page's wait fails, BufferWrite returns ERROR without programming the second 256
  // bytes.
  EXPECT_EQ(chip.ops, std::vector<std::string>{"program 0x183000 +256"});  // the second page is not tried
  EXPECT_EQ(chip.selections().back().front(), 0x05);  // and the chip was deselected after the polls
  EXPECT_NE(console.find("errorCode = 2\n"), std::string::npos) << console;
}

// Every write and erase path at the corners where the chip is slowest: `slow` (the
// datasheet's longest erase and program times) and `random` (each drawn afresh from its
// range). Each path ends SUCCESS only once the chip is done, and the chip took nothing
// while still busy.
struct PathCase {
  const char* name;
  std::uint32_t address;
  // The number of entries picks the call under test: none means SectorErase, one means PageWrite,
  // more means BufferWrite.
  std::vector<std::uint16_t> pages;  // bytes programmed per page; none: a sector erase
};

struct CornerCase {
  const char* name;
  vboard::Timing timing;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }

// The least time the chip can take for `c` at one end of its datasheet ranges.
double least_us(const PathCase& c, bool slow) {
  using vboard::NorTiming;
  // Takes the slow or fast end of a datasheet range, given in seconds, and converts it to
  // microseconds.
  const auto end = [slow](const vboard::TimingParam& p) { return (slow ? p.range.slow : p.range.fast) * 1e6; };
  if (c.pages.empty()) return end(NorTiming::kSectorErase);
  double total = 0;
  // A page costs the first-byte time plus the next-byte time for each further byte, capped at the
  // whole-page time. Pages are summed because each one is waited out before the next starts.
  for (const std::uint16_t n : c.pages)
    total += std::min(end(NorTiming::kFirstByte) + (n - 1) * end(NorTiming::kNextByte), end(NorTiming::kPageProgram));
  return total;
}

class AtCorners : public WritePath, public testing::WithParamInterface<std::tuple<PathCase, CornerCase>> {
 protected:
  // The chip timing comes from the second tuple element; gtest allows GetParam in a parameterised
  // fixture's constructor.
  AtCorners()
      : WritePath(qtest::Setup{
            .options = {}, .no_hse = false, .boot_clocks = true, .timing = std::get<1>(GetParam()).timing}) {}
};

TEST_P(AtCorners, EachPathWaitsOutTheChip) {
  const PathCase& c = std::get<0>(GetParam());
  // Random corners are compared against the fast end, the least time any draw can take.
  const bool slow = std::get<1>(GetParam()).timing.corner() == vboard::Timing::Corner::Slow;
  std::uint16_t count = 0;
  // Sums the page sizes, for example 240 + 256 + 104 = 600.
  for (const std::uint16_t n : c.pages) count = static_cast<std::uint16_t>(count + n);
  const Bytes data = pattern(count, 0x33);
  // Zeroing the sector first means all-0xFF afterwards proves the erase really ran.
  if (c.pages.empty()) std::fill(chip.memory().begin() + 0x183000, chip.memory().begin() + 0x184000, 0x00);

  const vboard::Tick before = rig.now();
  const std::uint8_t result = c.pages.empty()        ? SPI_FLASH_SectorErase(c.address)
                              : c.pages.size() == 1u ? SPI_FLASH_PageWrite(data.data(), c.address, count)
                                                     : SPI_FLASH_BufferWrite(data.data(), c.address, count);
  ASSERT_EQ(result, SUCCESS);
  // Returning sooner than the chip's least possible time would mean the path stopped waiting while
  // the chip was still busy.
  EXPECT_GE(rig.us_since(before), least_us(c, slow));
  // rfind with position 0 tests for an "ignored" prefix: the chip must not have dropped any
  // instruction sent while it was busy.
  for (const auto& op : chip.ops) EXPECT_EQ(op.rfind("ignored", 0), std::string::npos) << op;
  if (c.pages.empty()) {
    EXPECT_TRUE(std::all_of(chip.memory().begin() + 0x183000, chip.memory().begin() + 0x184000,
                            [](std::uint8_t b) { return b == 0xFF; }));
  } else {
    EXPECT_EQ(Bytes(chip.memory().begin() + c.address, chip.memory().begin() + c.address + count), data);
  }
  // the chip takes the next instruction: it was done when the path returned
  chip.clear();
  // A fresh erase straight after return must be accepted and logged, showing the chip was already
  // idle.
  EXPECT_EQ(SPI_FLASH_SectorErase(0x300000), SUCCESS);
  EXPECT_EQ(chip.ops, std::vector<std::string>{"erase 0x300000"});
}

using Corner = vboard::Timing::Corner;
// Three paths combined with three corners give nine cases, each named path + "At" + corner, for
// example BufferWriteAtRandom11.
INSTANTIATE_TEST_SUITE_P(
    Corners, AtCorners,
    testing::Combine(testing::Values(PathCase{"SectorErase", 0x183456, {}}, PathCase{"PageWrite", 0x183000, {256}},
                                     PathCase{"BufferWrite", 0x183010, {240, 256, 104}}),
                     testing::Values(CornerCase{"Slow", {Corner::Slow, 0}}, CornerCase{"Random3", {Corner::Random, 3}},
                                     CornerCase{"Random11", {Corner::Random, 11}})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "At" + std::get<1>(info.param).name; });

}  // namespace
