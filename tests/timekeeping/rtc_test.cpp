// Tessaly's RTC set-up against the recording platform: the warm start and the first-time
// set-up, step by step, and a crystal that is slow to start or never starts: the RTC
// waits for it without a clock while the calendar counts on SysTick's microseconds.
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

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kLsePoll = "RCC_GetFlagStatus(RCC_FLAG_LSERDY)";
const std::string kLseOn = "RCC_GetFlagStatus(RCC_FLAG_LSEON)";
const std::string kLateReport = "<<-RTC-ERROR->> LSE not ready after 60 s; time not kept across power-off\n";

const Calls kReadCounted = {"BKP_ReadBackupRegister(BKP_DR3)", "BKP_ReadBackupRegister(BKP_DR2)"};

// The seconds counted while the crystal starts, kept in the backup registers.
Calls keepCounted(const std::string& low, const std::string& high = "0x0") {
  return {"BKP_WriteBackupRegister(BKP_DR2, " + low + ")", "BKP_WriteBackupRegister(BKP_DR3, " + high + ")"};
}

const Calls kInterfaceClocksAndAccess = {"RCC_APB1PeriphClockCmd(RCC_APB1Periph_PWR|RCC_APB1Periph_BKP, ENABLE)",
                                         "PWR_BackupAccessCmd(ENABLE)"};

// The set-up on the running crystal, its counter at `counter`.
Calls onCrystal(const std::string& counter) {
  return {"RCC_RTCCLKConfig(RCC_RTCCLKSource_LSE)",
          "RCC_RTCCLKCmd(ENABLE)",
          "RTC_WaitForSynchro()",
          "RTC_WaitForLastTask()",
          "BKP_WriteBackupRegister(BKP_DR1, 0xA5A5)",
          "RTC_WaitForSynchro()",
          "RTC_SetPrescaler(32767)",
          "RTC_WaitForLastTask()",
          "RTC_SetCounter(" + counter + ")",
          "RTC_WaitForLastTask()",
          "NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1)",
          "NVIC_Init(RTC_IRQn, 1, 0, ENABLE)",
          "RTC_ITConfig(RTC_IT_SEC, ENABLE)",
          "RTC_WaitForLastTask()"};
}

// The first-time set-up: the 18 steps, the crystal ready at the first poll, after the
// look at whether the backup domain holds a crystal already on.
const Calls kConfig = kInterfaceClocksAndAccess + Calls{
                                                      kLseOn,
                                                      "BKP_DeInit()",
                                                      "RCC_LSEConfig(RCC_LSE_ON)",
                                                      kReadCounted[0],
                                                      kReadCounted[1],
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
  Rtc() {
    cycles.step = 50000;
    SysTick_Count = 0;
    DateChanged(2021, 10, 18);
    TimeModificatiopn(19, 5, 0);
  }
  ~Rtc() override {
    // leave no crystal waited for to the next test
    platform.rccReadyAfter.erase(RCC_FLAG_LSERDY);
    platform.recording = false;
    RTC_Service();
  }

  // The main loop's passes over `seconds`, one a second, with SysTick counting on.
  void passes(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      SysTick_Count = SysTick_Count + 1000000;
      RTC_Service();
    }
  }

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

