// Tessaly's RTC set-up: configure once per life of the backup domain, then only resume.
#include "bsp_rtc.h"

extern "C" {

void RTC_Init(void) {
  // The backup registers read as 0 while their interface is unclocked, and the warm start
  // writes the RTC's interrupt enable, which needs backup access: both come first.
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR | RCC_APB1Periph_BKP, ENABLE);
  PWR_BackupAccessCmd(ENABLE);

  if (BKP_ReadBackupRegister(BKP_DR1) != RTC_BKP_MARKER || RCC_GetFlagStatus(RCC_FLAG_LSERDY) != SET) {
    RTC_Config();
    return;
  }

  // Warm start: counter, prescaler and clock selection stay as they are.
  RTC_WaitForSynchro();
  RTC_NVIC_Init();
  RTC_ITConfig(RTC_IT_SEC, ENABLE);
  RTC_WaitForLastTask();
}

void RTC_Config(void) {
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR | RCC_APB1Periph_BKP, ENABLE);
  PWR_BackupAccessCmd(ENABLE);
  RTC_StartClock();
}

// In the backup registers: a reset while the crystal starts goes on from them, and the
// backup-domain reset of a new set-up clears them.
void RTC_KeepCounted(uint32_t ulSeconds) {
  BKP_WriteBackupRegister(RTC_BKP_COUNTED_LO, static_cast<uint16_t>(ulSeconds & 0xFFFF));
  BKP_WriteBackupRegister(RTC_BKP_COUNTED_HI, static_cast<uint16_t>(ulSeconds >> 16));
}

uint32_t RTC_CountedKept(void) {
  const uint32_t high = BKP_ReadBackupRegister(RTC_BKP_COUNTED_HI);
  return high << 16 | BKP_ReadBackupRegister(RTC_BKP_COUNTED_LO);
}

// The marker goes in only here, on the crystal: the count it vouches for survives power-off.
void RTC_ConfigOnCrystal(uint32_t ulCounter) {
  RCC_RTCCLKConfig(RCC_RTCCLKSource_LSE);
  RCC_RTCCLKCmd(ENABLE);
  RTC_WaitForSynchro();
  RTC_WaitForLastTask();
  BKP_WriteBackupRegister(BKP_DR1, RTC_BKP_MARKER);
  RTC_WaitForSynchro();

  RTC_SetPrescaler(RTC_LSE_PRESCALER);
  RTC_WaitForLastTask();
  RTC_SetCounter(ulCounter);
  RTC_WaitForLastTask();

  RTC_NVIC_Init();
  RTC_ITConfig(RTC_IT_SEC, ENABLE);
  RTC_WaitForLastTask();
}

// The seconds counted are kept across resets but not across power-off, which the crystal
// would count.
const char* RTC_CrystalLateWords(void) { return "time not kept across power-off"; }

}  // extern "C"
