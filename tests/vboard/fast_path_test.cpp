// The fast path over spin loops: the ranges in which a drifting value's flags hold, the
// shadow interpreter's drift rules on hand-assembled code, and whole runs on the fast path
// against the same runs on the plain one (--exact): the spin-loop test image, whose
// loops include ones the fast path must leave alone, and the two clock images across
// passes, readings and board events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board.hpp"
#include "core/fast_forward.hpp"
#include "core/shadow_core.hpp"
#include "elf32.hpp"
#include "models/panel.hpp"
#include "models/screen.hpp"
#include "stm32f103ze.hpp"

namespace {

namespace fs = std::filesystem;
using vboard::Bound;
using vboard::ShadowCore;

// ---------------------------------------------------------------- bounds

std::uint32_t nzcv(std::uint32_t x, std::uint32_t y, bool carry) {
  const std::uint64_t sum = std::uint64_t{x} + y + carry;
  const auto r = static_cast<std::uint32_t>(sum);
  return (r >> 31) << 3 | (r == 0) << 2 | static_cast<std::uint32_t>(sum >> 32) << 1 | (((x ^ r) & (y ^ r)) >> 31);
}

TEST(FastPathBound, AddWithCarryFlagsAreTheSameThroughoutTheBound) {
  std::mt19937 rng(2024);
  std::vector<std::uint32_t> values = {0,          1,          2,          3,          0x7FFFFFFE,
                                       0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  for (int i = 0; i < 12; ++i) values.push_back(rng());
  for (std::uint32_t y : values) {
    for (bool carry : {false, true}) {
      // the x near every point where a flag could change, and elsewhere
      std::vector<std::uint32_t> xs = values;
      const auto x0 = static_cast<std::uint32_t>(0 - y - carry);
      for (std::uint32_t p : {x0, x0 + 0x80000000u, 0x80000000u})
        for (std::uint32_t d : {0u, 1u, 2u, 0xFFFFFFFFu, 0xFFFFFFFEu}) xs.push_back(p + d);
      for (std::uint32_t x : xs) {
        const Bound b = vboard::add_bound(x, -1, y, carry);
        ASSERT_LE(b.low, x);
        ASSERT_GE(b.high, x);
        const std::uint32_t want = nzcv(x, y, carry);
        auto same = [&](std::uint32_t z) {
          EXPECT_EQ(nzcv(z, y, carry), want) << std::hex << "x " << x << " y " << y << " carry " << carry << " z " << z;
        };
        const std::uint64_t low = b.low, high = b.high;
        for (std::uint64_t k = 0; k < 64 && low + k <= high; ++k) {  // both ends, and a few values between
          same(static_cast<std::uint32_t>(low + k));
          same(static_cast<std::uint32_t>(high - k));
          same(static_cast<std::uint32_t>(low + (high - low) * rng() / 0xFFFFFFFFull));
        }
      }
    }
  }
}

TEST(FastPathBound, ZeroTestsAndPeriodsLeftInTheRange) {
  EXPECT_EQ(vboard::zero_bound(500, -1).low, 1u);
  EXPECT_EQ(vboard::zero_bound(0, -1).high, 0u);
  EXPECT_EQ(vboard::nz_bound(5, 1).high, 0x7FFFFFFFu) << "N flips at 0x80000000";
  struct Case {
    Bound b;
    std::uint64_t periods;
  };
  for (const Case& c : {Case{{100, -1, 1, 0xFFFFFFFF}, 99}, Case{{100, -3, 1, 0xFFFFFFFF}, 33},
                        Case{{100, 2, 0, 1000}, 450}, Case{{7, -1, 7, 9}, 0}, Case{{0xFFFFFFF0, 1, 0, 0xFFFFFFFF}, 15}})
    EXPECT_EQ(c.b.periods(), c.periods) << c.b.value << " step " << c.b.slope;
}

// ---------------------------------------------------------------- the shadow core

constexpr std::uint32_t kCode = 0x08000000, kRam = 0x20000000;

struct Machine {
  std::vector<std::uint16_t> code;
  std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(64, 0);
  ShadowCore shadow{kRam, 64 * 4};

  ShadowCore::Memory memory() {
    return [this](std::uint32_t a, unsigned bytes) -> std::optional<std::uint32_t> {
      std::uint32_t v = 0;
      if (a >= kCode && a - kCode + bytes <= code.size() * 2) {
        std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(code.data()) + (a - kCode), bytes);
        return v;
      }
      if (a >= kRam && a - kRam + bytes <= ram.size() * 4) {
        std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(ram.data()) + (a - kRam), bytes);
        return v;
      }
      return std::nullopt;
    };
  }
  bool run(ShadowCore::Regs regs) {
    return shadow.run_block(regs, 0, kCode, static_cast<std::uint32_t>(code.size() * 2), memory());
  }
};

