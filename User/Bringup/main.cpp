// Bring-up image: the RTC second interrupt drives the calendar, and the calendar goes out
// on the console once a second. No display, no sensor.
#include <cstdio>

#include "bsp_SysTick.h"
#include "bsp_rtc.h"
#include "bsp_usart.h"
#include "calendar.h"

extern "C" {
volatile uint16_t year = 2021;
volatile uint8_t month = 10;
volatile uint8_t day = 16;
volatile uint8_t hour = 0;
volatile uint8_t minute = 0;
volatile uint8_t sec = 0;
}

int main(void) {
  Debug_USART_Config();
  RTC_Init();
  SysTick_Init();

  // Base date plus the seconds the RTC has counted since it was first set up; the tick is
  // held meanwhile so no second lands between the steps.
  Calendar_HoldTick();
  DateChanged(2021, 10, 18);
  TimeModificatiopn(19, 5, 0);
  dateSync(RTC_AwaitingCrystal() ? RTC_SecondsCounted() : Calendar_ReadCounter());
  Calendar_ReleaseTick();

  for (;;) {
    RTC_Service();
    Calendar_TypeDef now;
    Calendar_Snapshot(&now);
    printf("%d-%02d-%02d %02d:%02d:%02d\n", now.year, now.month, now.day, now.hour, now.minute, now.sec);
    Delay_ms(1000);
  }
}
