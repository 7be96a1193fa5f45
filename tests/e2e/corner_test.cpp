// Both clocks at the corners of their parts' datasheets: every timing parameter of every
// model at its fast end, typical, slow end, and drawn at random per event (a few seeds).
// At each corner a new board shows the five lines with a reading, its RTC ends on the
// crystal, a reset and power-off keep Tessaly's time, and the glyph loader finishes.
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

constexpr std::uint16_t kMarker = 0xA5A5;
constexpr double kRunSeconds = 12;  // the slow LSE (6 s) and a few passes after it

const std::vector<std::string> kCorners = {"fast", "typ", "slow", "random:1", "random:7", "random:2024"};

// A tag safe for file names.
std::string tag_of(std::string corner) {
  for (char& c : corner)
    if (c == ':') c = '-';
  return corner;
}

// The screen has five lines, the title and a reading among them.
testing::AssertionResult shows_a_reading(const Result& r, const std::string& title) {
  if (r.lines.size() == 5 && r.lines[2] == title && r.lines[3].find("当前温度 : 23.0") == 0 &&
      r.lines[4].find("当前湿度 : 45.0") == 0)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no reading on the screen" << describe(r);
}

struct TessalyCorner {
  Result new_board, reset, off;
  Backup after_new_board, after_reset, after_off;
};

struct BrinmorCorner {
  Result new_board;
  Backup after;
};

class Corners : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("corners");
    for (const std::string& corner : kCorners) {
      const std::string t = tag_of(corner);
      const std::string backup = (scratch / (t + "-tessaly-backup.txt")).string();
      TessalyCorner c;
      c.new_board =
          run(*scratch, t + "-tessaly-1-new", {"Tessaly", kRunSeconds, {"--timing", corner, "--backup", backup}});
      c.after_new_board = read_backup(backup);
      c.reset = run(*scratch, t + "-tessaly-2-reset", {"Tessaly", 2.5, {"--timing", corner, "--backup", backup}});
      c.after_reset = read_backup(backup);
      c.off = run(*scratch, t + "-tessaly-3-off",
                  {"Tessaly", 2.5, {"--timing", corner, "--backup", backup, "--off", "100"}});
      c.after_off = read_backup(backup);
      tessaly.push_back(c);

      const std::string brinmor_backup = (scratch / (t + "-brinmor-backup.txt")).string();
      BrinmorCorner b;
      b.new_board =
          run(*scratch, t + "-brinmor", {"Brinmor", kRunSeconds, {"--timing", corner, "--backup", brinmor_backup}});
      b.after = read_backup(brinmor_backup);
      brinmor.push_back(b);
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline std::vector<TessalyCorner> tessaly;
  static inline std::vector<BrinmorCorner> brinmor;
};

TEST_F(Corners, TessalyShowsTheClockAndAReadingAndEndsOnTheCrystal) {
  for (std::size_t i = 0; i < kCorners.size(); ++i) {
    SCOPED_TRACE(kCorners[i]);
    const TessalyCorner& c = tessaly[i];
    ASSERT_TRUE(clean(c.new_board));
    EXPECT_TRUE(shows_a_reading(c.new_board, kTessalyTitle));
    EXPECT_TRUE(shows_counted_clock(c.new_board, kTessalyBase, c.after_new_board.rtc_cnt, tessaly_screen));
    EXPECT_EQ(c.after_new_board.dr[0], kMarker);
    EXPECT_EQ(c.after_new_board.rtcsel, 1u);
    EXPECT_EQ(c.after_new_board.rtc_prl, 32767u);
  }
}

TEST_F(Corners, TessalyKeepsItsTimeAcrossAResetAndPowerOff) {
  for (std::size_t i = 0; i < kCorners.size(); ++i) {
    SCOPED_TRACE(kCorners[i]);
    const TessalyCorner& c = tessaly[i];
    ASSERT_TRUE(clean(c.reset));
    ASSERT_TRUE(clean(c.off));
    EXPECT_EQ(c.reset.console_raw, "") << "a warm start";
    EXPECT_GE(c.after_reset.rtc_cnt, c.after_new_board.rtc_cnt + 2);
    EXPECT_LE(c.after_reset.rtc_cnt, c.after_new_board.rtc_cnt + 3);
    EXPECT_GE(c.after_off.rtc_cnt, c.after_reset.rtc_cnt + 102);
    EXPECT_LE(c.after_off.rtc_cnt, c.after_reset.rtc_cnt + 103);
    EXPECT_TRUE(shows_counted_clock(c.reset, kTessalyBase, c.after_reset.rtc_cnt, tessaly_screen));
    EXPECT_TRUE(shows_counted_clock(c.off, kTessalyBase, c.after_off.rtc_cnt, tessaly_screen));
  }
}