TEST(FastPathShadow, ACountdownLoopDriftsWithItsCountAndIsBoundedAtZero) {
  Machine m;
  m.code = {0x6813, 0x2B00, 0xD1FC};  // 1: ldr r3, [r2]; cmp r3, #0; bne 1b
  m.ram[0] = 500;
  m.shadow.seed_word(kRam, -1);
  ShadowCore::Regs r{};
  r[2] = kRam;
  ASSERT_TRUE(m.run(r)) << m.shadow.why();
  EXPECT_EQ(m.shadow.regs()[3], 500u);
  EXPECT_EQ(m.shadow.register_slope(3), -1);
  EXPECT_EQ(m.shadow.regs()[15], kCode) << "taken";
  ASSERT_EQ(m.shadow.bounds().size(), 1u);
  EXPECT_EQ(m.shadow.bounds()[0].periods(), 499u) << "the compare changes when the count reaches 0";
}

TEST(FastPathShadow, AThresholdInARegisterBoundsTheCountAtTheThreshold) {
  Machine m;
  m.code = {0x6819, 0x4561, 0xD8FC};  // 1: ldr r1, [r3]; cmp r1, ip; bhi 1b
  m.ram[1] = 20000;
  m.shadow.seed_word(kRam + 4, -2);
  ShadowCore::Regs r{};
  r[3] = kRam + 4;
  r[12] = 12345;
  ASSERT_TRUE(m.run(r)) << m.shadow.why();
  ASSERT_EQ(m.shadow.bounds().size(), 1u);
  EXPECT_EQ(m.shadow.bounds()[0].periods(), (20000u - 12346u) / 2) << "stays above the threshold";
}

// The cycle-counter delay: the counter read twice, the difference added up and compared
// with the delay. Both reads drift alike, so the difference stands still and the sum
// drifts; the decisions are bounded by the sum reaching the delay and by the reads
// neither wrapping nor crossing 0x80000000.
TEST(FastPathShadow, TwoReadsOfTheCycleCounterDriftAlikeAndTheirDifferenceStandsStill) {
  Machine m;
  // mov r3, r2; ldr r2, [r4, #4]; cmp r3, r2; subs r3, r2, r3; add r1, r3; cmp r0, r1; bhi
  m.code = {0x4613, 0x6862, 0x4293, 0x1AD3, 0x4419, 0x4288, 0xD8F8};
  const std::uint32_t counter = 0xE0001004;
  m.shadow.set_clock(
      counter, [](std::uint32_t pc) { return 1000 + (pc - kCode); }, 72);
  m.shadow.seed_register(2, 72);  // the last read
  m.shadow.seed_register(1, 72);  // the cycles added up
  ShadowCore::Regs r{};
  r[0] = 10000;        // the delay
  r[1] = 600;          // added up so far
  r[2] = 990;          // the read before
  r[4] = counter - 4;  // DWT
  ASSERT_TRUE(m.run(r)) << m.shadow.why();
  EXPECT_EQ(m.shadow.regs()[2], 1002u) << "the read at the second instruction";
  EXPECT_EQ(m.shadow.register_slope(2), 72);
  EXPECT_EQ(m.shadow.regs()[3], 12u);
  EXPECT_EQ(m.shadow.register_slope(3), 0) << "two reads drifting alike differ by the same every period";
  EXPECT_EQ(m.shadow.regs()[1], 612u);
  EXPECT_EQ(m.shadow.register_slope(1), 72);
  std::uint64_t periods = ~std::uint64_t{0};
  for (const vboard::Bound& b : m.shadow.bounds()) periods = std::min(periods, b.periods());
  EXPECT_EQ(periods, (10000u - 612u - 1) / 72) << "the sum stays below the delay";
  // a read in a period further on: the same difference, the same decisions
  const std::uint32_t j = 5;
  m.shadow.set_clock(
      counter, [j](std::uint32_t pc) { return 1000 + 72 * j + (pc - kCode); }, 72);
  r[1] = 600 + 72 * j;
  r[2] = 990 + 72 * j;
  ASSERT_TRUE(m.run(r)) << m.shadow.why();
  EXPECT_EQ(m.shadow.regs()[3], 12u);
  EXPECT_EQ(m.shadow.regs()[15], kCode) << "taken, as in the traced period";
}

