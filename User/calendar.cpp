#include "calendar.h"

#include "stm32f10x.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr uint32_t kLeapYearSpan = 366 * kSecondsPerDay;    // 31622400
constexpr uint32_t kCommonYearSpan = 365 * kSecondsPerDay;  // 31536000

static_assert(kLeapYearSpan == 31622400 && kCommonYearSpan == 31536000);

constexpr uint32_t monthSpan(uint16_t usYear, uint8_t ucMonth) {
  return Calendar_MonthLength(usYear, ucMonth) * kSecondsPerDay;
}
static_assert(monthSpan(2023, 1) == 2678400 && monthSpan(2023, 4) == 2592000);
static_assert(monthSpan(2024, 2) == 2505600 && monthSpan(2100, 2) == 2505600 && monthSpan(2023, 2) == 2419200);

// The year-long span from (year, month) holds a 29 February when that February is still
// ahead in this year, or when the next year is a leap year and this February is past.
constexpr uint32_t yearSpan(uint16_t usYear, uint8_t ucMonth) {
  const bool leap = ucMonth <= 2 ? usYear % 4 == 0 : (usYear + 1) % 4 == 0;
  return leap ? kLeapYearSpan : kCommonYearSpan;
}
static_assert(yearSpan(2024, 2) == kLeapYearSpan && yearSpan(2024, 3) == kCommonYearSpan);
static_assert(yearSpan(2023, 3) == kLeapYearSpan && yearSpan(2023, 2) == kCommonYearSpan);

uint8_t next(uint8_t ucValue) { return static_cast<uint8_t>(ucValue + 1); }

// One hour forward from the fields as they stand, with the carry into the date.
void advanceHour() {
  uint8_t h = next(hour);
  if (h >= 24) {
    h = 0;
    TimeModificatiopn(h, minute, sec);
    Calendar_AdvanceDay();
  } else {
    TimeModificatiopn(h, minute, sec);
  }
}

// One minute forward, with the carries into the hour and the date.
void advanceMinute() {
  uint8_t m = next(minute);
  if (m >= 60) {
    TimeModificatiopn(hour, 0, sec);
    advanceHour();
  } else {
    TimeModificatiopn(hour, m, sec);
  }
}

}  // namespace

extern "C" {

void DateChanged(uint16_t newyear, uint8_t newmonth, uint8_t newday) {
  year = newyear;
  month = newmonth;
  day = newday;
}

void TimeModificatiopn(uint8_t newhour, uint8_t newminute, uint8_t newsec) {
  hour = newhour;
  minute = newminute;
  sec = newsec;
}

uint8_t TimeTest(uint16_t year, uint8_t month, uint8_t day) {
  const uint8_t last = Calendar_MonthLength(year, month);
  return last != 0 && day == last ? 1 : 0;
}

void Calendar_AdvanceDay(void) {
  uint16_t y = year;
  uint8_t m = month;
  uint8_t d = day;
  // A day beyond the month's end (only a setter can put one there) ends the month too,
  // so such a date comes back at the next day boundary instead of counting on for ever.
  if (TimeTest(y, m, d) || (Calendar_MonthLength(y, m) != 0 && d > Calendar_MonthLength(y, m))) {
    d = 1;
    m = next(m);
  } else {
    d = next(d);
  }
  if (m > 12) {
    m = 1;
    y = static_cast<uint16_t>(y + 1);
  }
  DateChanged(y, m, d);
}

void dateSync(uint32_t temp) {
  uint32_t rest = temp;

  // 1. Whole years: the date stays, except that 29 February becomes 1 March.
  while (rest >= yearSpan(year, month)) {
    rest -= yearSpan(year, month);
    uint8_t m = month;
    uint8_t d = day;
    if (m == 2 && d == 29) {
      m = 3;
      d = 1;
    }
    DateChanged(static_cast<uint16_t>(year + 1), m, d);
  }

  // 2. Whole months, each the length of the month it starts in.
  while (rest >= monthSpan(year, month)) {
    rest -= monthSpan(year, month);
    uint16_t y = year;
    uint8_t m = next(month);
    uint8_t d = day;
    if (m > 12) {
      m = 1;
      y = static_cast<uint16_t>(y + 1);
    }
    if (d > Calendar_MonthLength(y, m)) {  // 31 January + 31 days runs into March
      d = static_cast<uint8_t>(d - Calendar_MonthLength(y, m));
      m = next(m);
    }
    DateChanged(y, m, d);
  }

  // 3. Whole days.
  while (rest >= kSecondsPerDay) {
    rest -= kSecondsPerDay;
    Calendar_AdvanceDay();
  }

  // 4. Hours: at most 23 more, so at most one day's carry.
  uint8_t h = static_cast<uint8_t>(hour + rest / kSecondsPerHour);
  rest %= kSecondsPerHour;
  if (h >= 24) {
    TimeModificatiopn(static_cast<uint8_t>(h - 24), minute, sec);
    Calendar_AdvanceDay();
  } else {
    TimeModificatiopn(h, minute, sec);
  }

  // 5. Minutes.
  uint8_t m = static_cast<uint8_t>(minute + rest / kSecondsPerMinute);
  rest %= kSecondsPerMinute;
  if (m >= 60) {
    TimeModificatiopn(hour, static_cast<uint8_t>(m - 60), sec);
    advanceHour();
  } else {
    TimeModificatiopn(hour, m, sec);
  }

  // 6. Seconds.
  const uint8_t s = static_cast<uint8_t>(sec + rest);
  if (s >= 60) {
    TimeModificatiopn(hour, minute, static_cast<uint8_t>(s - 60));
    advanceMinute();
  } else {
    TimeModificatiopn(hour, minute, s);
  }
}

void Calendar_Snapshot(Calendar_TypeDef* pNow) {
  NVIC_DisableIRQ(RTC_IRQn);
  pNow->year = year;
  pNow->month = month;
  pNow->day = day;
  pNow->hour = hour;
  pNow->minute = minute;
  pNow->sec = sec;
  NVIC_EnableIRQ(RTC_IRQn);
}

void Calendar_HoldTick(void) { NVIC_DisableIRQ(RTC_IRQn); }

void Calendar_ReleaseTick(void) { NVIC_EnableIRQ(RTC_IRQn); }

uint32_t Calendar_ReadCounter(void) {
  // A flag raised before the read belongs to a second the count holds; one raised
  // between the clear and the read would too, so read again until no flag came in between.
  uint32_t count;
  do {
    RTC_ClearITPendingBit(RTC_IT_SEC);
    count = RTC_GetCounter();
  } while (RTC_GetFlagStatus(RTC_FLAG_SEC) == SET);
  return count;
}

}  // extern "C"
