// The Bringup image on the vboard program: the calendar once a second on the console,
// kept across runs through --backup, counted on during --off, still running when the LSE
// crystal is missing (counted on the core clock) and when the HSE crystal is (at 64 MHz).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome : vboard_run::Result {
  std::vector<long> seconds;  // each calendar line as seconds since 2021-10-18 00:00:00
};

// One scratch folder per test, one tag per run: CTest may run the tests side by side.
class Bringup : public testing::Test {
 protected:
  Outcome run(double seconds, const std::vector<std::string>& args) {
    const vboard_run::Request request{.image = "Bringup", .seconds = seconds, .args = args};
    Outcome r{vboard_run::run(dir, "run" + std::to_string(runs++), request), {}};
    const std::regex line(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))");
    std::istringstream lines(r.console);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      EXPECT_EQ(m[1].str() + "-" + m[2].str() + "-" + m[3].str(), "2021-10-18") << l;
      r.seconds.push_back(std::stol(m[4]) * 3600 + std::stol(m[5]) * 60 + std::stol(m[6]));
    }
    return r;
  }

  vboard_run::ScratchDir dir{std::string("vboard_bringup_") +
                             testing::UnitTest::GetInstance()->current_test_info()->name()};
  int runs = 0;
};

constexpr long kBase = 19 * 3600 + 5 * 60;  // 19:05:00

void expect_consecutive(const Outcome& r) {
  for (std::size_t i = 1; i < r.seconds.size(); ++i) EXPECT_EQ(r.seconds[i], r.seconds[i - 1] + 1) << r.console;
}

TEST_F(Bringup, PrintsTheCalendarOnceASecondFromTheBaseTime) {
  const Outcome r = run(3.5, {"--battery-lost"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.seconds.size(), 3u) << r.console;
  EXPECT_LE(r.seconds.size(), 4u) << r.console;
  EXPECT_EQ(r.seconds.front(), kBase);
  expect_consecutive(r);
}

TEST_F(Bringup, KeepsTheClockAcrossRunsWithTheBackupDomainAndCountsWhileOff) {
  const fs::path backup = dir / "backup.txt";
  const std::string keep = backup.string();

  const Outcome first = run(2.5, {"--backup", keep});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_FALSE(first.seconds.empty());
  EXPECT_EQ(first.seconds.front(), kBase);
  ASSERT_TRUE(fs::exists(backup));

  const Outcome second = run(1.5, {"--backup", keep});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_FALSE(second.seconds.empty());
  // the warm start continues from the counter: no jump back to the base time
  EXPECT_GE(second.seconds.front(), first.seconds.back());
  EXPECT_LE(second.seconds.front(), first.seconds.back() + 1);
  expect_consecutive(second);

  const Outcome third = run(1.5, {"--off", "100", "--backup", keep});
  ASSERT_EQ(third.status, 0) << third.err;
  ASSERT_FALSE(third.seconds.empty());
  EXPECT_GE(third.seconds.front(), second.seconds.back() + 100);
  EXPECT_LE(third.seconds.front(), second.seconds.back() + 101);

  const Outcome lost = run(1, {"--backup", keep, "--battery-lost"});
  ASSERT_FALSE(lost.seconds.empty());
  EXPECT_EQ(lost.seconds.front(), kBase);
}

TEST_F(Bringup, WithoutTheLseCrystalTheCalendarStillRuns) {
  const Outcome r = run(6, {"--no-lse", "--battery-lost"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.seconds.size(), 2u) << r.console;
  EXPECT_EQ(r.seconds.front(), kBase);
  expect_consecutive(r);
}

TEST_F(Bringup, WithoutTheHseCrystalTheCoreRunsAt64MHzFromTheHsiAndSaysSo) {
  // SystemCoreClock states the 64 MHz, so Delay_ms(1000) is still a second: a line a second
  const Outcome r = run(3.5, {"--no-hse", "--battery-lost"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.console.find("<<-CLOCK-ERROR->> HSE not ready, core clock 64 MHz from the HSI\n"), 0u) << r.console;
  ASSERT_GE(r.seconds.size(), 3u) << r.console;
  EXPECT_LE(r.seconds.size(), 4u) << r.console;
  expect_consecutive(r);
}

}  // namespace