TEST(FastPathShadow, StoresCopiesAndPushesCarryTheDriftAndExceptionFramesKeepIt) {
  Machine m;
  // ldr r2, [r3]; subs r2, #1; str r2, [r3]; mov r4, r2; push {r4}; adds r5, r4, #7 (no flags
  // kept from it matter: a drifting ADDS is bounded too)
  m.code = {0x681A, 0x3A01, 0x601A, 0x4614, 0xB410, 0x1DE5};
  m.ram[0] = 100;
  m.shadow.seed_word(kRam, -1);
  ShadowCore::Regs r{};
  r[3] = kRam;
  r[13] = kRam + 0x80;
  ASSERT_TRUE(m.run(r)) << m.shadow.why();
  EXPECT_EQ(m.shadow.regs()[2], 99u);
  EXPECT_EQ(m.shadow.regs()[5], 106u);
  for (unsigned reg : {2u, 4u, 5u}) EXPECT_EQ(m.shadow.register_slope(reg), -1) << "r" << reg;
  EXPECT_EQ(m.shadow.word_slopes().at(kRam), -1);
  EXPECT_EQ(m.shadow.word_slopes().at(kRam + 0x7C), -1) << "the pushed copy";
  EXPECT_EQ(m.shadow.regs()[13], kRam + 0x7C);

  // r0..r3, r12 and lr go into the frame and come back out of it
  const std::uint32_t frame = kRam + 0x40;
  ASSERT_TRUE(m.shadow.exception_entered(frame));
  EXPECT_EQ(m.shadow.word_slopes().at(frame + 8), -1) << "r2 stacked";
  EXPECT_FALSE(m.shadow.word_slopes().count(frame + 16)) << "r12 does not drift";
  m.shadow.seed_register(2, 0);
  ASSERT_TRUE(m.shadow.exception_returned(frame));
  EXPECT_EQ(m.shadow.register_slope(2), -1);

  m.shadow.seed_word(frame + 24, 1);  // a drifting return address
  EXPECT_FALSE(m.shadow.exception_returned(frame));
}

TEST(FastPathShadow, WhatADriftingValueMayNotMeetIsRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;  // r3 drifts, r2 points at RAM
    const char* why;
  };
  const Case cases[] = {
      {"a shift", {0x005B}, "shift"},                                 // lsls r3, r3, #1
      {"a logic operation", {0x4013}, "logic"},                       // ands r3, r2
      {"a multiplication", {0x4353}, "logic, shift or multiply"},     // muls r3, r2
      {"an address", {0x681A}, "drifting address"},                   // ldr r2, [r3]
      {"a halfword store", {0x8013}, "part of a drifting value"},     // strh r3, [r2]
      {"a second operand", {0x18D2}, "drifting second operand"},      // adds r2, r2, r3
      {"operands drifting apart", {0x459B}, "drifting apart"},        // cmp r11, r3
      {"a branch target", {0x4718}, "branch to a drifting address"},  // bx r3
      {"two drifting operands", {0x449B}, "two drifting operands"},   // add r11, r3 with r11 drifting too
      {"a block ending inside an IT block", {0xBF1C, 0x2301}, "ends inside an IT block"},  // itt ne; movne r3, #1
      {"a device load", {0x6810}, "device"},  // ldr r0, [r2] with r2 a device address
  };
  for (const Case& c : cases) {
    Machine m;
    m.code = c.code;
    m.shadow.seed_register(3, -1);
    m.shadow.seed_register(11, 1);
    ShadowCore::Regs r{};
    r[2] = std::string(c.what) == "a device load" ? 0x40011000u : kRam;
    r[3] = kRam + 8;
    EXPECT_FALSE(m.run(r)) << c.what;
    EXPECT_NE(m.shadow.why().find(c.why), std::string::npos) << c.what << ": " << m.shadow.why();
  }
}

