// Tessaly's RTC set-up against the recording platform: the warm start and the first-time
// set-up, step by step, and the fallback to the LSI when the crystal never starts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsp_rtc.h"
#include "support/fake_platform.hpp"

namespace {

using Calls = std::vector<std::string>;

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kLsePoll = "RCC_GetFlagStatus(RCC_FLAG_LSERDY)";

const Calls kInterfaceClocksAndAccess = {"RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR|RCC_APB1Periph_BKP, ENABLE)",
                                         "PWR_BackupAccessCmd(ENABLE)"};

// The 18 steps of the first-time set-up, the crystal ready at the first poll.
const Calls kConfig = kInterfaceClocksAndAccess + Calls{
                                                      "BKP_DeInit()",
                                                      "RCC_LSEConfig(RCC_LSE_ON)",
                                                      kLsePoll,
                                                      "RCC_RTCCLKConfig(RCC_RTCCLKSource_LSE)",
                                                      "RCC_RTCCLKCmd(ENABLE)",
                                                      "RTC_WaitForSynchro()",
                                                      "RTC_WaitForLastTask()",
                                                      "BKP_WriteBackupRegister(BKP_DR1, 0xA5A5)",
                                                      "RTC_WaitForSynchro()",
                                                      "RTC_SetPrescaler(32767)",
                                                      "RTC_WaitForLastTask()",
                                                      "RTC_SetCounter(0)",
                                                      "RTC_WaitForLastTask()",
                                                      "NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1)",
                                                      "NVIC_Init(RTC_IRQn, 1, 0, ENABLE)",
                                                      "RTC_ITConfig(RTC_IT_SEC, ENABLE)",
                                                      "RTC_WaitForLastTask()",
                                                  };

const Calls kWarmStart = {"RTC_WaitForSynchro()", "NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1)",
                          "NVIC_Init(RTC_IRQn, 1, 0, ENABLE)", "RTC_ITConfig(RTC_IT_SEC, ENABLE)",
                          "RTC_WaitForLastTask()"};

const Calls kReadMarker = kInterfaceClocksAndAccess + Calls{"BKP_ReadBackupRegister(BKP_DR1)"};

class Rtc : public ::testing::Test {
 protected:
  Rtc() { cycles.step = 50000; }  // every 1 ms delay ends after a few counter reads

  Calls without(const std::string& line) const {
    Calls out;
    for (const auto& c : platform.calls)
      if (c != line) out.push_back(c);
    return out;
  }

  fake::Bus bus;
  fake::CycleCounter cycles{bus};
  fake::Platform platform;
};

TEST_F(Rtc, ConfigRunsTheEighteenStepsInOrder) {
  platform.counter = 4242;
  RTC_Config();
  EXPECT_EQ(platform.calls, kConfig);
  EXPECT_EQ(platform.backup[BKP_DR1], RTC_BKP_MARKER);
  EXPECT_EQ(platform.counter, 0u);
  EXPECT_EQ(cycles.zeroWrites, 0) << "no delay when the crystal is ready at once";
}

TEST_F(Rtc, MarkerDiffersFromAResetBackupRegister) {
  static_assert(RTC_BKP_MARKER != 0);
  RTC_Config();
  EXPECT_EQ(platform.backup[BKP_DR1], 0xA5A5);
}

struct InitCase {
  const char* what;
  bool markerWritten;
  std::uint16_t dr1;
  long lseReadyAfter;  // RESET answers before SET
  Calls expected;
};
std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.what; }

class RtcInit : public Rtc, public ::testing::WithParamInterface<InitCase> {};

