// The firmware's critical section around the calendar copy, on the core that takes
// interrupts between any two instructions: vbtest_calendar_race.elf (vboard/testfw) copies
// the calendar across 200 second boundaries, each rolling 2021-12-31 23:59:59 over to
// 2022-01-01 00:00:00, half of them with Calendar_Snapshot and half with the same copy
// without its interrupt hold-off, and says on the console how many copies mixed the two.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "vboard_run.hpp"

namespace {

struct Kind {
  int torn = -1, passes = -1, tick_inside = -1, ended = -1;
};

// "guarded: T torn of N passes (tick inside the copies I, ended E)" by kind
std::map<std::string, Kind> kinds(const std::string& console) {
  const std::regex line(R"((\w+): (\d+) torn of (\d+) passes \(tick inside the copies (\d+), ended (\d+)\))");
  std::map<std::string, Kind> out;
  for (auto m = std::sregex_iterator(console.begin(), console.end(), line); m != std::sregex_iterator(); ++m) {
    out[(*m)[1]] = {std::stoi((*m)[2]), std::stoi((*m)[3]), std::stoi((*m)[4]), std::stoi((*m)[5])};
  }
  return out;
}

TEST(CalendarCopy, IsNeverTornWithItsHoldOffAndTornWithoutIt) {
  const vboard_run::ScratchDir dir("vboard_calendar_race");
  const vboard_run::Request request{
      .image = std::string(FW_OUTPUT_DIR) + "/vboard-testfw/vbtest_calendar_race.elf", .seconds = 210, .args = {}};
  const vboard_run::Result r = vboard_run::run(dir, "race", request);
  ASSERT_EQ(r.status, 0) << r.err;
  auto k = kinds(r.console);
  ASSERT_EQ(k.size(), 2u) << r.console;
  for (const char* kind : {"guarded", "unguarded"}) {
    SCOPED_TRACE(kind);
    const Kind& c = k[kind];
    EXPECT_EQ(c.passes, 100) << r.console;
    // every pass saw the new second, and the tick fell between two of its copies
    EXPECT_EQ(c.ended, c.passes) << r.console;
    EXPECT_EQ(c.tick_inside, c.passes) << r.console;
  }
  EXPECT_EQ(k["guarded"].torn, 0) << r.console;
  EXPECT_GT(k["unguarded"].torn, 0) << "the race never happened, so the guarded result shows nothing\n" << r.console;
}

}  // namespace
