// Elapsed-time synchronisation: dateSync(n) moves the calendar n seconds forward, the
// same as n one-second ticks would.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "calendar.h"
#include "calendar_support.hpp"
#include "stm32f10x_it.h"
#include "support/fake_platform.hpp"

namespace {

using cal::DateTime;

// The base start is 4 h 55 min (17700 s) before midnight and 55 min (3300 s) before 20:00, so the
// counts 3300, 17699 and 17700 fall exactly on the hour and on either side of the day change.
constexpr DateTime kBase{2021, 10, 18, 19, 5, 0};

// One parameter row: the calendar is set to start, synchronised by count seconds, and must then
// read expected.
struct SyncCase {
  DateTime start;
  std::uint32_t count;
  DateTime expected;
};
// Lets GoogleTest name a failing row by its start and count instead of printing raw bytes.
std::ostream& operator<<(std::ostream& os, const SyncCase& c) { return os << c.start << " + " << c.count; }

class DateSync : public ::testing::TestWithParam<SyncCase> {
 protected:
  fake::Platform platform;
};

// Besides the date, the test asserts that dateSync made no platform call, so the whole carry is
// done on the calendar fields.
TEST_P(DateSync, AddsTheCount) {
  cal::set(GetParam().start);
  dateSync(GetParam().count);
  EXPECT_EQ(cal::now(), GetParam().expected) << "from " << GetParam().start << " + " << GetParam().count;
  EXPECT_TRUE(platform.calls.empty()) << "works on the globals alone";
}

// Month and year counts trace as whole days. 2678400 s is 31 days, and October has 31, so 18 Oct
// goes to 18 Nov. 31536000 s is 365 days with no 29 February in reach, so the date recurs.
// 31622400 s is 366 days, one day further. 126230400 s is 1461 days, four years across 29 February
// 2024.
INSTANTIATE_TEST_SUITE_P(
    FromTheBase, DateSync,
    ::testing::Values(
        SyncCase{kBase, 0, {2021, 10, 18, 19, 5, 0}}, SyncCase{kBase, 59, {2021, 10, 18, 19, 5, 59}},
        SyncCase{kBase, 60, {2021, 10, 18, 19, 6, 0}}, SyncCase{kBase, 3300, {2021, 10, 18, 20, 0, 0}},
        SyncCase{kBase, 17699, {2021, 10, 18, 23, 59, 59}}, SyncCase{kBase, 17700, {2021, 10, 19, 0, 0, 0}},
        SyncCase{kBase, 86399, {2021, 10, 19, 19, 4, 59}}, SyncCase{kBase, 2678400, {2021, 11, 18, 19, 5, 0}},
        SyncCase{kBase, 31536000, {2022, 10, 18, 19, 5, 0}}, SyncCase{kBase, 31622400, {2022, 10, 19, 19, 5, 0}},
        SyncCase{kBase, 126230400, {2025, 10, 18, 19, 5, 0}}, SyncCase{kBase, 4294967295u, {2157, 11, 24, 1, 33, 15}}));

// 2023-01-31 plus 31 days runs through 28 days of February and lands on 3 March, but one day
// earlier in 2024. 2100-02-28 plus a day gives 29 February, because the calendar treats every year
// divisible by 4 as leap.
INSTANTIATE_TEST_SUITE_P(FromOtherStarts, DateSync,
                         ::testing::Values(SyncCase{{2024, 2, 29, 0, 0, 0}, 31622400, {2025, 3, 1, 0, 0, 0}},
                                           SyncCase{{2024, 2, 29, 0, 0, 0}, 31536000, {2025, 2, 28, 0, 0, 0}},
                                           SyncCase{{2023, 1, 31, 0, 0, 0}, 2678400, {2023, 3, 3, 0, 0, 0}},
                                           SyncCase{{2024, 1, 31, 0, 0, 0}, 2678400, {2024, 3, 2, 0, 0, 0}},
                                           SyncCase{{2019, 3, 1, 0, 0, 0}, 31536000, {2020, 2, 29, 0, 0, 0}},
                                           SyncCase{{2019, 3, 1, 0, 0, 0}, 31622400, {2020, 3, 1, 0, 0, 0}},
                                           SyncCase{{2020, 3, 1, 0, 0, 0}, 31622400, {2021, 3, 2, 0, 0, 0}},
                                           SyncCase{{2023, 12, 31, 23, 59, 59}, 1, {2024, 1, 1, 0, 0, 0}},
                                           // carries out of the time-of-day stages
                                           SyncCase{{2023, 12, 31, 23, 59, 59}, 61, {2024, 1, 1, 0, 1, 0}},
                                           SyncCase{{2023, 12, 31, 23, 59, 0}, 3600, {2024, 1, 1, 0, 59, 0}},
                                           SyncCase{{2023, 12, 31, 22, 30, 30}, 5430, {2024, 1, 1, 0, 1, 0}},
                                           SyncCase{{2100, 2, 28, 12, 0, 0}, 86400, {2100, 2, 29, 12, 0, 0}}));

// ---------------------------------------------------------------- property: sync == ticking

class DateSyncProperty : public ::testing::Test {
 protected:
  // Result of the closed-form sync from start, read back through the calendar globals.
  DateTime synced(const DateTime& start, std::uint32_t count) {
    cal::set(start);
    dateSync(count);
    return cal::now();
  }
  // Result of count literal one-second ticks through the platform, the slow reference.
  DateTime ticked(const DateTime& start, std::uint32_t count) {
    cal::set(start);
    cal::tick(platform, count);
    return cal::now();
  }
  // The day is drawn within daysIn for the chosen month, so every start is a valid date under the
  // calendar's own rule.
  DateTime randomStart() {
    const int y = pick(1900, 2300), m = pick(1, 12);
    return {y, m, pick(1, cal::daysIn(y, m)), pick(0, 23), pick(0, 59), pick(0, 59)};
  }
  // Uniform over 0 to below minus 1. below must be nonzero, since 0 would make the upper bound
  // wrap to 4294967295.
  std::uint32_t randomCount(std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng);
  }
  // Both bounds are inclusive.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // Starts where the rules bite: 28/29 February, month and year ends, years divisible
  // by 4 including 2100, at the first and the last second of the day.
  std::vector<DateTime> specialStarts() const {
    struct Date {
      int year, month, day;
    };
    const Date dates[] = {{2020, 2, 28},  {2020, 2, 29},  {2024, 2, 29}, {2096, 2, 29}, {2100, 2, 28}, {2100, 2, 29},
                          {2023, 2, 28},  {2099, 2, 28},  {2101, 2, 28}, {2021, 1, 31}, {2021, 4, 30}, {2021, 12, 31},
                          {2099, 12, 31}, {2100, 12, 31}, {2103, 3, 1},  {2021, 10, 18}};
    // Each date yields its first and its last second, 32 starts in all, and kBase makes 33.
    std::vector<DateTime> out;
    for (auto d : dates) {
      out.push_back({d.year, d.month, d.day, 0, 0, 0});
      out.push_back({d.year, d.month, d.day, 23, 59, 59});
    }
    out.push_back(kBase);
    return out;
  }

