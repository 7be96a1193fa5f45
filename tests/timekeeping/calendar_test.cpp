// The calendar clock: the one-second tick (RTC_IRQHandler), the setters, the month-end
// test, and the helpers that hold the tick off or copy the fields consistently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar.h"
#include "calendar_support.hpp"
#include "stm32f10x_it.h"
#include "support/fake_platform.hpp"

namespace {

using cal::DateTime;
using Calls = std::vector<std::string>;

// Fixture that drives the calendar tick through the recording platform; tick(n) runs n one-second
// ticks.
class Calendar : public ::testing::Test {
 protected:
  // n is widened to 64 bits, so counts like 3 * 86400 + 7 pass through unchanged.
  void tick(long n = 1) { cal::tick(platform, static_cast<std::uint64_t>(n)); }
  fake::Platform platform;
};

// One tick row: set start, tick the given count, then expect the date.
struct TickCase {
  DateTime start;
  long ticks;
  DateTime expected;
};
std::ostream& operator<<(std::ostream& os, const TickCase& c) { return os << c.start << " + " << c.ticks << " ticks"; }

// Joins the ticking fixture with a parameter, so each row gets its own platform.
class CalendarTick : public Calendar, public ::testing::WithParamInterface<TickCase> {};

TEST_P(CalendarTick, CarriesByTheCalendarRules) {
  cal::set(GetParam().start);
  tick(GetParam().ticks);
  EXPECT_EQ(cal::now(), GetParam().expected);
}

// 3 * 86400 + 7 ticks from 19:05:00 give three days and seven seconds, 21 October 19:05:07. 86400
// ticks from 29 February 2024 cross into March because February 2024 has 29 days.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CalendarTick,
    ::testing::Values(TickCase{{2021, 10, 18, 19, 5, 0}, 1, {2021, 10, 18, 19, 5, 1}},
                      TickCase{{2021, 10, 18, 19, 5, 59}, 1, {2021, 10, 18, 19, 6, 0}},
                      TickCase{{2021, 10, 18, 19, 59, 59}, 1, {2021, 10, 18, 20, 0, 0}},
                      TickCase{{2021, 12, 31, 23, 59, 59}, 1, {2022, 1, 1, 0, 0, 0}},  // every carry at once
                      TickCase{{2024, 2, 28, 23, 59, 59}, 1, {2024, 2, 29, 0, 0, 0}},
                      TickCase{{2024, 2, 29, 0, 0, 0}, 86400, {2024, 3, 1, 0, 0, 0}},
                      TickCase{{2023, 2, 28, 23, 59, 59}, 1, {2023, 3, 1, 0, 0, 0}},
                      TickCase{{2021, 4, 30, 23, 59, 59}, 1, {2021, 5, 1, 0, 0, 0}},
                      TickCase{{2021, 1, 30, 23, 59, 59}, 1, {2021, 1, 31, 0, 0, 0}},
                      TickCase{{2021, 1, 31, 23, 59, 59}, 1, {2021, 2, 1, 0, 0, 0}},
                      TickCase{{2100, 2, 28, 23, 59, 59}, 1, {2100, 2, 29, 0, 0, 0}},  // no century exception
                      TickCase{{2100, 2, 29, 23, 59, 59}, 1, {2100, 3, 1, 0, 0, 0}},
                      TickCase{{2021, 11, 30, 23, 59, 59}, 1, {2021, 12, 1, 0, 0, 0}},
                      TickCase{{2021, 10, 18, 19, 5, 0}, 3 * 86400 + 7, {2021, 10, 21, 19, 5, 7}}));

// A setter may leave a field out of range; the next tick sets it to 0 (or the month to 1)
// and carries one, because every carry is tested every second.
struct SetterCase {
  // Label used to print the failing row.
  const char* what;
  DateTime start;
  // The expected fields after exactly one tick.
  DateTime afterOneTick;
};
std::ostream& operator<<(std::ostream& os, const SetterCase& c) { return os << c.what; }

class CalendarOutOfRange : public Calendar, public ::testing::WithParamInterface<SetterCase> {};