// A line polled through GPIO_ReadInputDataBit's IT block while the timeout's count drifts:
// the instructions whose condition fails are skipped, those inside the block set no flags
// (adds r1, #1 is ADD there), and the compare before it keeps its bound.
TEST(FastPathShadow, AnITBlockRunsTheInstructionsWhoseConditionHoldsWithoutSettingFlags) {
  struct Case {
    std::uint32_t r3;  // drifting down by 1
    std::uint32_t r0, r1;
  };
  for (const Case& c : {Case{5, 1, 8}, Case{0, 0, 7}}) {
    Machine m;
    // cmp r3, #0; ite ne; movne r0, #1; moveq r0, #0; it ne; addne r1, #1
    m.code = {0x2B00, 0xBF14, 0x2001, 0x2000, 0xBF18, 0x3101};
    m.shadow.seed_register(3, -1);
    ShadowCore::Regs r{};
    r[3] = c.r3;
    r[0] = 0x55;
    r[1] = 7;
    ASSERT_TRUE(m.run(r)) << m.shadow.why();
    EXPECT_EQ(m.shadow.regs()[0], c.r0) << c.r3;
    EXPECT_EQ(m.shadow.regs()[1], c.r1) << c.r3;
    EXPECT_EQ(m.shadow.apsr() & 0x40000000u, c.r3 == 0 ? 0x40000000u : 0u) << "Z from the compare alone";
    ASSERT_EQ(m.shadow.bounds().size(), 1u) << "the compare's, none from inside the IT blocks";
    EXPECT_EQ(m.shadow.bounds()[0].periods(), c.r3 ? c.r3 - 1 : 0u);
  }
}

// ---------------------------------------------------------------- whole runs

struct Outcome {
  vboard::RunStats stats;
  std::uint64_t jumps = 0;
  int status = 0;
  std::vector<std::uint32_t> words;  // RAM words of interest
  std::vector<std::uint16_t> screen;
  std::string console, backup;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of `options` (the console and the backup domain go to files of their own).
Outcome run(vboard::Options o, double seconds, const std::vector<std::pair<std::string, std::uint32_t>>& words = {}) {
  static int runs = 0;
  // the process id too: other test programs may run at the same time, in other trees
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++runs) + (o.exact ? "_exact" : "_fast");
  const fs::path console = fs::temp_directory_path() / ("vboard_fast_path_console_" + tag);
  const fs::path backup = fs::temp_directory_path() / ("vboard_fast_path_backup_" + tag);
  fs::remove(backup);
  if (o.backup) fs::copy_file(*o.backup, backup);
  o.console = console.string();
  o.backup = backup.string();
  Outcome out;
  {
    vboard::Board board(o);
    out.status = board.run(seconds);
    board.finish();
    out.stats = board.stats();
    if (board.fast_forward()) out.jumps = board.fast_forward()->stats().jumps;
    for (const auto& [name, address] : words) out.words.push_back(board.ram_word(address));
    const auto& panel = board.parts().panel;
    for (unsigned row = 0; row < vboard::Panel::kRows; ++row)
      for (unsigned col = 0; col < vboard::Panel::kColumns; ++col) out.screen.push_back(panel.memory(col, row));
  }
  out.console = slurp(console);
  out.backup = slurp(backup);
  fs::remove(console);
  fs::remove(backup);
  return out;
}