TEST_F(Corners, BrinmorShowsTheClockAndAReadingAndEndsOnTheCrystal) {
  for (std::size_t i = 0; i < kCorners.size(); ++i) {
    SCOPED_TRACE(kCorners[i]);
    const BrinmorCorner& b = brinmor[i];
    ASSERT_TRUE(clean(b.new_board));
    EXPECT_TRUE(shows_a_reading(b.new_board, kBrinmorTitle));
    ASSERT_FALSE(b.new_board.stats.sensor_starts.empty());
    // the last pass read about 20 ms after it began
    EXPECT_TRUE(shows_brinmor_at(b.new_board, b.new_board.stats.sensor_starts.back() - 0.02));
    EXPECT_EQ(b.after.rtcsel, 1u);
    for (unsigned n = 0; n < b.after.dr.size(); ++n) EXPECT_EQ(b.after.dr[n], 0) << "BKP_DR" << n + 1;
  }
}

// A crystal at the datasheet's start-up times beyond 6 s: the clock counts meanwhile, the
// backup domain is left alone across a reset, and the RTC ends on the crystal.
class SlowCrystal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("slow_crystal");
    const std::string backup = (scratch / "backup.txt").string();
    // the crystal needs 32 s (-30 degrees C); a reset at 20 s, and it goes on starting
    first = run(*scratch, "1-first-20s", {"Tessaly", 20, {"--lse-startup", "32", "--backup", backup}});
    after_first = read_backup(backup);
    second = run(*scratch, "2-reset-20s", {"Tessaly", 20, {"--lse-startup", "32", "--backup", backup}});
    after_second = read_backup(backup);
    // a crystal at the datasheet's 6 s: the time survives a reset and power-off
    const std::string six = (scratch / "six-backup.txt").string();
    six_first = run(*scratch, "six-1", {"Tessaly", 9, {"--lse-startup", "6", "--backup", six}});
    six_after_first = read_backup(six);
    six_reset = run(*scratch, "six-2-reset", {"Tessaly", 2.5, {"--lse-startup", "6", "--backup", six}});
    six_after_reset = read_backup(six);
    six_off = run(*scratch, "six-3-off", {"Tessaly", 2.5, {"--lse-startup", "6", "--backup", six, "--off", "600"}});
    six_after_off = read_backup(six);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result first, second, six_first, six_reset, six_off;
  static inline Backup after_first, after_second, six_after_first, six_after_reset, six_after_off;
};

TEST_F(SlowCrystal, TheClockCountsWhileTheCrystalStartsAndTheBackupDomainIsKeptAcrossAReset) {
  ASSERT_TRUE(clean(first));
  EXPECT_EQ(first.console_raw, "") << "a crystal within its datasheet start-up is no fault";
  EXPECT_TRUE(first.lines.size() >= 2 && (first.lines[1] == tessaly_time_line(later(kTessalyBase, 19)) ||
                                          first.lines[1] == tessaly_time_line(later(kTessalyBase, 18))))
      << describe(first);
  EXPECT_EQ(after_first.rtcsel, 0u) << "no clock for the RTC yet";
  EXPECT_TRUE(after_first.lseon) << "the crystal goes on starting";

  ASSERT_TRUE(clean(second));
  EXPECT_EQ(second.console_raw, "") << "taken 12 s into the second run";
  EXPECT_EQ(after_second.dr[0], kMarker);
  EXPECT_EQ(after_second.rtcsel, 1u);
  EXPECT_TRUE(shows_counted_clock(second, kTessalyBase, after_second.rtc_cnt, tessaly_screen));
  EXPECT_GE(after_second.rtc_cnt, 18u) << "the time runs on from the seconds counted";
}

TEST_F(SlowCrystal, WithASixSecondCrystalTheTimeSurvivesAResetAndPowerOff) {
  ASSERT_TRUE(clean(six_first));
  EXPECT_EQ(six_first.console_raw, "");
  EXPECT_EQ(six_after_first.dr[0], kMarker);
  ASSERT_TRUE(clean(six_reset));
  ASSERT_TRUE(clean(six_off));
  EXPECT_GE(six_after_reset.rtc_cnt, six_after_first.rtc_cnt + 2);
  EXPECT_GE(six_after_off.rtc_cnt, six_after_reset.rtc_cnt + 602);
  EXPECT_LE(six_after_off.rtc_cnt, six_after_reset.rtc_cnt + 603);
  EXPECT_TRUE(shows_counted_clock(six_off, kTessalyBase, six_after_off.rtc_cnt, tessaly_screen));
}

}  // namespace
}  // namespace e2e
