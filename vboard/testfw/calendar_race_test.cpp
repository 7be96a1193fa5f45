// Test image for the firmware's critical section around the calendar copy. It runs on the
// firmware's own start-up, RTC set-up, RTC tick handler and calendar code. At each of many
// second boundaries the tick rolls the calendar from 2021-12-31 23:59:59 over to
// 2022-01-01 00:00:00 while the main loop copies the six fields again and again: on even
// passes with Calendar_Snapshot, on odd ones with the same copy without the interrupt
// hold-off. A copy that is neither the old second nor the new one is torn. The copies
// start a pass-dependent number of loop rounds after the calendar is set, so over the
// passes the tick falls all over the copy, not at one point of it. One line per kind:
//   guarded: T torn of N passes (tick inside the copies I, ended E)
#include <cstdint>
#include <cstdio>

#include "bsp_rtc.h"
#include "bsp_usart.h"
#include "calendar.h"
#include "platform/registers.hpp"

extern "C" {
volatile uint16_t year = 2021;
volatile uint8_t month = 12;
volatile uint8_t day = 31;
volatile uint8_t hour = 23;
volatile uint8_t minute = 59;
volatile uint8_t sec = 59;
}

namespace {

using namespace stm32;

constexpr unsigned kPasses = 200;        // one second each, half of them per kind
constexpr unsigned kPhaseSpan = 37;      // pause rounds before the copies: pass % 37 (odd, so
                                         // each kind gets every pause)
constexpr unsigned kMaxCopies = 200000;  // far beyond the ~2 ms to the tick: the tick never came
// The copies start when the RTC's divider is below this many 32.768 kHz steps (2 ms),
// so at least 1 ms before the tick: SysTick wakes the core every millisecond.
constexpr uint16_t kWindowSteps = 66;

constexpr Calendar_TypeDef kOld{2021, 12, 31, 23, 59, 59};
constexpr Calendar_TypeDef kNew{2022, 1, 1, 0, 0, 0};

// Calendar_Snapshot as it would be without the hold-off.
__attribute__((noinline)) void copyUnguarded(Calendar_TypeDef* pNow) {
  pNow->year = year;
  pNow->month = month;
  pNow->day = day;
  pNow->hour = hour;
  pNow->minute = minute;
  pNow->sec = sec;
}

bool same(const Calendar_TypeDef& a, const Calendar_TypeDef& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.sec == b.sec;
}

struct Tally {
  unsigned passes = 0, torn = 0, tickInside = 0, ended = 0;
};

// Sleeps (woken by SysTick each millisecond) until the tick is 1 to 2 ms away.
void sleepUntilNearTheTick() {
  while (rtc::DIVH::read() != 0 || rtc::DIVL::read() >= kWindowSteps) __asm__ volatile("wfi");
}

void pause(unsigned rounds) {
  for (unsigned i = 0; i < rounds; ++i) __asm__ volatile("");
}

// One second boundary, copied with `copy` until the new second shows.
void onePass(unsigned pass, void (*copy)(Calendar_TypeDef*), Tally& tally) {
  sleepUntilNearTheTick();
  systick::CTRL::clear(systick::ctrl::ENABLE);  // the tick is the copies' only interrupt
  Calendar_HoldTick();
  DateChanged(kOld.year, kOld.month, kOld.day);
  TimeModificatiopn(kOld.hour, kOld.minute, kOld.sec);
  Calendar_ReleaseTick();
  pause(pass % kPhaseSpan);

  // Copies into two slots by turns until one shows the new year. The tick comes once, so
  // only the last copy before that one and that one itself can mix the two seconds.
  Calendar_TypeDef copies[2] = {kOld, kOld};
  Calendar_TypeDef* last;
  unsigned n = 0;
  do {
    last = &copies[n++ % 2];
    copy(last);
  } while (last->year != kNew.year && n < kMaxCopies);
  const Calendar_TypeDef& before = copies[n % 2];
  const bool ended = last->year == kNew.year;
  const bool tickInside = ended && n >= 2;
  const bool torn = ended && (!same(*last, kNew) || (tickInside && !same(before, kOld)));
  systick::CTRL::set(systick::ctrl::ENABLE);
  ++tally.passes;
  if (torn) ++tally.torn;
  if (tickInside) ++tally.tickInside;
  if (ended) ++tally.ended;
}

void report(const char* kind, const Tally& t) {
  printf("%s: %u torn of %u passes (tick inside the copies %u, ended %u)\n", kind, t.torn, t.passes, t.tickInside,
         t.ended);
}

}  // namespace

int main(void) {
  Debug_USART_Config();
  SysTick_Config(SystemCoreClock / 1000);  // a wake-up each millisecond
  RTC_Init();
  // The seconds RTC_Service counts on SysTick meanwhile are off (it ticks each millisecond
  // here, not each microsecond); they do not matter, as every pass sets the calendar.
  while (RTC_AwaitingCrystal()) {
    RTC_Service();
    __asm__ volatile("wfi");
  }

  Tally guarded, unguarded;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    if (pass % 2 == 0) {
      onePass(pass, Calendar_Snapshot, guarded);
    } else {
      onePass(pass, copyUnguarded, unguarded);
    }
  }
  report("guarded", guarded);
  report("unguarded", unguarded);
  systick::CTRL::clear(systick::ctrl::ENABLE);
  for (;;) __asm__ volatile("wfi");
}