TEST_P(RtcInit, ChoosesItsPath) {
  const auto& c = GetParam();
  if (c.markerWritten) platform.backup[BKP_DR1] = c.dr1;
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = c.lseReadyAfter;
  platform.counter = 987654;
  RTC_Init();
  EXPECT_EQ(platform.calls, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RtcInit,
    ::testing::Values(
        InitCase{"marker and running crystal: warm start", true, RTC_BKP_MARKER, 0,
                 kReadMarker + Calls{kLsePoll} + kWarmStart},
        InitCase{"new board: register 0", false, 0, 0, kReadMarker + kConfig},
        InitCase{"backup power lost: some other value", true, 0x5A5A, 0, kReadMarker + kConfig},
        InitCase{"marker's low byte only", true, 0x00A5, 0, kReadMarker + kConfig},
        InitCase{"marker but the crystal stopped", true, RTC_BKP_MARKER, 1,
                 kReadMarker + Calls{kLsePoll} + kConfig}));

TEST_F(Rtc, WarmStartLeavesTheCounterAndTheMarker) {
  platform.backup[BKP_DR1] = RTC_BKP_MARKER;
  platform.counter = 987654;
  RTC_Init();
  EXPECT_EQ(platform.counter, 987654u);
  EXPECT_EQ(platform.backup[BKP_DR1], RTC_BKP_MARKER);
  EXPECT_TRUE(platform.startingWith("BKP_DeInit").empty());
  EXPECT_TRUE(platform.startingWith("RTC_SetPrescaler").empty());
}

TEST_F(Rtc, FirstTimeSetUpThenWarmStartOnTheNextReset) {
  platform.counter = 55;
  RTC_Init();
  EXPECT_EQ(platform.counter, 0u);
  platform.calls.clear();
  platform.counter = 3600;  // an hour later, backup domain kept powered
  RTC_Init();
  EXPECT_EQ(platform.calls, kReadMarker + Calls{kLsePoll} + kWarmStart);
  EXPECT_EQ(platform.counter, 3600u);
}

TEST_F(Rtc, SlowCrystalIsWaitedForAMillisecondPerPoll) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = 1500;
  RTC_Config();
  EXPECT_EQ(platform.count(kLsePoll), 1501);
  EXPECT_EQ(cycles.zeroWrites, 1500) << "one 1 ms cycle-counter delay between polls";
  Calls expected = kConfig;
  std::erase(expected, kLsePoll);
  EXPECT_EQ(without(kLsePoll), expected);
}

TEST_F(Rtc, DeadCrystalFallsBackToTheLsiAfterAboutThreeSeconds) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  platform.counter = 99;
  ::testing::internal::CaptureStdout();
  RTC_Init();
  std::fflush(stdout);
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(console, "<<-RTC-ERROR->> LSE not ready, RTC on LSI; time not kept across resets\n");
  EXPECT_EQ(platform.count(kLsePoll), 3001);
  EXPECT_EQ(cycles.zeroWrites, 3000) << "3000 delays of 1 ms";
  const Calls expected =
            kReadMarker + kInterfaceClocksAndAccess +
                Calls{"BKP_DeInit()", "RCC_LSEConfig(RCC_LSE_ON)", "RCC_LSICmd(ENABLE)",
                      "RCC_GetFlagStatus(RCC_FLAG_LSIRDY)", "RCC_RTCCLKConfig(RCC_RTCCLKSource_LSI)",
                      "RCC_RTCCLKCmd(ENABLE)", "RTC_WaitForSynchro()", "RTC_WaitForLastTask()",
                      // no marker: the next start tries the crystal again
                      "RTC_WaitForSynchro()", "RTC_SetPrescaler(39999)", "RTC_WaitForLastTask()",
                      "RTC_SetCounter(0)", "RTC_WaitForLastTask()",
                      "NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1)", "NVIC_Init(RTC_IRQn, 1, 0, ENABLE)",
                      "RTC_ITConfig(RTC_IT_SEC, ENABLE)", "RTC_WaitForLastTask()"};
  EXPECT_EQ(without(kLsePoll), expected);
  EXPECT_EQ(platform.backup.count(BKP_DR1), 0u);
  EXPECT_EQ(platform.counter, 0u);
}

TEST_F(Rtc, LsiWaitIsBoundedToo) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  platform.rccReadyAfter[RCC_FLAG_LSIRDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Config();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(platform.count("RCC_GetFlagStatus(RCC_FLAG_LSIRDY)"), RTC_LSI_READY_POLLS + 1);
  EXPECT_EQ(platform.calls.back(), "RTC_WaitForLastTask()") << "the set-up still completes";
}

}  // namespace
