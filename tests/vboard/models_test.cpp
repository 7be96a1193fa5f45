// The board's models at their register interfaces, without a CPU: the test plays the
// firmware with bus reads and writes and lets time pass with advance_to().
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "board.hpp"
#include "console.hpp"
#include "core/scs.hpp"
#include "models/rcc.hpp"
#include "models/rtc.hpp"
#include "stm32f103ze.hpp"

namespace {

using vboard::Board;
using vboard::kTickHz;
using vboard::Tick;

constexpr std::uint32_t RCC = 0x40021000, PWR = 0x40007000, BKP = 0x40006C00, RTC = 0x40002800, GPIOA = 0x40010800,
                        USART1 = 0x40013800, FLASH_ACR = 0x40022000, SYST = 0xE000E010;
constexpr std::uint32_t CR = RCC + 0x00, CFGR = RCC + 0x04, APB2ENR = RCC + 0x18, APB1ENR = RCC + 0x1C,
                        BDCR = RCC + 0x20;
constexpr std::uint32_t RTC_CRH = RTC, RTC_CRL = RTC + 4, RTC_PRLL = RTC + 0xC, RTC_DIVL = RTC + 0x14,
                        RTC_CNTH = RTC + 0x18, RTC_CNTL = RTC + 0x1C;
constexpr Tick kLsePeriod = kTickHz / 32768 + 1;  // ceiling: an edge is never early

std::string temp_path(const std::string& name) {
  // the process id too: other test programs, in this tree or another, run at the same time
  return (std::filesystem::temp_directory_path() / ("vboard_models_" + std::to_string(getpid()) + "_" + name)).string();
}

class Models : public ::testing::Test {
 protected:
  explicit Models(vboard::Options o = {}) : options_(with_console(o)), board_(options_) {}
  static vboard::Options with_console(vboard::Options o) {
    if (!o.console) o.console = "/dev/null";
    return o;
  }

  std::uint32_t rd(std::uint32_t a, unsigned bytes = 4) { return board_.bus_read(a, bytes); }
  void wr(std::uint32_t a, std::uint32_t v, unsigned bytes = 4) { board_.bus_write(a, v, bytes); }
  void set(std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); }
  void after(double seconds) { board_.advance_to(board_.now() + static_cast<Tick>(seconds * kTickHz)); }
  void after_ticks(Tick t) { board_.advance_to(board_.now() + t); }
  bool failed_with(const std::string& words) {
    return board_.failed() && board_.failure().find(words) != std::string::npos;
  }

  void backup_access() {
    set(APB1ENR, (1u << 28) | (1u << 27));  // PWREN, BKPEN
    set(PWR, 1u << 8);                      // DBP
  }
  // RTC on the LSE, running and synchronised: the first-time set-up up to the prescaler.
  void rtc_on_lse() {
    backup_access();
    set(BDCR, 1);  // LSEON
    after(vboard::RccTiming::kLseStartup.range.typ + 0.01);
    ASSERT_TRUE(rd(BDCR) & 2) << "LSE ready";
    set(BDCR, (1u << 8) | (1u << 15));  // RTCSEL = LSE, RTCEN
    wr(RTC_CRL, rd(RTC_CRL) & ~8u);     // clear RSF
    after_ticks(2 * kLsePeriod);
  }
  void rtc_config(std::uint32_t prl, std::uint32_t cnt) {
    ASSERT_TRUE(rd(RTC_CRL) & 0x20) << "RTOFF";
    wr(RTC_CRL, rd(RTC_CRL) | 0x10);  // CNF
    wr(RTC + 8, prl >> 16);
    wr(RTC_PRLL, prl & 0xFFFF);
    wr(RTC_CNTH, cnt >> 16);
    wr(RTC_CNTL, cnt & 0xFFFF);
    wr(RTC_CRL, rd(RTC_CRL) & ~0x10u);
  }
  std::uint32_t counter() { return rd(RTC_CNTH) << 16 | rd(RTC_CNTL); }

  vboard::Options options_;
  Board board_;
};

// ---------------------------------------------------------------- RCC and FLASH

