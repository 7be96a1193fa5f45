#include "stm32f10x_it.h"

#include "bsp_SysTick.h"
#include "calendar.h"
#include "stm32f10x.h"

namespace {

// A fault leaves the system here until the next reset. The empty asm keeps the loop a
// loop: an endless loop without side effects may otherwise be assumed to end.
[[noreturn]] void stayHere() {
  for (;;) {
    __asm__ volatile("");
  }
}

}  // namespace

extern "C" {

void NMI_Handler(void) {}
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void HardFault_Handler(void) { stayHere(); }
void MemManage_Handler(void) { stayHere(); }
void BusFault_Handler(void) { stayHere(); }
void UsageFault_Handler(void) { stayHere(); }

void SysTick_Handler(void) {
  SysTick_Count = SysTick_Count + 1;
  TimingDelay_Decrement();
}

// The one-second tick. Each carry is tested every second, not only after the field below
// carried, so a setter's out-of-range value is brought back at the next second.
void RTC_IRQHandler(void) {
  if (RTC_GetITStatus(RTC_IT_SEC) != RESET) {
    sec = static_cast<uint8_t>(sec + 1);
    if (sec >= 60) {
      sec = 0;
      minute = static_cast<uint8_t>(minute + 1);
    }
    if (minute >= 60) {
      minute = 0;
      hour = static_cast<uint8_t>(hour + 1);
    }
    if (hour >= 24) {
      hour = 0;
      const uint8_t last = Calendar_MonthLength(year, month);
      // a day beyond the month's end (left by a setter) ends the month as its last day does;
      // the month length is a constexpr in the header, so the tick still makes three calls
      if (TimeTest(year, month, day) || (last != 0 && day > last)) {
        day = 1;
        month = static_cast<uint8_t>(month + 1);
      } else {
        day = static_cast<uint8_t>(day + 1);
      }
    }
    if (month > 12) {
      month = 1;
      year = static_cast<uint16_t>(year + 1);
    }
  }
  RTC_ClearITPendingBit(RTC_IT_SEC);
}

}  // extern "C"
