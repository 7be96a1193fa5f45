// gdb-multiarch against vboard --gdb, as a developer would use it on the clock images:
// breakpoints, a watchpoint on what the RTC interrupt writes, finish, monitor commands,
// load and kill. gdb is the judge: the tests read what it prints.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <stdexcept>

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
  const std::string out =
      board.gdb("Tessaly", {"info registers pc sp xpsr msp primask control", "break Calendar_Snapshot", "continue",
                            "print year", "print/d month", "print/d day", "kill"});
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
  const std::string out = board.gdb(
      "Tessaly", {"break Calendar_Snapshot", "continue", "delete", "break TimingDelay_Decrement", "continue",
                  "print TimingDelay", "continue", "print TimingDelay", "continue", "print TimingDelay", "kill"});
  const auto values = printed_numbers(out);
  ASSERT_EQ(values.size(), 3u) << out;
  EXPECT_EQ(values[1], values[0] - 1) << out;
  EXPECT_EQ(values[2], values[1] - 1) << out;
}

// A backup domain whose RTC already runs on its crystal, as a first power-on leaves it:
// a board started from it takes the RTC interrupt within its first simulated second,
// where a new one counts seconds in its main loop while the crystal starts (seconds of
// the plain path once a breakpoint is set).
vboard_run::fs::path warm_backup(const ScratchDir& dir) {
  const auto file = dir / "warm-backup.txt";
  const auto result =
      vboard_run::run(dir, "warm", {.image = "Tessaly", .seconds = 6, .args = {"--backup", file.string()}});
  if (result.status != 0 || !vboard_run::read_backup(file).rtcen)
    throw std::runtime_error("no RTC on its crystal after 6 s: " + result.err);
  return file;
}

// The line of `needle` in a source file of the tree, counted from 1 (0: not found).
int source_line(const std::string& file, const std::string& needle) {
  std::istringstream text(
      vboard_run::slurp(vboard_run::image("Tessaly").parent_path().parent_path().parent_path() / file));
  std::string line;
  for (int n = 1; std::getline(text, line); ++n)
    if (line.find(needle) != std::string::npos) return n;
  return 0;
}

