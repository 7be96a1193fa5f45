// Boards whose crystals do not start. Without the 32.768 kHz crystal the RTC set-up does
// not wait: the RTC is given no clock and the clock counts on the core clock, silently
// until the datasheet's longest start-up (60 s) has passed; then each image reports the
// crystal once, in its own words. No marker is written; Tessaly's seconds counted go on
// across resets (they are kept in backup registers), and so does its report, which is
// not made again, but nothing counts while the power is off. A
// crystal that starts again is taken at once, with the marker. Without the 8 MHz crystal
// the firmware runs at 64 MHz from the internal oscillator, says so once, and keeps time.
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

constexpr std::uint16_t kMarker = 0xA5A5;
const std::string kTessalyLseReport = "<<-RTC-ERROR->> LSE not ready after 60 s; time not kept across power-off\n";
// Brinmor keeps no time across power-off whatever the crystal does.
const std::string kBrinmorLseReport = "<<-RTC-ERROR->> LSE not ready after 60 s; the clock runs on the core clock\n";

// `r` shows the clock `seconds` (or up to two less: the time of its last pass, which
// comes every 2 s) after `start`: counted on the core clock.
bool shows_time_on(const Result& r, const DateTime& start, unsigned seconds, std::string (*line)(const DateTime&)) {
  if (r.lines.size() < 2) return false;
  for (unsigned back = 0; back <= 2; ++back)
    if (r.lines[1] == line(later(start, seconds - back))) return true;
  return false;
}

class TessalyWithoutLse : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 62.5;

  static void SetUpTestSuite() {
    scratch.open("tessaly_without_lse");
    const std::string backup = (scratch / "backup.txt").string();
    // a board that ran on its crystal, then lost it
    good = run(*scratch, "1-good-crystal", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    after_good = read_backup(backup);
    dead = run(*scratch, "2-dead-crystal", {"Tessaly", kRunSeconds, {"--backup", backup, "--no-lse"}});
    after_dead = read_backup(backup);
    dead_again = run(*scratch, "3-off-and-on", {"Tessaly", 3.3, {"--backup", backup, "--no-lse", "--off", "100"}});
    after_dead_again = read_backup(backup);
    mended = run(*scratch, "4-crystal-mended", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    after_mended = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result good, dead, dead_again, mended;
  static inline Backup after_good, after_dead, after_dead_again, after_mended;
};

TEST_F(TessalyWithoutLse, ADeadCrystalIsReportedOnceAndTheClockCountsOnTheCoreClock) {
  ASSERT_TRUE(clean(good));
  ASSERT_EQ(after_good.dr[0], kMarker);
  ASSERT_TRUE(completed(dead));
  EXPECT_EQ(dead.console_raw, kTessalyLseReport);
  ASSERT_FALSE(dead.stats.sensor_starts.empty()) << describe(dead);
  // the first reading waits for the sensor's power-on second, not the crystal's start-up
  EXPECT_LT(dead.stats.sensor_starts[0], 1.5) << "the first pass does not wait for the crystal";
  // the marker was there, but a warm start needs the crystal running too
  EXPECT_EQ(after_dead.dr[0], 0) << "the backup domain was reset and no marker written";
  EXPECT_EQ(after_dead.rtcsel, 0u) << "the RTC has no clock but the crystal";
  EXPECT_TRUE(shows_time_on(dead, kTessalyBase, 62, tessaly_time_line)) << describe(dead);
}

TEST_F(TessalyWithoutLse, TheSecondsCountedGoOnButTheOffTimeIsNotCounted) {
  ASSERT_TRUE(completed(dead_again));
  EXPECT_EQ(dead_again.console_raw, "") << "60 s were counted and reported before";
  ASSERT_GE(after_dead.dr[1], 60);
  EXPECT_TRUE(shows_time_on(dead_again, kTessalyBase, after_dead.dr[1] + 3, tessaly_time_line)) << describe(dead_again);
  EXPECT_EQ(after_dead_again.dr[0], 0);
}

TEST_F(TessalyWithoutLse, WithTheCrystalMendedTheFirstTimeSetUpWritesTheMarkerAgain) {
  ASSERT_TRUE(clean(mended));
  EXPECT_TRUE(shows_counted_clock(mended, kTessalyBase, after_mended.rtc_cnt, tessaly_screen));
  EXPECT_EQ(after_mended.dr[0], kMarker);
  EXPECT_EQ(after_mended.rtcsel, 1u);
  EXPECT_EQ(after_mended.rtc_prl, 32767u);
}

class BrinmorWithoutLse : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 62.5;

  static void SetUpTestSuite() {
    scratch.open("brinmor_without_lse");
    const std::string backup = (scratch / "backup.txt").string();
    dead = run(*scratch, "dead-crystal", {"Brinmor", kRunSeconds, {"--backup", backup, "--no-lse"}});
    after = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result dead;
  static inline Backup after;
};

TEST_F(BrinmorWithoutLse, ADeadCrystalIsReportedOnceAndTheClockCountsFromTheLoadValues) {
  ASSERT_TRUE(completed(dead));
  EXPECT_EQ(dead.console_raw, kBrinmorLseReport);
  ASSERT_FALSE(dead.stats.sensor_starts.empty()) << describe(dead);
  EXPECT_LT(dead.stats.sensor_starts[0], 1.5);
  // passes every 2 s: the last began 60 to 62 s after the first
  EXPECT_TRUE(shows_time_on(dead, kBrinmorStart, 61, brinmor_time_line) ||
              shows_time_on(dead, kBrinmorStart, 62, brinmor_time_line))
      << describe(dead);
  EXPECT_EQ(after.rtcsel, 0u);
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

const std::string kHseReport = "<<-CLOCK-ERROR->> HSE not ready, core clock 64 MHz from the HSI\n";

TEST_F(WithoutHse, TessalyRunsAt64MHzFromTheHsiSaysSoOnceAndReadsTheSensor) {
  ASSERT_TRUE(completed(tessaly));
  EXPECT_EQ(tessaly.console_raw, kHseReport);
  // passes of 1 s as with the crystal: the screen is the counted clock with a reading
  EXPECT_TRUE(shows_counted_clock(tessaly, kTessalyBase, tessaly_after.rtc_cnt, tessaly_screen));
  ASSERT_GE(tessaly.stats.sensor_starts.size(), 4u) << describe(tessaly);
  EXPECT_GE(tessaly.stats.sensor_answers, static_cast<long long>(tessaly.stats.sensor_starts.size()) - 1)
      << "every reading answered, but perhaps the first (in the sensor's power-up second)";
}

TEST_F(WithoutHse, BrinmorRunsItsTwoSecondPassesAt64MHz) {
  ASSERT_TRUE(completed(brinmor));
  EXPECT_EQ(brinmor.console_raw, kHseReport);
  const auto& starts = brinmor.stats.sensor_starts;  // Brinmor reads on every pass
  ASSERT_GE(starts.size(), 9u) << describe(brinmor);
  // the first reading falls a second into the first pass's pause; the passes after it
  for (std::size_t k = 2; k < starts.size(); ++k) {
    EXPECT_GT(starts[k] - starts[k - 1], 2.0);
    EXPECT_LT(starts[k] - starts[k - 1], 2.1);
  }
  EXPECT_TRUE(shows_brinmor_at(brinmor, starts.back()));
}

}  // namespace
}  // namespace e2e