  // A fixed seed makes every random case repeat on each run, so a failure can be reproduced.
  std::mt19937 rng{20211018};
  fake::Platform platform;
};

// Counts whose size sits right at a step length.
const std::uint32_t kEdgeCounts[] = {0,        1,        59,        60,          3599,       3600,
                                     86399,    86400,    2419200,   2505600,     2592000,    2678400,
                                     2678399,  31535999, 31536000,  31536001,    31622399,   31622400,
                                     31622401, 63158400, 126230400, 4294967294u, 4294967295u};

// For each special start it checks the 23 edge counts and 60 full-range counts, then it checks
// 20000 random starts.
TEST_F(DateSyncProperty, EqualsTheReferenceCalendarForAnyCount) {
  for (const auto& start : specialStarts()) {
    for (auto count : kEdgeCounts) ASSERT_EQ(synced(start, count), cal::plus(start, count)) << start << " + " << count;
    for (int i = 0; i < 60; ++i) {
      const std::uint32_t count = rng();
      ASSERT_EQ(synced(start, count), cal::plus(start, count)) << start << " + " << count;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    const DateTime start = randomStart();
    // Odd rounds take a full 32-bit count and even rounds one under 100 days (8640000 s), so both
    // huge and moderate spans are covered.
    const std::uint32_t count = i % 2 ? rng() : randomCount(100u * 86400);
    ASSERT_EQ(synced(start, count), cal::plus(start, count)) << start << " + " << count;
  }
}

// Ticking a second at a time is slow, so the counts here stay under about 200000 s, far below the
// full range used above.
TEST_F(DateSyncProperty, EqualsTickingOneSecondAtATime) {
  // Literal ticking checks the reference calendar too: all three must agree.
  auto check = [&](const DateTime& start, std::uint32_t count) {
    const DateTime byTicks = ticked(start, count);
    ASSERT_EQ(synced(start, count), byTicks) << start << " + " << count;
    ASSERT_EQ(cal::plus(start, count), byTicks) << start << " + " << count;
  };
  for (const auto& start : specialStarts()) {
    // Seven fixed counts at the minute, hour and day lengths, and one random count under 200000 s.
    for (auto count : {0u, 1u, 59u, 60u, 3600u, 86399u, 86400u}) check(start, count);
    check(start, randomCount(200000));
  }
  // 100 random starts, each with a count under 100000 s (about 27.8 hours).
  for (int i = 0; i < 100; ++i) check(randomStart(), randomCount(100000));
  // across month and year ends
  for (int i = 0; i < 12; ++i) check(randomStart(), 28u * 86400 + randomCount(5u * 86400));
}

}  // namespace