void expect_same(const Outcome& fast, const Outcome& exact, const std::string& what) {
  EXPECT_EQ(fast.status, exact.status) << what;
  EXPECT_EQ(fast.stats.simulated_seconds, exact.stats.simulated_seconds) << what;
  EXPECT_EQ(fast.stats.cpu_cycles, exact.stats.cpu_cycles) << what;
  EXPECT_EQ(fast.stats.instructions, exact.stats.instructions) << what;
  EXPECT_EQ(fast.stats.interrupts, exact.stats.interrupts) << what;
  EXPECT_EQ(fast.words, exact.words) << what;
  EXPECT_TRUE(fast.screen == exact.screen) << what << ": the panel's memory differs";
  EXPECT_EQ(fast.console, exact.console) << what;
  EXPECT_EQ(fast.backup, exact.backup) << what;
}

TEST(FastPathRuns, SpinLoopImageEndsInTheSameStateWhetherLoopsAreSkippedOrNot) {
  const std::string image = std::string(FW_OUTPUT_DIR) + "/vboard-testfw/vbtest_spin.elf";
  elf32::File elf(image);
  std::vector<std::pair<std::string, std::uint32_t>> words;
  const auto marks = elf.symbol("vb_marks");
  ASSERT_TRUE(marks);
  for (std::uint32_t i = 0; i < marks->size / 4; ++i) words.emplace_back("vb_marks", marks->value + 4 * i);
  for (const char* name : {"vb_done", "vb_count", "vb_signed", "vb_every_other", "vb_ticks", "vb_scratch"})
    words.emplace_back(name, elf.symbol(name)->value);

  vboard::Options o;
  o.image = image;
  const Outcome fast = run(o, 1.5, words);
  o.exact = true;
  const Outcome exact = run(o, 1.5, words);
  expect_same(fast, exact, "spin image");
  EXPECT_EQ(exact.words[marks->size / 4], 1u) << "every loop ended";
  EXPECT_GE(fast.jumps, 6u) << "the countdown, threshold, signed, every-other, count-up and final loops";
}

bool have(const char* name) {
  return fs::exists(std::string(FW_OUTPUT_DIR) + "/" + name + ".elf") && fs::exists(vboard::default_glyph_image_path());
}

TEST(FastPathRuns, ClockImagesGiveTheSameScreenConsoleCountsAndBackupAsThePlainPath) {
  struct Case {
    const char* image;
    double seconds;
    std::map<std::string, std::string> board;
    double off;           // a second run after this long unpowered, on the first run's backup
    std::uint64_t jumps;  // at least
  };
  const Case cases[] = {
      {"Tessaly", 5.0, {}, 100.0, 4},  // passes, readings, a warm start
      // failed readings, and a time-out report on the console for every glyph: long passes
      // of polling SPI1's status (steady: it never sets) and USART1's TXE between the
      // console's bytes, skipped too (a few thousand jumps; 3 without steady reads)
      {"Brinmor", 5.5, {{"sensor", "absent"}, {"spi", "dead"}}, 0.0, 1000},
  };
  for (const Case& c : cases) {
    if (!have(c.image)) GTEST_SKIP() << "needs " << c.image << ".elf and the glyph image";
    vboard::Options o;
    o.image = std::string(FW_OUTPUT_DIR) + "/" + c.image + ".elf";
    o.extra = {{"panel", "ili9341"}, {"sensor", "23.0,45.0"}, {"spi", "ok"}};
    for (const auto& [k, v] : c.board) o.extra[k] = v;
    const Outcome fast = run(o, c.seconds);
    o.exact = true;
    const Outcome exact = run(o, c.seconds);
    expect_same(fast, exact, c.image);
    EXPECT_GE(fast.jumps, c.jumps) << c.image << ": the pauses were skipped";
    EXPECT_GT(exact.stats.interrupts, 1'000'000u) << c.image << ": a SysTick interrupt every microsecond";
    if (c.off == 0) continue;

    const fs::path saved = fs::temp_directory_path() / ("vboard_fast_path_saved_backup_" + std::to_string(getpid()));
    { std::ofstream(saved, std::ios::binary) << exact.backup; }
    o.backup = saved.string();
    o.off_seconds = c.off;
    o.exact = false;
    const Outcome warm_fast = run(o, 2.5);
    o.exact = true;
    const Outcome warm_exact = run(o, 2.5);
    expect_same(warm_fast, warm_exact, std::string(c.image) + " warm start");
    fs::remove(saved);
  }
}

}  // namespace
