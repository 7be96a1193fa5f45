// Boards whose crystals do not start. Without the 32.768 kHz crystal the RTC set-up
// gives up after about 3 s, runs the RTC from the LSI, says so once on the console and
// leaves the backup marker out: the clock runs while powered and starts from the
// beginning at every reset. Without the 8 MHz crystal the firmware runs from the 8 MHz
// internal oscillator and every delay lasts nine times as long.
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

constexpr std::uint16_t kMarker = 0xA5A5;
const std::string kLseReport = "<<-RTC-ERROR->> LSE not ready, RTC on LSI; time not kept across resets\n";

class TessalyWithoutLse : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 5.2;

  static void SetUpTestSuite() {
    scratch.open("tessaly_without_lse");
    const std::string backup = (scratch / "backup.txt").string();
    // a board that ran on its crystal, then lost it
    good = run(*scratch, "1-good-crystal", {"Tessaly", 0.5, {"--backup", backup}});
    after_good = read_backup(backup);
    dead = run(*scratch, "2-dead-crystal", {"Tessaly", kRunSeconds, {"--backup", backup, "--no-lse"}});
    after_dead = read_backup(backup);
    dead_again = run(*scratch, "3-off-and-on", {"Tessaly", 3.3, {"--backup", backup, "--no-lse", "--off", "100"}});
    after_dead_again = read_backup(backup);
    mended = run(*scratch, "4-crystal-mended", {"Tessaly", 0.5, {"--backup", backup}});
    after_mended = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result good, dead, dead_again, mended;
  static inline Backup after_good, after_dead, after_dead_again, after_mended;
};

TEST_F(TessalyWithoutLse, ADeadCrystalIsReportedOnceAndTheClockRunsFromTheLsi) {
  ASSERT_TRUE(clean(good));
  ASSERT_EQ(after_good.dr[0], kMarker);
  ASSERT_TRUE(completed(dead));
  EXPECT_EQ(dead.console_raw, kLseReport);
  ASSERT_FALSE(dead.stats.sensor_starts.empty()) << describe(dead);
  EXPECT_GT(dead.stats.sensor_starts[0], 2.9) << "the first pass comes after the bounded wait for the crystal";
  EXPECT_LT(dead.stats.sensor_starts[0], 3.5);
  // the marker was there, but a warm start needs the crystal running too
  EXPECT_EQ(after_dead.dr[0], 0) << "the backup domain was reset and no marker written";
  EXPECT_EQ(after_dead.rtcsel, 2u) << "the RTC runs from the LSI";
  EXPECT_EQ(after_dead.rtc_prl, 39999u);
  EXPECT_GE(after_dead.rtc_cnt, 2u);
  EXPECT_TRUE(shows_counted_clock(dead, kTessalyBase, after_dead.rtc_cnt, tessaly_screen));
  EXPECT_NE(dead.lines.at(1), tessaly_time_line(kTessalyBase)) << "the clock runs on while powered";
}

TEST_F(TessalyWithoutLse, TheTimeIsNotKeptAcrossPowerOff) {
  ASSERT_TRUE(completed(dead_again));
  EXPECT_EQ(dead_again.console_raw, kLseReport);
  EXPECT_TRUE(shows(dead_again, tessaly_screen(kTessalyBase)));
  EXPECT_LE(after_dead_again.rtc_cnt, 1u);
}

TEST_F(TessalyWithoutLse, WithTheCrystalMendedTheFirstTimeSetUpWritesTheMarkerAgain) {
  ASSERT_TRUE(clean(mended));
  EXPECT_TRUE(shows(mended, tessaly_screen(kTessalyBase)));
  EXPECT_EQ(after_mended.dr[0], kMarker);
  EXPECT_EQ(after_mended.rtcsel, 1u);
  EXPECT_EQ(after_mended.rtc_prl, 32767u);
}

class BrinmorWithoutLse : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("brinmor_without_lse");
    const std::string backup = (scratch / "backup.txt").string();
    dead = run(*scratch, "dead-crystal", {"Brinmor", 3.4, {"--backup", backup, "--no-lse"}});
    after = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result dead;
  static inline Backup after;
};

TEST_F(BrinmorWithoutLse, ADeadCrystalIsReportedOnceAndTheClockStartsFromTheLoadValues) {
  ASSERT_TRUE(completed(dead));
  EXPECT_EQ(dead.console_raw, kLseReport);
  ASSERT_FALSE(dead.stats.sensor_starts.empty()) << describe(dead);
  EXPECT_GT(dead.stats.sensor_starts[0], 2.9);
  EXPECT_LT(dead.stats.sensor_starts[0], 3.5);
  EXPECT_TRUE(shows(dead, brinmor_screen(kBrinmorStart)));
  EXPECT_EQ(after.rtcsel, 2u);
  EXPECT_EQ(after.rtc_prl, 39999u);
  EXPECT_EQ(after.dr[0], 0);
}

class WithoutHse : public testing::Test {
 protected:
  static constexpr double kTessalySeconds = 12, kBrinmorSeconds = 20;

  static void SetUpTestSuite() {
    scratch.open("without_hse");
    tessaly = run(*scratch, "tessaly",
                  {"Tessaly", kTessalySeconds, {"--no-hse", "--backup", (scratch / "tessaly-backup.txt").string()}});
    tessaly_after = read_backup(scratch / "tessaly-backup.txt");
    brinmor = run(*scratch, "brinmor",
                  {"Brinmor", kBrinmorSeconds, {"--no-hse", "--backup", (scratch / "brinmor-backup.txt").string()}});
    brinmor_after = read_backup(scratch / "brinmor-backup.txt");
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result tessaly, brinmor;
  static inline Backup tessaly_after, brinmor_after;
};

TEST_F(WithoutHse, TessalyRunsWithNineSecondPasses) {
  ASSERT_TRUE(clean(tessaly));
  // The RTC keeps real time on its own crystal, but the 1 s pause lasts 9 s: after
  // 12 s the screen still shows the second pass, 9 s after the first (at 19:05:00).
  EXPECT_GE(tessaly_after.rtc_cnt, 11u);
  ASSERT_GE(tessaly.lines.size(), 2u) << describe(tessaly);
  EXPECT_EQ(tessaly.lines[0], date_line(kTessalyBase));
  bool nine_seconds_on = false;
  for (int s = 8; s <= 10; ++s) nine_seconds_on |= tessaly.lines[1] == tessaly_time_line(later(kTessalyBase, s));
  EXPECT_TRUE(nine_seconds_on) << describe(tessaly);
}

TEST_F(WithoutHse, BrinmorRunsWithEighteenSecondPasses) {
  ASSERT_TRUE(clean(brinmor));
  const auto& starts = brinmor.stats.sensor_starts;  // Brinmor reads on every pass
  ASSERT_EQ(starts.size(), 2u) << describe(brinmor);
  EXPECT_GT(starts[1] - starts[0], 9 * 2.0);
  EXPECT_LT(starts[1] - starts[0], 9 * 2.1);
  const RtcTrace rtc(brinmor_after, kBrinmorSeconds);
  ASSERT_GE(brinmor.lines.size(), 2u) << describe(brinmor);
  EXPECT_EQ(brinmor.lines[0], date_line(kBrinmorStart));
  EXPECT_EQ(brinmor.lines[1], brinmor_time_line(later(kBrinmorStart, rtc.counter_at(starts[1]))));
}

}  // namespace
}  // namespace e2e
