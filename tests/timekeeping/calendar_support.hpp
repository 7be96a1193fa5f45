// Helpers for the calendar tests: a date and time value, reading and writing the six
// calendar globals, ticking them, and an independent reference calendar (seconds since
// 1 January of year 0 under the same rules: every fourth year leap, no century exception).
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "calendar.h"
#include "stm32f10x_it.h"
#include "support/fake_platform.hpp"

namespace cal {

struct DateTime {
  int year, month, day, hour, minute, sec;
  bool operator==(const DateTime&) const = default;
};

inline std::string text(const DateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.sec);
  return buf;
}
inline std::ostream& operator<<(std::ostream& os, const DateTime& t) { return os << text(t); }

inline void set(const DateTime& t) {
  year = static_cast<uint16_t>(t.year);
  month = static_cast<uint8_t>(t.month);
  day = static_cast<uint8_t>(t.day);
  hour = static_cast<uint8_t>(t.hour);
  minute = static_cast<uint8_t>(t.minute);
  sec = static_cast<uint8_t>(t.sec);
}

inline DateTime now() { return {year, month, day, hour, minute, sec}; }

// n one-second ticks (RTC_IRQHandler); `platform` records none of them, as n may run
// into the millions.
inline void tick(fake::Platform& platform, std::uint64_t n) {
  platform.recording = false;
  for (std::uint64_t i = 0; i < n; ++i) RTC_IRQHandler();
  platform.recording = true;
}

// ---- reference calendar, written from the rules and not from the firmware's tables
inline bool leap(std::int64_t y) { return y % 4 == 0; }
inline int daysIn(std::int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}
inline std::int64_t daysBeforeYear(std::int64_t y) { return 365 * y + (y + 3) / 4; }  // years 0..y-1

inline std::int64_t toSeconds(const DateTime& t) {
  std::int64_t days = daysBeforeYear(t.year);
  for (int m = 1; m < t.month; ++m) days += daysIn(t.year, m);
  days += t.day - 1;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.sec;
}

inline DateTime fromSeconds(std::int64_t s) {
  std::int64_t days = s / 86400;
  const int rest = static_cast<int>(s % 86400);
  std::int64_t y = days * 4 / 1461;
  while (daysBeforeYear(y) > days) --y;
  while (daysBeforeYear(y + 1) <= days) ++y;
  days -= daysBeforeYear(y);
  int m = 1;
  while (days >= daysIn(y, m)) days -= daysIn(y, m++);
  return {static_cast<int>(y), m, static_cast<int>(days) + 1, rest / 3600, rest / 60 % 60, rest % 60};
}

inline DateTime plus(const DateTime& t, std::uint32_t seconds) { return fromSeconds(toSeconds(t) + seconds); }

}  // namespace cal
