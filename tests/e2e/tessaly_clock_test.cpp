// Tessaly's clock as its owner sees it: a new board starts at the base date and time
// and writes the backup marker; resets and power-off periods with the battery carry the
// clock on by the seconds the RTC counted; a lost battery takes it back to the base;
// and it runs across midnight, month ends, the new year, leap days and a counter of
// 2^32 seconds. Power-off time is spent with --off on the battery-backed domain only.
#include <cstdint>
#include <filesystem>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::read_png;
using vboard_run::run;

constexpr std::uint16_t kMarker = 0xA5A5;
constexpr std::uint16_t kBlack = 0x0000;

testing::AssertionResult shows_counted_clock(const Result& r, const Backup& after) {
  return e2e::shows_counted_clock(r, kTessalyBase, after.rtc_cnt, tessaly_screen);
}

// ---------------------------------------------------------------- new board, resets, battery

class TessalyNewBoardAndResets : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_resets");
    const std::string backup = (scratch / "backup.txt").string();
    new_board = run(*scratch, "1-new-board", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    after_new_board = read_backup(backup);
    off_100 = run(*scratch, "2-off-100", {"Tessaly", kFirstPassSeconds, {"--backup", backup, "--off", "100"}});
    after_off_100 = read_backup(backup);
    reset = run(*scratch, "3-reset", {"Tessaly", kFirstPassSeconds, {"--backup", backup}});
    after_reset = read_backup(backup);
    // 19:10:00 is 300 seconds after the base: on the second pass, the first with a reading
    at_ten_past =
        run(*scratch, "4-ten-past",
            {"Tessaly", kFirstPassSeconds, {"--backup", backup, "--off", seconds_arg(off_to_reach(after_reset, 299))}});
    lost = run(*scratch, "5-battery-lost", {"Tessaly", kOnCrystalSeconds, {"--backup", backup, "--battery-lost"}});
    after_lost = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result new_board, off_100, reset, at_ten_past, lost;
  static inline Backup after_new_board, after_off_100, after_reset, after_lost;
};

TEST_F(TessalyNewBoardAndResets, ANewBoardWritesTheMarkerAndShowsTheBaseDateAndTime) {
  ASSERT_TRUE(clean(new_board));
  EXPECT_EQ(new_board.console_raw, "") << "the RTC waited for its crystal, then took it, and nothing was wrong";
  // the clock starts at the base and counts on the core clock until the RTC is on the
  // crystal, which then goes on from the seconds counted
  EXPECT_TRUE(shows_counted_clock(new_board, after_new_board));
  EXPECT_EQ(after_new_board.dr[0], kMarker);
  EXPECT_LE(after_new_board.rtc_cnt, kOnCrystalSeconds);
  EXPECT_EQ(after_new_board.rtcsel, 1u) << "the RTC runs from the LSE";
  EXPECT_TRUE(after_new_board.rtcen);
  EXPECT_EQ(after_new_board.rtc_prl, 32767u);
}

TEST_F(TessalyNewBoardAndResets, PowerOffOnTheBatteryAddsTheSecondsItLasted) {
  ASSERT_TRUE(clean(off_100));
  EXPECT_GE(after_off_100.rtc_cnt, after_new_board.rtc_cnt + 100);
  EXPECT_LE(after_off_100.rtc_cnt, after_new_board.rtc_cnt + 100 + 2) << "and the run's own 1.4 s";
  EXPECT_EQ(after_off_100.dr[0], kMarker);
  EXPECT_TRUE(shows_counted_clock(off_100, after_off_100));
  EXPECT_EQ(off_100.console_raw, "") << "a warm start says nothing";
}

TEST_F(TessalyNewBoardAndResets, AResetKeepsTheCounterAndTheClockGoesOnFromIt) {
  ASSERT_TRUE(clean(reset));
  EXPECT_GE(after_reset.rtc_cnt, after_off_100.rtc_cnt) << "a warm start leaves the counter alone";
  EXPECT_EQ(after_reset.dr[0], kMarker);
  EXPECT_TRUE(shows_counted_clock(reset, after_reset));
}

TEST_F(TessalyNewBoardAndResets, MinutesFromTenOnAreShownWithoutTheLeadingZero) {
  ASSERT_TRUE(clean(at_ten_past));
  EXPECT_TRUE(shows(at_ten_past, tessaly_screen({2021, 10, 18, 19, 10, 0})));
  EXPECT_EQ(at_ten_past.lines.at(1), "当前时间 : 19 ：10 ：0");
}

