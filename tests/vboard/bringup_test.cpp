// The Bringup image on the vboard program: the calendar once a second on the console,
// kept across runs through --backup, counted on during --off, and still running on the
// LSI when the LSE crystal is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kVboard = std::string(HOST_BUILD_DIR) + "/vboard";
const std::string kImage = std::string(FW_OUTPUT_DIR) + "/Bringup.elf";

struct Outcome {
  int status = -1;
  std::string console;
  std::vector<long> seconds;  // each calendar line as seconds since 2021-10-18 00:00:00
  std::string stderr_text;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome run(const std::string& args) {
  // one set of files per test: CTest may run the tests side by side
  const fs::path dir = fs::temp_directory_path();
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const fs::path console = dir / ("vboard_" + name + "_console.txt"), err = dir / ("vboard_" + name + "_stderr.txt");
  const std::string cmd =
      kVboard + " " + kImage + " " + args + " --console " + console.string() + " 2>" + err.string();
  Outcome r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.console = slurp(console);
  r.stderr_text = slurp(err);
  fs::remove(console);
  fs::remove(err);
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

constexpr long kBase = 19 * 3600 + 5 * 60;  // 19:05:00

void expect_consecutive(const Outcome& r) {
  for (std::size_t i = 1; i < r.seconds.size(); ++i) EXPECT_EQ(r.seconds[i], r.seconds[i - 1] + 1) << r.console;
}

TEST(Bringup, PrintsTheCalendarOnceASecondFromTheBaseTime) {
  const Outcome r = run("--seconds 3.5 --battery-lost");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  ASSERT_GE(r.seconds.size(), 3u) << r.console;
  EXPECT_LE(r.seconds.size(), 4u) << r.console;
  EXPECT_EQ(r.seconds.front(), kBase);
  expect_consecutive(r);
}

TEST(Bringup, KeepsTheClockAcrossRunsWithTheBackupDomainAndCountsWhileOff) {
  const fs::path backup = fs::temp_directory_path() / "vboard_bringup_backup.txt";
  fs::remove(backup);
  const std::string keep = " --backup " + backup.string();

  const Outcome first = run("--seconds 2.5" + keep);
  ASSERT_EQ(first.status, 0) << first.stderr_text;
  ASSERT_FALSE(first.seconds.empty());
  EXPECT_EQ(first.seconds.front(), kBase);
  ASSERT_TRUE(fs::exists(backup));

  const Outcome second = run("--seconds 1.5" + keep);
  ASSERT_EQ(second.status, 0) << second.stderr_text;
  ASSERT_FALSE(second.seconds.empty());
  // the warm start continues from the counter: no jump back to the base time
  EXPECT_GE(second.seconds.front(), first.seconds.back());
  EXPECT_LE(second.seconds.front(), first.seconds.back() + 1);
  expect_consecutive(second);

  const Outcome third = run("--seconds 1.5 --off 100" + keep);
  ASSERT_EQ(third.status, 0) << third.stderr_text;
  ASSERT_FALSE(third.seconds.empty());
  EXPECT_GE(third.seconds.front(), second.seconds.back() + 100);
  EXPECT_LE(third.seconds.front(), second.seconds.back() + 101);

  const Outcome lost = run("--seconds 1" + keep + " --battery-lost");
  ASSERT_FALSE(lost.seconds.empty());
  EXPECT_EQ(lost.seconds.front(), kBase);
  fs::remove(backup);
}

TEST(Bringup, WithoutTheLseCrystalTheCalendarStillRuns) {
  const Outcome r = run("--seconds 6 --no-lse --battery-lost");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  ASSERT_GE(r.seconds.size(), 2u) << r.console;
  EXPECT_EQ(r.seconds.front(), kBase);
  expect_consecutive(r);
}

TEST(Bringup, WithoutTheHseCrystalEverythingRunsNineTimesSlower) {
  // Delay_ms(1000) is 9 s of the 8 MHz HSI: one line in 8 s instead of eight
  const Outcome r = run("--seconds 8 --no-hse --battery-lost");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.seconds.size(), 1u) << r.console;
}

}  // namespace