// The core stops before the instruction after the write, as the DWT stops it: on the
// handler's next line, not a few instructions (or returns) later.
TEST(GdbSession, WatchpointStopsAfterTheWriteInTheWritingFunction) {
  ScratchDir dir("gdb-watch");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30", "--backup", warm_backup(dir).string()});
  const std::string out = board.gdb(
      "Tessaly", {"break RTC_IRQHandler", "continue", "delete", "watch sec", "continue", "print/d sec", "kill"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Old value = (\d+) .*\nNew value = (\d+) )"))) << out;
  EXPECT_EQ(std::stol(m[2]), std::stol(m[1]) + 1) << out;
  const int write = source_line("User/stm32f10x_it.cpp", "sec = static_cast<uint8_t>(sec + 1);");
  ASSERT_GT(write, 0) << "the RTC handler's write of sec is not in User/stm32f10x_it.cpp";
  // "0x... in RTC_IRQHandler () at" when the next instruction is inside a line, without the
  // address when it starts one
  const std::string next = "RTC_IRQHandler () at ./User/stm32f10x_it.cpp:" + std::to_string(write + 1) + "\n";
  EXPECT_NE(out.find(next, m.position(0)), std::string::npos) << "want: " << next << out;
  EXPECT_EQ(printed_numbers(out), (std::vector<long>{std::stol(m[2])})) << out;
}

// At start-up dateSync moves the calendar on by the seconds the RTC counted while the board
// was off: its last store is the write of sec, and its next instruction returns. GDB steps
// over an ARM watchpoint itself; the stop has to stay in dateSync, not one instruction late
// in its caller. (A breakpoint brings the core there: a watchpoint checks every store.)
TEST(GdbSession, WatchpointOnAWriteBeforeAReturnStopsInTheWritingFunction) {
  ScratchDir dir("gdb-watch-return");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30", "--backup", warm_backup(dir).string()});
  const std::string out =
      board.gdb("Tessaly", {"break dateSync", "continue", "watch sec", "continue", "bt", "print/d sec", "kill"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Old value = (\d+) .*\nNew value = (\d+) )"))) << out;
  EXPECT_NE(std::stol(m[2]), std::stol(m[1])) << out;
  const std::string after = out.substr(static_cast<std::size_t>(m.position(0)));
  EXPECT_TRUE(std::regex_search(after, std::regex(R"(\n#0 .* in dateSync \(.*\n#1 .* in Tessaly_Startup \()"))) << out;
  EXPECT_EQ(printed_numbers(out), (std::vector<long>{std::stol(m[2])})) << out;
}

// The console file grows while GDB holds the core; after `detach` a second GDB attaches
// where the run has got to; SIGTERM then ends the run as a power-off: the console and
// the backup domain saved, no temporary file left, the time on stderr. (The bring-up
// image prints the calendar, then waits a second in Delay_us.)
TEST(GdbSession, ConsoleIsLiveReattachAfterDetachAndSigtermSavesEverything) {
  ScratchDir dir("gdb-reattach");
  const auto console = dir / "console.txt", backup = dir / "backup.txt";
  DebugBoard board(dir, "Bringup", {"--seconds", "3600", "--console", console.string(), "--backup", backup.string()});
  const std::string first = board.gdb(
      "Bringup", {"break Delay_us", "continue", "shell wc -c < " + console.string(), "monitor time", "detach"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(Breakpoint 1, Delay_us[^]*?\n([0-9]+)\n)"))) << first;
  EXPECT_GT(std::stol(m[1]), 0) << "the console file was empty while GDB held the core\n" << first;
  const std::regex time(R"(simulated time ([0-9.]+) s \([0-9.]+ s since power-on\), ([0-9]+) core cycles)");
  ASSERT_TRUE(std::regex_search(first, m, time)) << first;
  const double halted_at = std::stod(m[1]);
  EXPECT_GT(std::stoll(m[2]), 0) << first;

  const std::string second = board.gdb("Bringup", {"monitor time", "info symbol $pc", "detach"});
  ASSERT_TRUE(std::regex_search(second, m, time)) << second;
  EXPECT_GE(std::stod(m[1]), halted_at) << second;
  EXPECT_NE(second.find("in section .text"), std::string::npos) << second;
  EXPECT_NE(second.find("(Remote target) detached"), std::string::npos) << second;

  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(), 143) << "the board's end (-1: not within " << DebugBoard::kEndLimit << " s)\n" << board.err();
  EXPECT_TRUE(std::regex_search(board.err(), std::regex(R"(vboard: interrupted at [0-9.]+ simulated seconds)")))
      << board.err();
  EXPECT_FALSE(vboard_run::slurp(console).empty());
  EXPECT_TRUE(vboard_run::read_backup(backup).rtcen || vboard_run::read_backup(backup).lseon)
      << vboard_run::slurp(backup);
  for (const auto& entry : vboard_run::fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// What a debug probe reads: RTC_CNTH before the firmware waited for RSF (a misuse for the
// firmware, not for the probe) gives its value; the panel's data, which a read would
// change, is refused with the reason.
TEST(GdbSession, DebuggerReadsWithoutTheFirmwareChecksAndSaysWhyItCannot) {
  ScratchDir dir("gdb-reads");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30"});
  const std::string out = board.gdb("Tessaly", {"x/1xw 0x40002818", "monitor mdw 0x6c000000", "monitor halt",
                                                "monitor reset run", "monitor nope", "kill"});
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(0x40002818:\s+0x[0-9a-f]{8})"))) << out;
  EXPECT_NE(out.find("0x6c000000: cannot be read: FSMC_NE4: not read for the debugger: a read of the panel bus"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the core is halted at PC 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("system reset; the core runs from the reset vector at the next continue"), std::string::npos)
      << out;
  EXPECT_NE(out.find("unknown monitor command 'nope' (monitor help lists them)"), std::string::npos) << out;
}

// A power cycle from the debugger: the calendar goes on from the backup domain, which
// counted the seconds the board was off.
TEST(GdbSession, PowerOffKeepsTheBackupDomain) {
  ScratchDir dir("gdb-power");
  DebugBoard board(dir, "Tessaly", {"--seconds", "30", "--backup", warm_backup(dir).string()});
  const std::string out =
      board.gdb("Tessaly", {"break Calendar_Snapshot", "continue", "print/d hour * 3600 + minute * 60 + sec",
                            "monitor power-off 100", "maint flush register-cache", "info symbol $pc", "continue",
                            "print/d hour * 3600 + minute * 60 + sec", "kill"});
  EXPECT_NE(out.find("power off for 100 s, then on; the core waits at the reset vector"), std::string::npos) << out;
  EXPECT_NE(out.find("Reset_Handler in section .text"), std::string::npos) << out;
  const auto values = printed_numbers(out);
  ASSERT_EQ(values.size(), 2u) << out;
  // both snapshots are the first of their power-on, as far into it (a fifth of a second):
  // 100 s later, or 101 where the second's fraction the RTC kept carried over
  const long later = (values[1] - values[0] + 86400) % 86400;
  EXPECT_TRUE(later == 100 || later == 101) << out;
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
  EXPECT_NE(out.find("{humi_int = 60, humi_deci = 0, temp_int = 21, temp_deci = 5, check_sum = 86}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("monitor sensor wants T,H"), std::string::npos) << out;
}

// The board starts with another image; gdb programs the clock through the flash commands,
// resets and runs it.
TEST(GdbSession, LoadThenResetRunsTheLoadedImage) {
  ScratchDir dir("gdb-load");
  DebugBoard board(dir, "Bringup", {"--seconds", "30"});
  const std::string out =
      board.gdb("Tessaly", {"load", "compare-sections", "monitor reset", "maint flush register-cache",
                            "info symbol $pc", "break Calendar_Snapshot", "continue", "print year", "kill"});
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
