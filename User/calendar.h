// The calendar clock: six global fields advanced once a second by the RTC interrupt,
// the two setters, the month-end test and the elapsed-time synchronisation.
//
// The fields are DEFINED by each image's application file, with that image's initial
// values, e.g.
//   extern "C" { volatile uint16_t year = 2021; volatile uint8_t month = 10, day = 16, ... }
// They are volatile because the RTC interrupt writes them: every access goes to memory.
#pragma once

#include <cstdint>

extern "C" {

extern volatile uint16_t year;
extern volatile uint8_t month;  // 1..12
extern volatile uint8_t day;    // from 1
extern volatile uint8_t hour;   // 0..23
extern volatile uint8_t minute;
extern volatile uint8_t sec;

// Store the arguments into the fields, in argument order. Nothing is checked: the
// next tick brings an out-of-range second, minute, hour or month back.
void DateChanged(uint16_t newyear, uint8_t newmonth, uint8_t newday);
void TimeModificatiopn(uint8_t newhour, uint8_t newminute, uint8_t newsec);

// 1 when day is the last day of month in year, else 0 (also for a month outside 1..12).
uint8_t TimeTest(uint16_t year, uint8_t month, uint8_t day);

// One day forward: the last day of a month (or a day beyond it) goes to the 1st of the
// next month, December to January of the next year.
void Calendar_AdvanceDay(void);

// Advances the fields by temp seconds, in year, month and day steps, then the time of day.
void dateSync(uint32_t temp);

// One consistent copy of the six fields.
typedef struct {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t sec;
} Calendar_TypeDef;

// Copies the fields with the RTC interrupt line masked, so the copy never mixes two
// seconds. Only once the RTC set-up has enabled that line: it is enabled again after.
void Calendar_Snapshot(Calendar_TypeDef* pNow);

// Hold off / let through the one-second tick (the RTC interrupt line) around the start-up
// writes of the base date and the synchronisation. A second that passes meanwhile stays
// pending and is applied at the release:
//   Calendar_HoldTick();
//   DateChanged(2021, 10, 18);
//   TimeModificatiopn(19, 5, 0);
//   dateSync(Calendar_ReadCounter());
//   Calendar_ReleaseTick();
void Calendar_HoldTick(void);
void Calendar_ReleaseTick(void);

// RTC_GetCounter for use while the tick is held: drops a pending second flag whose second
// the count already holds, so that second is not added twice (once by the count, once by
// the pending tick at the release).
uint32_t Calendar_ReadCounter(void);

}  // extern "C"

// Last day of month in year under the calendar rules (every fourth year is a leap year,
// no century exception); 0 for a month outside 1..12.
constexpr uint8_t Calendar_MonthLength(uint16_t usYear, uint8_t ucMonth) {
  switch (ucMonth) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12: return 31;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return usYear % 4 == 0 ? 29 : 28;
    default: return 0;
  }
}