TEST_F(Models, ClockTreeReaches72MHzThroughHseAndPllAfterTheirStartUpTimes) {
  EXPECT_EQ(board_.clocks().hclk, 8'000'000u);
  set(CR, 1u << 16);  // HSEON
  after(0.001999);
  EXPECT_FALSE(rd(CR) & (1u << 17));
  after(0.000002);
  EXPECT_TRUE(rd(CR) & (1u << 17));
  wr(FLASH_ACR, 0x12);                            // prefetch, 2 wait states
  wr(CFGR, (1u << 16) | (7u << 18) | (4u << 8));  // HSE x9, APB1 /2
  set(CR, 1u << 24);                              // PLLON
  wr(CFGR, rd(CFGR) | 2);                         // SW = PLL before it locks
  EXPECT_EQ(rd(CFGR) & 0xC, 0u) << "the switch waits for the PLL";
  after(0.00021);
  EXPECT_EQ(rd(CFGR) & 0xC, 8u);
  EXPECT_EQ(board_.clocks().sysclk, 72'000'000u);
  EXPECT_EQ(board_.clocks().pclk1, 36'000'000u);
  EXPECT_FALSE(board_.failed());
}

// Every valid tree runs, not only divisors of 72 MHz: the HSI/2 x 16 fallback and odd
// PLL multiples with the slowest AHB and APB prescalers.
TEST_F(Models, AnyValidClockTreeRunsWithWholeTicksPerPeriod) {
  struct Tree {
    std::uint32_t cfgr;  // PLL source and multiplier, HPRE, PPRE1, PPRE2
    std::uint32_t sysclk, hclk;
    unsigned pclk1_div, pclk2_div;  // from SYSCLK
  };
  const Tree trees[] = {
      {(14u << 18) | (4u << 8), 64'000'000, 64'000'000, 2, 1},                               // HSI/2 x 16, APB1 /2
      {(11u << 18) | (4u << 8), 52'000'000, 52'000'000, 2, 1},                               // HSI/2 x 13
      {(11u << 18) | (15u << 4) | (7u << 8) | (6u << 11), 52'000'000, 101'562, 8192, 4096},  // 101562.5 Hz
  };
  wr(FLASH_ACR, 0x12);
  for (const Tree& t : trees) {
    if (rd(CFGR) & 0xC) wr(CFGR, rd(CFGR) & ~3u);  // back to the HSI to change the PLL
    wr(CR, rd(CR) & ~(1u << 24));
    wr(CFGR, t.cfgr);
    set(CR, 1u << 24);
    wr(CFGR, rd(CFGR) | 2);
    after(0.001);
    const vboard::Clocks& c = board_.clocks();
    EXPECT_EQ(c.sysclk, t.sysclk);
    EXPECT_EQ(c.hclk, t.hclk);
    EXPECT_EQ(c.pclk1_ticks * t.sysclk, kTickHz * t.pclk1_div) << "an exact period, fractions of a hertz too";
    EXPECT_EQ(c.pclk2_ticks * t.sysclk, kTickHz * t.pclk2_div);
    ASSERT_FALSE(board_.failed()) << board_.failure();
  }
}

TEST_F(Models, TooFewFlashWaitStatesAt72MHzIsReported) {
  set(CR, 1u << 16);
  after(0.003);
  wr(CFGR, (1u << 16) | (7u << 18) | (4u << 8) | 2);
  set(CR, 1u << 24);
  after(0.001);
  EXPECT_TRUE(failed_with("wait state"));
}

class ModelsNoHse : public Models {
 protected:
  static vboard::Options no_hse() {
    vboard::Options o;
    o.no_hse = true;
    return o;
  }
  ModelsNoHse() : Models(no_hse()) {}
};

TEST_F(ModelsNoHse, HseNeverReadyAndTheCoreStaysOnHsi) {
  set(CR, 1u << 16);
  after(0.1);
  EXPECT_FALSE(rd(CR) & (1u << 17));
  EXPECT_EQ(board_.clocks().hclk, 8'000'000u);
}

// The crystal's start-up follows the corner, and --hse-startup sets it outright.
TEST(RccTiming, HseStartUpFollowsTheCornerOrTheOption) {
  struct Case {
    const char* timing;
    const char* hse_startup;  // "" for none
    double seconds;
  };
  for (const Case& c : {Case{"fast", "", 0.0005}, Case{"slow", "", 0.005}, Case{"fast", "0.003", 0.003}}) {
    vboard::Options o;
    o.console = "/dev/null";
    o.timing = *vboard::Timing::parse(c.timing);
    if (*c.hse_startup) o.extra["hse-startup"] = c.hse_startup;
    Board b(o);
    b.bus_write(CR, b.bus_read(CR, 4) | (1u << 16), 4);
    b.advance_to(Board::ticks_of(c.seconds) - 1);
    EXPECT_FALSE(b.bus_read(CR, 4) & (1u << 17)) << c.timing << " " << c.hse_startup;
    b.advance_to(Board::ticks_of(c.seconds));
    EXPECT_TRUE(b.bus_read(CR, 4) & (1u << 17)) << c.timing << " " << c.hse_startup;
  }
}

// random:SEED draws uniformly inside each range, the same draws for the same seed.
TEST(RccTiming, RandomDrawsStayInTheRangeAndTheSeedRepeatsThem) {
  const vboard::Range r = vboard::RccTiming::kLseStartup.range;
  vboard::Timing a = *vboard::Timing::parse("random:5"), b = *vboard::Timing::parse("random:5"),
                 c = *vboard::Timing::parse("random:6");
  bool other = false;
  for (int i = 0; i < 100; ++i) {
    const double x = a.pick(r);
    EXPECT_EQ(x, b.pick(r));
    EXPECT_GE(x, r.fast);
    EXPECT_LE(x, r.slow);
    other = other || c.pick(r) != x;
  }
  EXPECT_TRUE(other) << "another seed draws other values";
  EXPECT_FALSE(vboard::Timing::parse("random:x"));
  EXPECT_FALSE(vboard::Timing::parse("typical"));
}

// RCC_APB2RSTR/APB1RSTR: the peripheral goes back to its reset values and stays there,
// losing every write, until its bit is cleared.
TEST(RccReset, PeripheralsHeldInResetByRstrLoseTheirWrites) {
  struct Case {
    const char* what;
    std::uint32_t rstr, bit, reg, value, reset_value;
  };
  const Case cases[] = {
      {"GPIOA", RCC + 0x0C, 1u << 2, GPIOA, 0x44444443, 0x44444444},
      {"USART1", RCC + 0x0C, 1u << 14, USART1 + 8, 69, 0},
      {"PWR", RCC + 0x10, 1u << 28, PWR, 1u << 8, 0},
  };
  for (const Case& c : cases) {
    vboard::Options o;
    o.console = "/dev/null";
    Board b(o);
    b.bus_write(APB2ENR, (1u << 14) | (1u << 2), 4);
    b.bus_write(APB1ENR, 1u << 28, 4);
    b.bus_write(c.reg, c.value, 4);
    EXPECT_EQ(b.bus_read(c.reg, 4), c.value) << c.what;
    b.bus_write(c.rstr, c.bit, 4);
    EXPECT_EQ(b.bus_read(c.reg, 4), c.reset_value) << c.what << ": reset values while held";
    EXPECT_FALSE(b.failed()) << c.what;
    b.bus_write(c.reg, c.value, 4);
    EXPECT_TRUE(b.failed() && b.failure().find("held in reset") != std::string::npos) << c.what;
  }
}

// ---------------------------------------------------------------- BKP and PWR

TEST_F(Models, BackupRegistersNeedClockAndDbpAndSurviveOnlyASystemReset) {
  EXPECT_EQ(rd(BKP + 4), 0u) << "unclocked interface reads 0";
  wr(BKP + 4, 0xA5A5);
  EXPECT_TRUE(failed_with("clock is off"));
}

TEST_F(Models, BackupWriteWithoutDbpIsReported) {
  set(APB1ENR, (1u << 28) | (1u << 27));
  wr(BKP + 4, 0xA5A5);
  EXPECT_TRUE(failed_with("DBP"));
}

TEST_F(Models, BackupRegistersKeepTheirValueAcrossResetAndLoseItOnBdrst) {
  backup_access();
  wr(BKP + 4, 0xA5A5);     // DR1
  wr(BKP + 0xBC, 0x1234);  // DR42
  EXPECT_EQ(rd(BKP + 4), 0xA5A5u);
  board_.system_reset();
  EXPECT_EQ(rd(BKP + 4), 0u) << "clock gate is off again after reset";
  backup_access();
  EXPECT_EQ(rd(BKP + 4), 0xA5A5u);
  EXPECT_EQ(rd(BKP + 0xBC), 0x1234u);
  set(BDCR, 1u << 16);
  wr(BDCR, 0);
  EXPECT_EQ(rd(BKP + 4), 0u);
  EXPECT_FALSE(board_.failed());
}

// BDRST reads back and holds the domain in reset: the LSE stops, BKP takes no write.
TEST_F(Models, BdrstReadsBackAndHoldsTheBackupDomainWithTheLseOff) {
  rtc_on_lse();
  set(BDCR, 1u << 16);
  EXPECT_EQ(rd(BDCR), 1u << 16) << "BDRST reads back; LSEON, LSERDY, RTCSEL and RTCEN are cleared";
  after(5);
  EXPECT_EQ(rd(BDCR), 1u << 16) << "the LSE stays off while held";
  wr(BKP + 4, 0xA5A5);
  EXPECT_TRUE(failed_with("BDRST"));
}

// A slow crystal still starting goes on starting across a reset and off-time: the
// backup file says how long its start-up takes and how far it got.
TEST(LseStartUp, ACrystalStillStartingGoesOnAcrossResetAndOffTime) {
  const std::string file = temp_path("lse_backup.txt");
  std::remove(file.c_str());
  auto board_options = [&](double off) {
    vboard::Options o;
    o.backup = file;
    o.console = "/dev/null";
    o.off_seconds = off;
    o.extra["lse-startup"] = "6";
    return o;
  };
  auto lse_ready = [](Board& b) { return (b.bus_read(BDCR, 4) & 2) != 0; };
  {
    Board b(board_options(0));
    b.bus_write(APB1ENR, (1u << 28) | (1u << 27), 4);
    b.bus_write(PWR, 1u << 8, 4);
    b.bus_write(BDCR, 1, 4);  // LSEON
    b.advance_to(Board::ticks_of(2));
    b.system_reset();
    EXPECT_FALSE(lse_ready(b)) << "a reset does not make a starting crystal ready";
    b.advance_to(Board::ticks_of(3));
    EXPECT_FALSE(lse_ready(b));
    b.finish();  // 3 s of 6
  }
  {
    Board b(board_options(2));  // 5 s of 6
    EXPECT_FALSE(lse_ready(b));
    b.advance_to(Board::ticks_of(0.99));
    EXPECT_FALSE(lse_ready(b));
    b.advance_to(Board::ticks_of(1.01));
    EXPECT_TRUE(lse_ready(b)) << "ready 6 s after it was switched on";
    b.finish();
  }
  {
    Board b(board_options(100));
    EXPECT_TRUE(lse_ready(b)) << "a crystal that started stays running on the battery";
  }
  std::remove(file.c_str());
}

// ---------------------------------------------------------------- RTC

TEST_F(Models, RtcCounterReadBeforeResynchronisationIsReported) {
  rd(RTC_CNTL);
  EXPECT_TRUE(failed_with("RSF"));
}

TEST_F(Models, RtcRsfSetsOneLseEdgeAfterItIsCleared) {
  rtc_on_lse();
  EXPECT_TRUE(rd(RTC_CRL) & 8);
  wr(RTC_CRL, rd(RTC_CRL) & ~8u);
  EXPECT_FALSE(rd(RTC_CRL) & 8);
  after_ticks(kLsePeriod + 1);
  EXPECT_TRUE(rd(RTC_CRL) & 8);
}

TEST_F(Models, RtcPrescalerWrittenOutsideConfigurationModeIsReported) {
  rtc_on_lse();
  wr(RTC_PRLL, 32767);
  EXPECT_TRUE(failed_with("outside configuration mode"));
}

TEST_F(Models, RtcRegisterWrittenWhileRtoffIsLowIsReported) {
  rtc_on_lse();
  rtc_config(32767, 0);
  wr(RTC_CRH, 1);
  EXPECT_TRUE(failed_with("RTOFF = 0"));
}

TEST_F(Models, RtcWriteCompletesThreeLseEdgesAfterLeavingConfigurationMode) {
  rtc_on_lse();
  rtc_config(32767, 0);
  EXPECT_FALSE(rd(RTC_CRL) & 0x20) << "RTOFF low while the write is in progress";
  after_ticks(2 * kLsePeriod);
  EXPECT_FALSE(rd(RTC_CRL) & 0x20);
  after_ticks(kLsePeriod);
  EXPECT_TRUE(rd(RTC_CRL) & 0x20);
  wr(RTC_CRL, rd(RTC_CRL) | 0x10);
  EXPECT_FALSE(board_.failed());
}

TEST_F(Models, RtcCountsSecondsFromTheLseAndRaisesTheSecondInterrupt) {
  rtc_on_lse();
  rtc_config(32767, 100);
  after_ticks(3 * kLsePeriod);
  EXPECT_EQ(counter(), 100u);
  EXPECT_EQ(rd(RTC_DIVL), 32767u);
  wr(RTC_CRH, 1);  // SECIE
  board_.nvic().set_enabled(16 + vboard::Rtc::kIrq, true);
  after(0.999);
  EXPECT_EQ(counter(), 100u);
  EXPECT_FALSE(board_.nvic().pending(16 + vboard::Rtc::kIrq));
  after(0.002);
  EXPECT_EQ(counter(), 101u);
  EXPECT_TRUE(rd(RTC_CRL) & 1) << "SECF";
  EXPECT_TRUE(board_.nvic().pending(16 + vboard::Rtc::kIrq));
  wr(RTC_CRL, rd(RTC_CRL) & ~1u);  // acknowledge: the line drops
  board_.nvic().set_pending(16 + vboard::Rtc::kIrq, false);
  EXPECT_FALSE(board_.nvic().pending(16 + vboard::Rtc::kIrq));
  after(3600);
  EXPECT_EQ(counter(), 3701u);
  EXPECT_FALSE(board_.failed());
}

// A crystal 200 ppm slow (a cold one) loses 4 s in 20000; the option takes -200 to +20 ppm.
class ModelsSlowLse : public Models {
 protected:
  static vboard::Options lse_ppm(const std::string& ppm) {
    vboard::Options o;
    o.extra["lse-ppm"] = ppm;
    return o;
  }
  ModelsSlowLse() : Models(lse_ppm("-200")) {}
};

TEST_F(ModelsSlowLse, RtcCountsTheCrystalsOwnSeconds) {
  rtc_on_lse();
  rtc_config(32767, 0);
  after(20000.5);
  EXPECT_EQ(counter(), 19996u);
  EXPECT_FALSE(board_.failed());
  for (const char* wrong : {"-200.5", "21", "slow"}) {
    vboard::Options o = lse_ppm(wrong);
    o.console = "/dev/null";
    EXPECT_THROW(Board{o}, std::invalid_argument) << wrong;
  }
}

TEST_F(Models, RtcCounterAndBackupRegistersGoThroughTheBackupFileAndCountWhileOff) {
  const std::string file = temp_path("backup.txt");
  std::remove(file.c_str());
  {
    vboard::Options o;
    o.backup = file;
    o.console = "/dev/null";
    Board b(o);
    b.bus_write(APB1ENR, (1u << 28) | (1u << 27), 4);
    b.bus_write(PWR, 1u << 8, 4);
    b.bus_write(BKP + 4, 0xA5A5, 4);
    b.bus_write(BDCR, 1, 4);
    b.advance_to(b.now() + kTickHz / 2);
    b.bus_write(BDCR, 1 | (1u << 8) | (1u << 15), 4);  // RTC on the LSE before it runs
    b.advance_to(b.now() + 10 * kTickHz);
    b.finish();
  }
  for (const double off : {0.0, 100.0}) {
    SCOPED_TRACE(off);
    vboard::Options o;
    o.backup = file;
    o.console = "/dev/null";
    o.off_seconds = off;
    Board b(o);
    vboard::Rtc& rtc = b.parts().rtc;
    // the reset prescaler is 0x8000: one tick per 32769 LSE periods, from the end of
    // the crystal's start-up on
    const double counted = 10.5 - std::max(0.5, vboard::RccTiming::kLseStartup.range.typ);
    const std::uint32_t expected = static_cast<std::uint32_t>((counted + off) * 32768 / 32769);
    EXPECT_EQ(rtc.counter(), expected);
    b.bus_write(APB1ENR, 1u << 27, 4);
    EXPECT_EQ(b.bus_read(BKP + 4, 4), 0xA5A5u);
  }
  std::remove(file.c_str());
}

// ---------------------------------------------------------------- SysTick

TEST_F(Models, SysTickCountsTheCoreClockAndPendsAtEachReload) {
  auto& systick = board_.parts().core.systick;
  wr(SYST + 4, 71);  // LOAD: 72 core cycles a period
  wr(SYST + 8, 0);
  wr(SYST, 7);
  const Tick cycle = kTickHz / 8'000'000;  // HSI core clock
  after_ticks(72 * cycle - 1);
  EXPECT_EQ(systick.wraps(), 0u);
  after_ticks(1);
  EXPECT_EQ(systick.wraps(), 1u);
  EXPECT_TRUE(board_.nvic().pending(15));
  EXPECT_TRUE(rd(SYST) & (1u << 16)) << "COUNTFLAG";
  EXPECT_FALSE(rd(SYST) & (1u << 16)) << "cleared by the read";
  after_ticks(72 * cycle * 999);
  EXPECT_EQ(systick.wraps(), 1000u);
  wr(SYST, 6);  // stop
  const std::uint32_t held = rd(SYST + 8);
  after(0.01);
  EXPECT_EQ(rd(SYST + 8), held);
  EXPECT_EQ(systick.wraps(), 1000u);
}

TEST_F(Models, AccessToAnAddressWithNothingBehindItIsReported) {
  rd(0x40013400);  // between SPI1 and USART1: no device there
  EXPECT_TRUE(failed_with("no peripheral there"));
}

TEST_F(Models, AircrTakesPrigroupOnlyWithItsKey) {
  wr(0xE000ED0C, 0x05FA0500);
  EXPECT_EQ(board_.nvic().prigroup(), 5u);
  EXPECT_EQ(rd(0xE000ED0C), 0xFA050500u);
  wr(0xE000ED0C, 0x00000600);
  EXPECT_EQ(board_.nvic().prigroup(), 5u);
  EXPECT_TRUE(failed_with("VECTKEY"));
}

TEST(Scb, VtorTakesOnlyATableAlignedToItsSize) {
  struct Case {
    std::uint32_t vtor;
    const char* failure;  // nullptr: taken
  };
  // 76 vectors (304 bytes): the table sits on a multiple of 512
  const Case cases[] = {{0x08000000, nullptr},
                        {0x20000200, nullptr},
                        {0x08004000, nullptr},
                        {0x08000080, "not aligned to 512 bytes"},
                        {0x20000100, "not aligned to 512 bytes"},
                        {0x08000004, "outside TBLOFF"}};
  for (const Case& c : cases) {
    vboard::Options o;
    o.console = "/dev/null";
    vboard::Board b(o);
    b.bus_write(0xE000ED08, c.vtor, 4);
    if (!c.failure) {
      EXPECT_FALSE(b.failed()) << std::hex << c.vtor << ": " << b.failure();
      EXPECT_EQ(b.bus_read(0xE000ED08, 4), c.vtor);
    } else {
      EXPECT_TRUE(b.failed() && b.failure().find(c.failure) != std::string::npos) << std::hex << c.vtor;
    }
  }
}

// A bit-band alias acts on the region at the width of the access to it: a word write to
// the alias of a GPIO register is a word read-modify-write of that register (GPIO takes
// word accesses only), a byte write to SRAM's alias changes one byte.
TEST_F(Models, BitBandAliasesActAtTheWidthOfTheAccess) {
  set(APB2ENR, 1u << 2);  // GPIOA
  const std::uint32_t odr = GPIOA + 0x0C;
  const auto alias = [](std::uint32_t region, std::uint32_t base, std::uint32_t address, unsigned bit) {
    return base + 32 * (address - region) + 4 * bit;
  };
  wr(alias(0x40000000, 0x42000000, odr, 5), 1);      // PA5 high
  wr(alias(0x40000000, 0x42000000, odr + 1, 1), 1);  // PA9 high: bit 1 of ODR's second byte
  ASSERT_FALSE(board_.failed()) << board_.failure();
  EXPECT_EQ(rd(odr), (1u << 5) | (1u << 9));
  EXPECT_EQ(rd(alias(0x40000000, 0x42000000, odr, 9)), 1u);
  wr(alias(0x40000000, 0x42000000, odr, 5), 0);
  EXPECT_EQ(rd(odr), 1u << 9);

  wr(0x20000100, 0xA5A5A5A5);
  wr(alias(0x20000000, 0x22000000, 0x20000102, 0), 0, 1);  // a byte write: bit 16 cleared
  EXPECT_EQ(rd(0x20000100), 0xA5A4A5A5u);
  EXPECT_EQ(rd(alias(0x20000000, 0x22000000, 0x20000100, 31), 2), 1u);
  EXPECT_FALSE(board_.failed()) << board_.failure();
}

// ---------------------------------------------------------------- USART1

class UsartModel : public Models {
 protected:
  static vboard::Options to_file() {
    vboard::Options o;
    o.console = temp_path("console.txt");
    return o;
  }
  UsartModel() : Models(to_file()) {}
  void port_up() {
    set(APB2ENR, (1u << 14) | (1u << 2));             // USART1, GPIOA
    wr(GPIOA + 4, (rd(GPIOA + 4) & ~0xF0u) | 0xB0u);  // PA9 alternate push-pull, 50 MHz
    wr(USART1 + 8, 69);                               // 8 MHz / 69 = 115942 baud
    wr(USART1 + 0xC, (1u << 13) | (1u << 3));         // UE, TE
  }
  std::uint32_t sr() { return rd(USART1); }
};

TEST_F(UsartModel, ByteTakesTenBitTimesAndTxeTcFollow) {
  port_up();
  const Tick frame = 10 * 69 * (kTickHz / 8'000'000);
  wr(USART1 + 4, 'x');
  EXPECT_TRUE(sr() & 0x80) << "TXE: moved to the shift register at once";
  EXPECT_FALSE(sr() & 0x40) << "TC";
  wr(USART1 + 4, 'y');
  EXPECT_FALSE(sr() & 0x80);
  after_ticks(frame - 1);
  EXPECT_TRUE(board_.console().raw().empty());
  after_ticks(1);
  EXPECT_EQ(board_.console().raw().size(), 1u);
  EXPECT_TRUE(sr() & 0x80);
  EXPECT_FALSE(sr() & 0x40);
  after_ticks(frame);
  EXPECT_TRUE(sr() & 0x40);
  EXPECT_EQ(board_.console().text(), "xy");
}

TEST_F(UsartModel, ByteWithTheTxPinNotInAlternateModeIsReported) {
  port_up();
  wr(GPIOA + 4, 0x44444444);
  wr(USART1 + 4, 'x');
  EXPECT_TRUE(failed_with("PA9"));
}

TEST_F(UsartModel, WriteWhileTheClockIsOffIsReported) {
  wr(USART1 + 0xC, 1u << 13);
  EXPECT_TRUE(failed_with("clock is off"));
}

TEST(Console, ShowsGbkAsUtf8AndInvalidBytesAsTheyCame) {
  const std::string file = temp_path("gbk.txt");
  {
    vboard::Console c(file);
    for (unsigned char b : std::string("\xB5\xC8\xB4\xFD ok \x80\xB5")) c.put(b);
    EXPECT_EQ(c.text().substr(0, 10), "\xE7\xAD\x89\xE5\xBE\x85 ok ");  // 等待
    EXPECT_EQ(c.raw().size(), 10u);
  }
  std::remove(file.c_str());
}

}  // namespace