TEST_F(TessalyNewBoardAndResets, ALostBatteryTakesTheClockBackToTheBase) {
  ASSERT_TRUE(clean(lost));
  EXPECT_TRUE(shows_counted_clock(lost, after_lost));
  EXPECT_EQ(after_lost.dr[0], kMarker) << "the first-time set-up writes the marker again";
  EXPECT_LE(after_lost.rtc_cnt, kOnCrystalSeconds);
}

// ---------------------------------------------------------------- across boundaries

// Seconds from the base, 2021-10-18 19:05:00, to midnight of these dates.
constexpr std::uint32_t kNovember1st2021 = 1'140'900;
constexpr std::uint32_t kNewYear2022 = 6'411'300;
constexpr std::uint32_t kLeapDay2024 = 74'580'900;
constexpr std::uint32_t kMarch1st2024 = 74'667'300;

// A board whose counter stands at `n`, half a second before its next step, at power-on
// shows n + 1 on its first screen with a reading (the second pass, at about 1.17 s).
// A board whose first screen shows one second before `boundary`; with `fresh`, also one
// whose first screen shows the boundary itself. And a board switched on with the counter
// two seconds before it, after a run across the boundary: its third pass, at about
// 2.2 s, falls on the boundary's second (1.5 s to 2.5 s). The backup file goes on from
// the run across.
struct Crossing {
  Result before, across, fresh;
  Backup after;
};

Crossing cross(const SuiteScratch& scratch, const std::string& tag, std::uint32_t boundary, bool fresh = true,
               double across_seconds = 2.3) {
  const fs::path backup = scratch / "backup.txt";
  const Backup now = read_backup(backup);
  const std::string off_before = seconds_arg(off_to_reach(now, boundary - 2));
  // the same backup domain on identical boards
  const fs::path twin = scratch / (tag + "-twin-backup.txt");
  Crossing c;
  fs::copy_file(backup, twin, fs::copy_options::overwrite_existing);
  c.before =
      run(*scratch, tag + "-before", {"Tessaly", kFirstPassSeconds, {"--backup", twin.string(), "--off", off_before}});
  if (fresh) {
    fs::copy_file(backup, twin, fs::copy_options::overwrite_existing);
    const std::string off_at = seconds_arg(off_to_reach(now, boundary - 1));
    c.fresh = run(*scratch, tag + "-fresh",
                  {"Tessaly", kFirstPassSeconds, {"--backup", twin.string(), "--off", off_at}, true});
  }
  const std::string off_two_before = seconds_arg(off_to_reach(now, boundary - 2));
  c.across = run(*scratch, tag + "-across",
                 {"Tessaly", across_seconds, {"--backup", backup.string(), "--off", off_two_before}, true});
  c.after = read_backup(backup);
  return c;
}

// Right of each text line's last character the row is black, all 16 pixel rows.
void expect_nothing_right_of_the_text(const Result& r) {
  const Picture p = read_png(r.screenshot);
  for (unsigned line = 0; line < r.lines.size(); ++line) {
    const unsigned end = text_width(r.lines[line]);
    ASSERT_LE(end, p.width);
    EXPECT_TRUE(region_is(p, end, 16 * line, p.width - end, 16, kBlack)) << "line " << line << ": " << r.lines[line];
  }
  EXPECT_TRUE(region_is(p, 0, 16 * r.lines.size(), p.width, p.height - 16 * r.lines.size(), kBlack))
      << "below the text";
}

class TessalyAcrossDayAndMonth : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_day_month");
    const std::string backup = (scratch / "backup.txt").string();
    new_board = run(*scratch, "new-board", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    end_of_october = cross(scratch, "october-31", kNovember1st2021);
    new_years_eve = cross(scratch, "december-31", kNewYear2022);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result new_board;
  static inline Crossing end_of_october, new_years_eve;
};

TEST_F(TessalyAcrossDayAndMonth, MidnightOnTheLastOfOctoberBringsTheFirstOfNovember) {
  ASSERT_TRUE(clean(new_board));
  const Crossing& c = end_of_october;
  for (const Result* r : {&c.before, &c.across, &c.fresh}) ASSERT_TRUE(clean(*r));
  EXPECT_TRUE(shows(c.before, tessaly_screen({2021, 10, 31, 23, 59, 59})));
  EXPECT_TRUE(shows(c.across, tessaly_screen({2021, 11, 1, 0, 0, 0})));
  EXPECT_EQ(c.across.lines.at(0), "当前日期 : 2021年11月1日");
  EXPECT_EQ(c.across.lines.at(1), "当前时间 : 0 ：00 ：0");
  EXPECT_EQ(c.after.rtc_cnt, kNovember1st2021);
}