TEST_F(Rtc, ConfigRunsTheEighteenStepsInOrderWhenTheCrystalRunsAtOnce) {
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

INSTANTIATE_TEST_SUITE_P(Paths, RtcInit,
                         ::testing::Values(InitCase{"marker and running crystal: warm start", true, RTC_BKP_MARKER, 0,
                                                    kReadMarker + Calls{kLsePoll} + kWarmStart},
                                           InitCase{"new board: register 0", false, 0, 0, kReadMarker + kConfig},
                                           InitCase{"backup power lost: some other value", true, 0x5A5A, 0,
                                                    kReadMarker + kConfig},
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

TEST_F(Rtc, ASlowCrystalIsTakenOnceItRunsAndTheTimeRunsOnFromTheSecondsCounted) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Init();
  EXPECT_EQ(platform.calls,
            kReadMarker + kInterfaceClocksAndAccess +
                (Calls{kLseOn, "BKP_DeInit()", "RCC_LSEConfig(RCC_LSE_ON)"} + kReadCounted + Calls{kLsePoll}))
      << "no waiting, and the RTC is given no clock";
  EXPECT_EQ(RTC_AwaitingCrystal(), 1);

  RTC_Service();  // the first pass starts the count
  passes(20);
  EXPECT_EQ(sec, 20) << "the calendar counts while the crystal starts";
  EXPECT_EQ(RTC_AwaitingCrystal(), 1);
  EXPECT_EQ(platform.backup.count(BKP_DR1), 0u);

  platform.calls.clear();
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = 0;
  SysTick_Count = SysTick_Count + 1500000;  // a longer pass: one whole second, half of the next
  RTC_Service();
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a slow crystal that starts is no fault";
  EXPECT_EQ(platform.calls, keepCounted("0x15") + Calls{kLsePoll} + onCrystal("21"));
  EXPECT_EQ(sec, 21) << "the counter holds the seconds the calendar moved on by";
  EXPECT_EQ(platform.backup[BKP_DR1], RTC_BKP_MARKER);
  EXPECT_EQ(RTC_AwaitingCrystal(), 0);

  platform.calls.clear();
  passes(3);
  EXPECT_TRUE(platform.calls.empty()) << "from here the RTC's own interrupt ticks the calendar";
  EXPECT_EQ(sec, 21);
}

// The crystal goes on starting across resets: the backup domain that holds it for an RTC
// without a clock is kept; one whose RTC already has a clock, but no marker, is reset.
TEST_F(Rtc, AResetWhileTheCrystalStartsKeepsTheBackupDomain) {
  const struct {
    const char* what;
    bool lseOn;
    uint32_t source;
    bool reset;
  } cases[] = {
      {"crystal starting, RTC without clock", true, RCC_RTCCLKSource_None, false},
      {"crystal running, RTC on it, no marker", true, RCC_RTCCLKSource_LSE, true},
      {"crystal on, RTC on the LSI", true, RCC_RTCCLKSource_LSI, true},
      {"crystal off", false, RCC_RTCCLKSource_None, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform.calls.clear();
    platform.lseOn = c.lseOn;
    platform.rtcClockSource = c.source;
    platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
    ::testing::internal::CaptureStdout();
    RTC_Init();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(platform.count("BKP_DeInit()"), c.reset ? 1 : 0);
    EXPECT_EQ(platform.count("RCC_LSEConfig(RCC_LSE_ON)"), c.reset ? 1 : 0) << "a starting crystal is not restarted";
    EXPECT_EQ(RTC_AwaitingCrystal(), 1);
  }
}

// A reset while the crystal starts goes on from the seconds counted before it, both while
// the crystal is still starting and when it ran by the next start.
TEST_F(Rtc, AResetWhileTheCrystalStartsKeepsTheSecondsCounted) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Init();
  RTC_Service();
  passes(70000);  // beyond the low register's 16 bits
  EXPECT_EQ(platform.backup[BKP_DR2], 70000 & 0xFFFF);
  EXPECT_EQ(platform.backup[BKP_DR3], 1);

  platform.rtcClockSource = RCC_RTCCLKSource_None;
  RTC_Init();  // reset: the crystal still starting
  EXPECT_EQ(RTC_AwaitingCrystal(), 1);
  EXPECT_EQ(RTC_SecondsCounted(), 70000u);
  RTC_Service();
  passes(5);
  EXPECT_EQ(RTC_SecondsCounted(), 70005u);

  platform.calls.clear();
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = 0;
  RTC_Init();  // reset: the crystal ran meanwhile
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(RTC_AwaitingCrystal(), 0);
  EXPECT_EQ(platform.counter, 70005u) << "the RTC starts from the seconds counted";
  EXPECT_EQ(platform.count("BKP_DeInit()"), 0);
}

TEST_F(Rtc, ADeadCrystalIsReportedOnceAfterSixtySecondsAndTheClockCountsOn) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Init();
  RTC_Service();
  passes(59);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  passes(1);
  passes(600);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kLateReport);
  EXPECT_EQ(hour, 19);
  EXPECT_EQ(minute, 16);
  EXPECT_EQ(sec, 0);
  EXPECT_TRUE(platform.startingWith("RCC_RTCCLKConfig").empty()) << "no other clock takes the crystal's place";
  EXPECT_TRUE(platform.startingWith("RTC_").empty());
  EXPECT_EQ(cycles.zeroWrites, 0) << "nothing waits for the crystal";
}

// The count goes on across resets, and so does the report: said once per board, as the
// count passes 60 s, whichever start that falls in.
TEST_F(Rtc, TheDeadCrystalReportIsNotRepeatedAfterAReset) {
  platform.rccReadyAfter[RCC_FLAG_LSERDY] = fake::kNever;
  ::testing::internal::CaptureStdout();
  RTC_Init();
  RTC_Service();
  passes(40);
  platform.rtcClockSource = RCC_RTCCLKSource_None;
  RTC_Init();  // reset at 40 s: the report falls in the next start
  RTC_Service();
  passes(30);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kLateReport);
  ::testing::internal::CaptureStdout();
  RTC_Init();  // reset at 70 s: already said
  RTC_Service();
  passes(30);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(RTC_SecondsCounted(), 100u);
}

}  // namespace
