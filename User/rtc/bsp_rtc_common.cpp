// The parts of the RTC set-up that both images share: the crystal's start, and the
// seconds counted on the core clock while a slow crystal is still starting.
//
// The RTC clock source can be chosen only once per life of the backup domain; changing
// it takes a backup-domain reset, which also stops the crystal. So the RTC is given no
// clock until the crystal runs (the datasheet allows up to 60 s in the cold), the backup
// domain is left alone while the crystal starts, even across resets, and the calendar
// counts on SysTick's microseconds meanwhile. Each image keeps the seconds counted as they
// pass (Tessaly in backup registers, so a reset while the crystal starts goes on from them).

#include "bsp_SysTick.h"
#include "bsp_rtc.h"
#include "calendar.h"

namespace {

constexpr uint32_t kMicrosecondsPerSecond = 1000000;

bool awaiting = false;     // the crystal is starting; the calendar counts on the core clock
bool counting = false;     // SysTick_Count is the time base (SysTick runs)
uint32_t secondStart = 0;  // SysTick_Count at the start of the second being counted
uint32_t secondsCounted = 0;

// Whole seconds of SysTick_Count since the last call, moved into the calendar.
void countSeconds() {
  if (!counting) {
    // from here: SysTick runs from the first pause of the main loop on
    counting = true;
    secondStart = SysTick_Count;
    return;
  }
  uint32_t passed = 0;
  while (SysTick_Count - secondStart >= kMicrosecondsPerSecond) {
    secondStart += kMicrosecondsPerSecond;
    ++passed;
  }
  if (passed != 0) {
    const uint32_t before = secondsCounted;
    secondsCounted += passed;
    RTC_KeepCounted(secondsCounted);
    dateSync(passed);
    // said as the count passes the crystal's longest start-up, so once per board, not
    // again at each start that goes on from a count kept beyond it
    if (before < RTC_LSE_STARTUP_MAX_S && secondsCounted >= RTC_LSE_STARTUP_MAX_S) {
      RTC_ERROR("LSE not ready after %u s; %s", static_cast<unsigned>(RTC_LSE_STARTUP_MAX_S), RTC_CrystalLateWords());
    }
  }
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

uint8_t RTC_CrystalKept(void) {
  if (RCC_GetFlagStatus(RCC_FLAG_LSEON) != SET) return 0;
  return RCC_GetRTCCLKSource() == RCC_RTCCLKSource_None ? 1 : 0;
}

void RTC_StartClock(void) {
  if (!RTC_CrystalKept()) {
    BKP_DeInit();  // clears the seconds counted too
    RCC_LSEConfig(RCC_LSE_ON);
  }
  secondsCounted = RTC_CountedKept();
  if (RCC_GetFlagStatus(RCC_FLAG_LSERDY) == SET) {
    awaiting = false;
    RTC_ConfigOnCrystal(secondsCounted);
    return;
  }
  awaiting = true;  // the normal path while the crystal starts: nothing to report
  counting = false;
}

uint8_t RTC_AwaitingCrystal(void) { return awaiting ? 1 : 0; }

uint32_t RTC_SecondsCounted(void) { return secondsCounted; }

void RTC_Service(void) {
  if (!awaiting) return;
  countSeconds();
  if (RCC_GetFlagStatus(RCC_FLAG_LSERDY) == SET) {
    awaiting = false;
    RTC_ConfigOnCrystal(secondsCounted);
  }
}

}  // extern "C"
