// Brinmor's RTC set-up, run on every start: the clock restarts from the load values, so
// there is no marker and no counter to keep.
#include "bsp_rtc.h"

extern "C" {

void RTC_Config(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR | RCC_APB1Periph_BKP, ENABLE);
  PWR_BackupAccessCmd(ENABLE);
  BKP_DeInit();

  const uint32_t source = RTC_StartClockSource();  // LSE on, bounded wait for it
  RCC_RTCCLKConfig(source);
  RCC_RTCCLKCmd(ENABLE);

  RTC_WaitForSynchro();
  RTC_WaitForLastTask();

  RTC_SetPrescaler(source == RCC_RTCCLKSource_LSE ? RTC_LSE_PRESCALER : RTC_LSI_PRESCALER);
  RTC_WaitForLastTask();

  RTC_NVIC_Init();

  RTC_ITConfig(RTC_IT_SEC, ENABLE);
  RTC_WaitForLastTask();
}

}  // extern "C"
