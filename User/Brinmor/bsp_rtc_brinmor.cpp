// Brinmor's RTC set-up, run on every start: the clock restarts from the load values, so
// there is no marker and no counter to keep. The RTC only supplies the second interrupt;
// its counter is never written (it runs on from 0, where the backup-domain reset left it)
// and never read.
#include "bsp_rtc.h"

extern "C" {

void RTC_Config(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR | RCC_APB1Periph_BKP, ENABLE);
  PWR_BackupAccessCmd(ENABLE);
  RTC_StartClock();
}

// The clock starts from the load values at every start: nothing is kept, and no backup
// register is read or written.
void RTC_KeepCounted(uint32_t) {}
uint32_t RTC_CountedKept(void) { return 0; }

void RTC_ConfigOnCrystal(uint32_t) {
  RCC_RTCCLKConfig(RCC_RTCCLKSource_LSE);
  RCC_RTCCLKCmd(ENABLE);

  RTC_WaitForSynchro();
  RTC_WaitForLastTask();

  RTC_SetPrescaler(RTC_LSE_PRESCALER);
  RTC_WaitForLastTask();

  RTC_NVIC_Init();

  RTC_ITConfig(RTC_IT_SEC, ENABLE);
  RTC_WaitForLastTask();
}

// Brinmor keeps no time across a reset or power-off in any case.
const char* RTC_CrystalLateWords(void) { return "the clock runs on the core clock"; }

}  // extern "C"