TEST_F(TessalyAcrossDayAndMonth, TheShorterDateAndTimeLinesAfterMidnightLeaveNothingBehind) {
  const Crossing& c = end_of_october;
  ASSERT_FALSE(c.across.screenshot.empty());
  // "23 ：59 ：59" and "31日" were on screen; the new lines are 16 and 8 pixels shorter
  ASSERT_EQ(c.before.lines.at(1), "当前时间 : 23 ：59 ：59");
  expect_nothing_right_of_the_text(c.across);
  EXPECT_TRUE(same_picture(read_png(c.across.screenshot), read_png(c.fresh.screenshot)))
      << "the screen after midnight differs from a board that started at midnight";
}

TEST_F(TessalyAcrossDayAndMonth, NewYearsEveTurnsIntoTheFirstOfJanuary) {
  const Crossing& c = new_years_eve;
  for (const Result* r : {&c.before, &c.across}) ASSERT_TRUE(clean(*r));
  EXPECT_TRUE(shows(c.before, tessaly_screen({2021, 12, 31, 23, 59, 59})));
  EXPECT_TRUE(shows(c.across, tessaly_screen({2022, 1, 1, 0, 0, 0})));
  expect_nothing_right_of_the_text(c.across);
  EXPECT_TRUE(same_picture(read_png(c.across.screenshot), read_png(c.fresh.screenshot)));
}

class TessalyAcrossLeapDayAndLongOff : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_leap_long");
    const std::string backup = (scratch / "backup.txt").string();
    new_board = run(*scratch, "new-board", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    into_leap_day = cross(scratch, "february-28", kLeapDay2024, false);
    out_of_leap_day = cross(scratch, "february-29", kMarch1st2024);
    // 136 years on the battery: the counter's last steps, and its wrap to 0 while running
    last_steps = cross(scratch, "counter-wrap", 0xFFFFFFFFu, false, 3.3);
    after_wrap = run(*scratch, "after-wrap", {"Tessaly", kFirstPassSeconds, {"--backup", backup}});
    after_after_wrap = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result new_board, after_wrap;
  static inline Backup after_after_wrap;
  static inline Crossing into_leap_day, out_of_leap_day, last_steps;
};

TEST_F(TessalyAcrossLeapDayAndLongOff, TheTwentyEighthOfFebruary2024IsFollowedByTheLeapDayAndThenMarch) {
  ASSERT_TRUE(clean(new_board));
  for (const Crossing* c : {&into_leap_day, &out_of_leap_day})
    for (const Result* r : {&c->before, &c->across}) ASSERT_TRUE(clean(*r));
  EXPECT_TRUE(shows(into_leap_day.before, tessaly_screen({2024, 2, 28, 23, 59, 59})));
  EXPECT_TRUE(shows(into_leap_day.across, tessaly_screen({2024, 2, 29, 0, 0, 0})));
  EXPECT_TRUE(shows(out_of_leap_day.before, tessaly_screen({2024, 2, 29, 23, 59, 59})));
  EXPECT_TRUE(shows(out_of_leap_day.across, tessaly_screen({2024, 3, 1, 0, 0, 0})));
  EXPECT_TRUE(same_picture(read_png(out_of_leap_day.across.screenshot), read_png(out_of_leap_day.fresh.screenshot)));
}

TEST_F(TessalyAcrossLeapDayAndLongOff, ACounterNearTwoToTheThirtyTwoShowsTheDate136YearsOn) {
  const Crossing& c = last_steps;
  for (const Result* r : {&c.before, &c.across}) ASSERT_TRUE(clean(*r));
  // 2100 counts as a leap year: 4294967295 seconds after the base is 2157-11-24 01:33:15
  EXPECT_TRUE(shows(c.before, tessaly_screen({2157, 11, 24, 1, 33, 14})));
  EXPECT_TRUE(shows(c.across, tessaly_screen({2157, 11, 24, 1, 33, 16})))
      << "the calendar ticks on while the counter wraps";
  EXPECT_EQ(c.after.rtc_cnt, 0u) << "the counter wrapped";
}

TEST_F(TessalyAcrossLeapDayAndLongOff, AfterTheCounterWrappedTheNextStartShowsTheBaseAgain) {
  // The clock is the base plus a 32-bit count: once it wraps the date starts over.
  ASSERT_TRUE(clean(after_wrap));
  ASSERT_LE(after_after_wrap.rtc_cnt, 2u);
  EXPECT_TRUE(shows_counted_clock(after_wrap, after_after_wrap));
}

}  // namespace
}  // namespace e2e
