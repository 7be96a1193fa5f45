// gdb-multiarch against vboard --gdb, as a developer would use it on the clock images:
// breakpoints, a watchpoint on what the RTC interrupt writes, finish, monitor commands,
// load and kill. gdb is the judge: the tests read what it prints.
#include <gtest/gtest.h>

#include <regex>

#include "debug_board.hpp"

namespace {

using gdb_test::DebugBoard;
using vboard_run::ScratchDir;

// Every number gdb printed as "$N = VALUE", in order.
std::vector<long> printed_numbers(const std::string& out) {
  std::vector<long> values;
  const std::regex value(R"(\$[0-9]+ = (-?[0-9]+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it)
    values.push_back(std::stol((*it)[1]));
  return values;
}

TEST(GdbSession, BreakpointOnAClockFunctionShowsTheCalendar) {
  ScratchDir dir("gdb-calendar");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30"});
  const std::string out = board.gdb("Tessaly", {"info registers pc sp xpsr msp primask control", "break Calendar_Snapshot",
                                                "continue", "print year", "print/d month", "print/d day", "kill"});
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(pc +0x[0-9a-f]+ +0x[0-9a-f]+ <Reset_Handler)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(control +0x0)"))) << out;
  EXPECT_NE(out.find("Breakpoint 1, Calendar_Snapshot"), std::string::npos) << out;
  EXPECT_EQ(printed_numbers(out), (std::vector<long>{2021, 10, 18})) << out;
  EXPECT_EQ(board.wait(), 0) << board.err();
  EXPECT_NE(board.err().find("killed by GDB"), std::string::npos) << board.err();
}

// The SysTick handler decrements the delay count once per microsecond; the fast path
// skips thousands of those entries at once unless a breakpoint stops it.
TEST(GdbSession, BreakpointInASkippedLoopHitsEveryTime) {
  ScratchDir dir("gdb-spin");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30"});
  const std::string out = board.gdb("Tessaly", {"break Calendar_Snapshot", "continue", "delete",
                                                "break TimingDelay_Decrement", "continue", "print TimingDelay",
                                                "continue", "print TimingDelay", "continue", "print TimingDelay", "kill"});
  const auto values = printed_numbers(out);
  ASSERT_EQ(values.size(), 3u) << out;
  EXPECT_EQ(values[1], values[0] - 1) << out;
  EXPECT_EQ(values[2], values[1] - 1) << out;
}

TEST(GdbSession, WatchpointSeesTheRtcHandlerWrite) {
  ScratchDir dir("gdb-watch");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30"});
  // a new board counts its first seconds in the main loop while the 32.768 kHz crystal
  // starts: watch from the RTC handler's first entry on
  const std::string out = board.gdb("Tessaly", {"break RTC_IRQHandler", "continue", "delete", "watch sec",
                                                "continue", "print/d sec", "kill"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Old value = (\d+) .*\nNew value = (\d+) )"))) << out;
  EXPECT_EQ(std::stol(m[2]), std::stol(m[1]) + 1) << out;
  EXPECT_NE(out.find("in RTC_IRQHandler ()", m.position(0)), std::string::npos) << out;
  EXPECT_EQ(printed_numbers(out), (std::vector<long>{std::stol(m[2])})) << out;
}

// `monitor sensor` changes the reading; `finish` out of the read shows its result and
// the record it filled.
TEST(GdbSession, FinishOutOfTheSensorReadShowsItsRecord) {
  ScratchDir dir("gdb-sensor");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30"});
  const std::string out =
      board.gdb("Tessaly", {"monitor sensor 21.5,60.0", "break DHT11_Read_TempAndHumidity", "continue", "finish",
                            "print/d *DHT11_Data", "monitor sensor warm", "kill"});
  EXPECT_NE(out.find("Value returned is $1 = 1 '\\001'"), std::string::npos) << out;
  EXPECT_NE(out.find("{humi_int = 60, humi_deci = 0, temp_int = 21, temp_deci = 5, check_sum = 86}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("monitor sensor wants T,H"), std::string::npos) << out;
}

// The board starts with another image; gdb programs the clock through the flash commands,
// resets and runs it.
TEST(GdbSession, LoadThenResetRunsTheLoadedImage) {
  ScratchDir dir("gdb-load");
  DebugBoard board(dir, "Bringup", {"--seconds", "30"});
  const std::string out = board.gdb(
      "Tessaly", {"load", "compare-sections", "monitor reset", "maint flush register-cache", "info symbol $pc",
                  "break Calendar_Snapshot", "continue", "print year", "kill"});
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Start address 0x0800[0-9a-f]+, load size [0-9]+)"))) << out;
  EXPECT_NE(out.find("Section .text, range"), std::string::npos) << out;
  EXPECT_EQ(out.find("MIS-MATCHED"), std::string::npos) << out;
  EXPECT_NE(out.find("system reset; the core waits at the reset vector"), std::string::npos) << out;
  EXPECT_NE(out.find("Reset_Handler in section .text"), std::string::npos) << out;
  EXPECT_NE(out.find("Breakpoint 1, Calendar_Snapshot"), std::string::npos) << out;
  EXPECT_EQ(printed_numbers(out), (std::vector<long>{2021})) << out;
  EXPECT_EQ(board.wait(), 0) << board.err();
}

}  // namespace
