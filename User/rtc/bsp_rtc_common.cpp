// The parts of the RTC set-up that both images share.

#include "bsp_rtc.h"
#include "core_delay.h"

namespace {

bool waitForRccFlag(uint8_t ucFlag, uint32_t ulPolls) {
  for (uint32_t i = 0; i < ulPolls; ++i) {
    if (RCC_GetFlagStatus(ucFlag) == SET) {
      return true;
    }
    CPU_TS_Tmr_Delay_US(1000);
  }
  return RCC_GetFlagStatus(ucFlag) == SET;
}

}  // namespace

extern "C" {

void RTC_NVIC_Init(void) {
  NVIC_InitTypeDef NVIC_Initstruct;

  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);

  NVIC_Initstruct.NVIC_IRQChannel = RTC_IRQn;
  NVIC_Initstruct.NVIC_IRQChannelPreemptionPriority = 1;
  NVIC_Initstruct.NVIC_IRQChannelSubPriority = 0;
  NVIC_Initstruct.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_Initstruct);
}

uint32_t RTC_StartClockSource(void) {
  RCC_LSEConfig(RCC_LSE_ON);
  if (waitForRccFlag(RCC_FLAG_LSERDY, RTC_LSE_READY_POLLS)) {
    return RCC_RTCCLKSource_LSE;
  }
  // No crystal: keep the clock ticking while powered rather than hang here.
  RCC_LSICmd(ENABLE);
  waitForRccFlag(RCC_FLAG_LSIRDY, RTC_LSI_READY_POLLS);
  RTC_ERROR("LSE not ready, RTC on LSI; time not kept across resets");
  return RCC_RTCCLKSource_LSI;
}

}  // extern "C"
