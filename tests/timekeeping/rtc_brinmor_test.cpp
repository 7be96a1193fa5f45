// Brinmor's RTC set-up: nine steps on every start, no marker and no counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsp_rtc.h"
#include "support/fake_platform.hpp"

namespace {

using Calls = std::vector<std::string>;

Calls brinmorConfig(const char* source, const char* prescaler, const Calls& clockStart) {
  Calls calls = {"RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR|RCC_APB1Periph_BKP, ENABLE)",
                 "PWR_BackupAccessCmd(ENABLE)", "BKP_DeInit()"};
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
  BrinmorRtc() { cycles.step = 50000; }
  fake::Bus bus;
  fake::CycleCounter cycles{bus};
  fake::Platform platform;
};

TEST_F(BrinmorRtc, ConfigRunsTheNineStepsInOrder) {
  platform.backup[BKP_DR1] = RTC_BKP_MARKER;  // whatever the battery kept
  platform.counter = 5000;
  RTC_Config();
  EXPECT_EQ(platform.calls, brinmorConfig("RCC_RTCCLKSource_LSE", "32767",
                                          {"RCC_LSEConfig(RCC_LSE_ON)", "RCC_GetFlagStatus(RCC_FLAG_LSERDY)"}));
  EXPECT_TRUE(platform.backup.empty()) << "the backup domain is reset and nothing written back";
  EXPECT_EQ(platform.counter, 5000u) << "the counter is neither set nor read";
}

TEST_F(BrinmorRtc, DeadCrystalFallsBackToTheLsi) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Config();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "<<-RTC-ERROR->> LSE not ready, RTC on LSI; time not kept across resets\n");
  EXPECT_EQ(cycles.zeroWrites, 3000);
  Calls polls(3001, "RCC_GetFlagStatus(RCC_FLAG_LSERDY)");
  Calls clockStart = {"RCC_LSEConfig(RCC_LSE_ON)"};
  clockStart.insert(clockStart.end(), polls.begin(), polls.end());
  clockStart.push_back("RCC_LSICmd(ENABLE)");
  clockStart.push_back("RCC_GetFlagStatus(RCC_FLAG_LSIRDY)");
  EXPECT_EQ(platform.calls, brinmorConfig("RCC_RTCCLKSource_LSI", "39999", clockStart));
}

}  // namespace