// The raw setters DateChanged and TimeModificatiopn are used instead of cal::set, so out-of-range
// values reach the globals as given, which the first check confirms before the tick.
TEST_P(CalendarOutOfRange, IsBroughtBackAtTheNextTick) {
  const auto& c = GetParam();
  DateChanged(static_cast<uint16_t>(c.start.year), static_cast<uint8_t>(c.start.month),
              static_cast<uint8_t>(c.start.day));
  TimeModificatiopn(static_cast<uint8_t>(c.start.hour), static_cast<uint8_t>(c.start.minute),
                    static_cast<uint8_t>(c.start.sec));
  EXPECT_EQ(cal::now(), c.start) << "setters store what they are given";
  tick();
  EXPECT_EQ(cal::now(), c.afterOneTick) << c.what;
}

// Minute 75 at 10:75:30: the second goes to 31 and the minute, out of range, becomes 0 and moves
// the hour to 11. Second 200 becomes 0 and carries one minute. Hour 30 becomes 0 and moves the day
// on. 31 April at noon is left alone, since the day is only compared with the month end when the
// hour rolls over.
INSTANTIATE_TEST_SUITE_P(
    SetterValues, CalendarOutOfRange,
    ::testing::Values(SetterCase{"minute 75", {2021, 10, 18, 10, 75, 30}, {2021, 10, 18, 11, 0, 31}},
                      SetterCase{"month 13", {2021, 13, 5, 12, 0, 0}, {2022, 1, 5, 12, 0, 1}},
                      SetterCase{"sec 60", {2021, 10, 18, 10, 20, 60}, {2021, 10, 18, 10, 21, 0}},
                      SetterCase{"sec 200", {2021, 10, 18, 10, 20, 200}, {2021, 10, 18, 10, 21, 0}},
                      SetterCase{"hour 30", {2021, 10, 18, 30, 0, 0}, {2021, 10, 19, 0, 0, 1}},
                      SetterCase{"hour 24 on a month end", {2021, 10, 31, 24, 10, 10}, {2021, 11, 1, 0, 10, 11}},
                      SetterCase{"month 13 with every carry", {2021, 13, 5, 23, 59, 59}, {2022, 1, 6, 0, 0, 0}},
                      SetterCase{"31 April at midnight", {2021, 4, 31, 23, 59, 59}, {2021, 5, 1, 0, 0, 0}},
                      SetterCase{"31 April by day", {2021, 4, 31, 12, 0, 0}, {2021, 4, 31, 12, 0, 1}},
                      SetterCase{"30 February at midnight", {2023, 2, 30, 23, 59, 59}, {2023, 3, 1, 0, 0, 0}}));

// With the second flag set, the handler queries RTC_IT_SEC, clears it and advances one second; the
// call order is checked exactly.
TEST_F(Calendar, TickAsksForTheSecondFlagAndClearsIt) {
  cal::set({2021, 10, 18, 19, 5, 0});
  RTC_IRQHandler();
  EXPECT_EQ(platform.calls, (Calls{"RTC_GetITStatus(RTC_IT_SEC)", "RTC_ClearITPendingBit(RTC_IT_SEC)"}));
  EXPECT_EQ(cal::now(), (DateTime{2021, 10, 18, 19, 5, 1}));
}

// The start is the last second of a year, so any tick would change every field. The unchanged
// fields show no tick happened, yet the pending bit is still cleared.
TEST_F(Calendar, EntryWithoutTheSecondFlagChangesNothingButStillClearsIt) {
  cal::set({2021, 12, 31, 23, 59, 59});
  platform.rtcSecIt = RESET;
  RTC_IRQHandler();
  EXPECT_EQ(cal::now(), (DateTime{2021, 12, 31, 23, 59, 59}));
  EXPECT_EQ(platform.calls, (Calls{"RTC_GetITStatus(RTC_IT_SEC)", "RTC_ClearITPendingBit(RTC_IT_SEC)"}));
}

// last is TimeTest's expected answer: 1 on the last day of the month, else 0.
struct MonthEndCase {
  int year, month, day;
  uint8_t last;
};
std::ostream& operator<<(std::ostream& os, const MonthEndCase& c) {
  return os << c.year << "-" << c.month << "-" << c.day;
}

// There is no fixture platform here: TimeTest is called on its arguments alone.
class CalendarTimeTest : public ::testing::TestWithParam<MonthEndCase> {};

TEST_P(CalendarTimeTest, AnswersOneOnlyOnTheLastDay) {
  const auto& c = GetParam();
  EXPECT_EQ(TimeTest(static_cast<uint16_t>(c.year), static_cast<uint8_t>(c.month), static_cast<uint8_t>(c.day)), c.last)
      << c.year << "-" << c.month << "-" << c.day;
}

