// Brinmor's RTC set-up: its steps on every start, no marker, the counter never written; a
// crystal that is not yet running is waited for without a clock, as in Tessaly, and the
// console stays silent unless the crystal outlasts its longest start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsp_SysTick.h"
#include "bsp_rtc.h"
#include "calendar.h"
#include "support/fake_platform.hpp"

namespace {

using Calls = std::vector<std::string>;

// Appends b to a copy of a, to build expected call logs.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected log of RTC_Config here: four opening calls, then clockStart, then the clock,
// prescaler and interrupt steps. No backup register is written and the counter is never set.
Calls brinmorConfig(const char* source, const char* prescaler, const Calls& clockStart) {
  Calls calls = {"RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR|RCC_APB1Periph_BKP, ENABLE)", "PWR_BackupAccessCmd(ENABLE)",
                 "RCC_GetFlagStatus(RCC_FLAG_LSEON)", "BKP_DeInit()"};
  calls.insert(calls.end(), clockStart.begin(), clockStart.end());
  const Calls rest = {std::string("RCC_RTCCLKConfig(") + source + ")",
                      "RCC_RTCCLKCmd(ENABLE)",
                      "RTC_WaitForSynchro()",
                      "RTC_WaitForLastTask()",
                      std::string("RTC_SetPrescaler(") + prescaler + ")",
                      "RTC_WaitForLastTask()",
                      "NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1)",
                      "NVIC_Init(RTC_IRQn, 1, 0, ENABLE)",
                      "RTC_ITConfig(RTC_IT_SEC, ENABLE)",
                      "RTC_WaitForLastTask()"};
  calls.insert(calls.end(), rest.begin(), rest.end());
  return calls;
}

class BrinmorRtc : public ::testing::Test {
 protected:
  // Each counter reading moves the cycle counter by 50000 cycles, so any cycle delay would end
  // after a few reads.
  BrinmorRtc() { cycles.step = 50000; }
  fake::Bus bus;
  fake::CycleCounter cycles{bus};
  fake::Platform platform;
};

// The marker left in BKP_DR1 and a nonzero counter change nothing. The set-up runs all its steps,
// the backup map ends empty after BKP_DeInit, and no RTC_SetCounter follows.
TEST_F(BrinmorRtc, ConfigRunsItsStepsInOrder) {
  platform.backup[BKP_DR1] = RTC_BKP_MARKER;  // whatever the battery kept
  platform.counter = 5000;
  RTC_Config();
  EXPECT_EQ(platform.calls, brinmorConfig("RCC_RTCCLKSource_LSE", "32767",
                                          {"RCC_LSEConfig(RCC_LSE_ON)", "RCC_GetFlagStatus(RCC_FLAG_LSERDY)"}));
  EXPECT_TRUE(platform.backup.empty()) << "the backup domain is reset and nothing written back";
  EXPECT_TRUE(platform.startingWith("RTC_SetCounter").empty()) << "the counter is never written";
}

// Config stops after a single LSERDY poll, with no delay. Then six service passes, the first at 0
// us and the other five each 1000000 us later, move the calendar from 21:00:00 to 21:00:05.
TEST_F(BrinmorRtc, ACrystalNotYetRunningIsWaitedForWhileTheClockCounts) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  DateChanged(2021, 10, 15);
  TimeModificatiopn(21, 0, 0);
  ::testing::internal::CaptureStdout();
  RTC_Config();
  EXPECT_EQ(platform.calls, (Calls{"RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR|RCC_APB1Periph_BKP, ENABLE)",
                                   "PWR_BackupAccessCmd(ENABLE)", "RCC_GetFlagStatus(RCC_FLAG_LSEON)", "BKP_DeInit()",
                                   "RCC_LSEConfig(RCC_LSE_ON)", "RCC_GetFlagStatus(RCC_FLAG_LSERDY)"}));
  EXPECT_EQ(cycles.zeroWrites, 0) << "nothing waits for the crystal";

  SysTick_Count = 0;
  RTC_Service();
  for (int i = 0; i < 5; ++i) {
    SysTick_Count = SysTick_Count + 1000000;
    RTC_Service();
  }
  EXPECT_EQ(sec, 5);
  platform.calls.clear();
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = 0;
  // Once LSERDY is set, one pass polls it and runs the rest of the set-up. onCrystal.begin() + 4
  // skips the four opening calls that config already made, and the seconds stay at 5 because no
  // counter is written.
  RTC_Service();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a crystal that starts is no fault";
  const Calls onCrystal = brinmorConfig("RCC_RTCCLKSource_LSE", "32767", {});
  EXPECT_EQ(platform.calls,
            Calls{"RCC_GetFlagStatus(RCC_FLAG_LSERDY)"} + Calls(onCrystal.begin() + 4, onCrystal.end()));
  EXPECT_TRUE(platform.backup.empty()) << "Brinmor writes no backup register";
  EXPECT_EQ(RTC_AwaitingCrystal(), 0);
  EXPECT_EQ(sec, 5) << "the calendar alone keeps Brinmor's time";
}

// With the crystal never ready, 200 one-second passes print the fault line exactly once.
TEST_F(BrinmorRtc, ADeadCrystalIsReportedOnceInBrinmorsWords) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Config();
  SysTick_Count = 0;
  RTC_Service();
  for (int i = 0; i < 200; ++i) {
    SysTick_Count = SysTick_Count + 1000000;
    RTC_Service();
  }
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "<<-RTC-ERROR->> LSE not ready after 60 s; the clock runs on the core clock\n");
  EXPECT_TRUE(platform.backup.empty());
}

}  // namespace