// The out-of-range months 13 and 0 and day 0 all answer 0. 2100-02-29 answers 1, again with no
// century exception.
INSTANTIATE_TEST_SUITE_P(Table, CalendarTimeTest,
                         ::testing::Values(MonthEndCase{2023, 1, 31, 1}, MonthEndCase{2023, 1, 30, 0},
                                           MonthEndCase{2024, 2, 28, 0}, MonthEndCase{2024, 2, 29, 1},
                                           MonthEndCase{2023, 2, 28, 1}, MonthEndCase{2023, 2, 29, 0},
                                           MonthEndCase{2100, 2, 29, 1}, MonthEndCase{2100, 2, 28, 0},
                                           MonthEndCase{2023, 4, 30, 1}, MonthEndCase{2023, 4, 31, 0},
                                           MonthEndCase{2023, 12, 31, 1}, MonthEndCase{2023, 13, 31, 0},
                                           MonthEndCase{2023, 0, 31, 0}, MonthEndCase{2023, 0, 0, 0}));

// The globals are set to a last day while the arguments are not, so an answer of 0 shows that
// TimeTest ignores the globals. It also leaves them unchanged and makes no platform call.
TEST_F(Calendar, TimeTestReadsOnlyItsParameters) {
  cal::set({2024, 2, 29, 1, 2, 3});  // the globals say "last day"; the arguments do not
  EXPECT_EQ(TimeTest(2023, 1, 30), 0);
  EXPECT_EQ(cal::now(), (DateTime{2024, 2, 29, 1, 2, 3}));
  EXPECT_TRUE(platform.calls.empty());
}

// The copy sits between disabling and re-enabling the RTC interrupt line, so a tick cannot change
// the fields halfway through. The log shows exactly that bracket and nothing else.
TEST_F(Calendar, SnapshotCopiesTheFieldsWithTheTickMasked) {
  cal::set({2157, 11, 24, 1, 33, 15});
  Calendar_TypeDef copy{};
  Calendar_Snapshot(&copy);
  EXPECT_EQ((DateTime{copy.year, copy.month, copy.day, copy.hour, copy.minute, copy.sec}),
            (DateTime{2157, 11, 24, 1, 33, 15}));
  EXPECT_EQ(platform.calls, (Calls{"NVIC_DisableIRQ(RTC_IRQn)", "NVIC_EnableIRQ(RTC_IRQn)"}));
}

// Hold and release each make one NVIC call on the RTC line: disable, then enable.
TEST_F(Calendar, HoldAndReleaseMaskTheRtcLine) {
  Calendar_HoldTick();
  Calendar_ReleaseTick();
  EXPECT_EQ(platform.calls, (Calls{"NVIC_DisableIRQ(RTC_IRQn)", "NVIC_EnableIRQ(RTC_IRQn)"}));
}

// With the second flag reset after the read, the pending bit is cleared first, the counter is read
// once and the flag is checked once.
TEST_F(Calendar, ReadCounterDropsAPendingSecondTheCountHolds) {
  platform.counter = 123456;
  EXPECT_EQ(Calendar_ReadCounter(), 123456u);
  EXPECT_EQ(platform.calls,
            (Calls{"RTC_ClearITPendingBit(RTC_IT_SEC)", "RTC_GetCounter()", "RTC_GetFlagStatus(RTC_FLAG_SEC)"}));
}

TEST_F(Calendar, ReadCounterReadsAgainWhenASecondFlagCameInBetween) {
  // the flag rose between the clear and the check: the read may or may not hold that second
  platform.counter = 77;
  // The first flag check answers SET and the second RESET, so the counter is read twice, each read
  // after its own clear, and the sequence ends on the check that saw RESET.
  platform.rtcSecFlag = {SET, RESET};
  EXPECT_EQ(Calendar_ReadCounter(), 77u);
  EXPECT_EQ(platform.count("RTC_GetCounter()"), 2);
  EXPECT_EQ(platform.count("RTC_ClearITPendingBit(RTC_IT_SEC)"), 2);
  EXPECT_EQ(platform.calls.back(), "RTC_GetFlagStatus(RTC_FLAG_SEC)");
}

}  // namespace
