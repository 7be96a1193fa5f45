// Whoever drives the board (a scenario, the Python module, the live view, a debugger)
// runs it in slices and handles it between them. A run in slices must be the same run as
// one in one go: the same screens, console, cycles and end time, with the sensor changed
// and the reset button pressed at the same simulated times. Tessaly at the slow corner and
// at random ones: events (the sensor's edges, SysTick, the USART) fall everywhere, so the
// slices end inside blocks split at an event, in WFI and in the fast path's attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board.hpp"
#include "console.hpp"
#include "models/dht11.hpp"
#include "models/panel.hpp"
#include "stm32f103ze.hpp"

namespace {

using vboard::Board;
using vboard::Tick;

// Something done to the board between two runs, at a simulated time.
struct Control {
  double at;
  const char* sensor;  // a new setting, or nullptr: the reset button
};

struct Outcome {
  std::string console;
  std::uint64_t cycles = 0;
  Tick now = 0;
  std::vector<vboard::Frame> screens;  // at every control and at the end
  std::string failure;
};

std::string image() { return std::string(FW_OUTPUT_DIR) + "/Tessaly.elf"; }

// Tessaly at `timing` up to `seconds`, in slices of `slice` simulated seconds (0: one go
// from one control to the next). The slices' ends are whole multiples of the slice, not
// where the run before stopped, so that both runs see the controls at the same ticks.
Outcome run(const std::string& timing, double seconds, double slice, const std::vector<Control>& controls) {
  vboard::Options options;
  options.image = image();
  options.console = "/dev/null";
  options.timing = *vboard::Timing::parse(timing);
  Board board(options);
  const auto& panel = board.parts().panel;
  Outcome out;
  Tick planned = 0;
  auto run_to = [&](double until) {
    const Tick end = Board::ticks_of(until);
    while (planned < end && !board.failed()) {
      planned = slice > 0 ? std::min(end, planned + Board::ticks_of(slice)) : end;
      board.run_until(planned);
    }
  };
  for (const Control& c : controls) {
    run_to(c.at);
    out.screens.push_back(panel.visible());
    if (c.sensor)
      board.parts().sensor.set(*vboard::Dht11::parse(c.sensor));
    else
      board.request_reset();
  }
  run_to(seconds);
  out.screens.push_back(panel.visible());
  out.console = board.console().text();
  out.cycles = board.cpu_cycles();
  out.now = board.now();
  if (board.failed()) out.failure = board.failure();
  return out;
}

class Slicing : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image())) GTEST_SKIP() << image() << " is not built";
  }
};

TEST_P(Slicing, ARunInSlicesIsTheRunInOneGo) {
  // the first reading at about 2.2 s (later at slow), one with the new values, the sensor
  // pulled out, the reset button, and the readings again after the reset
  const std::vector<Control> controls = {
      {2.9, "31.0,22.0"}, {3.9, "absent"}, {4.6, "18.5,60.0"}, {5.2, nullptr}, {6.1, "27.0,35.0"}};
  const double seconds = 9.0;
  const Outcome whole = run(GetParam(), seconds, 0, controls);
  ASSERT_EQ(whole.failure, "");
  ASSERT_FALSE(whole.screens.back() == whole.screens.front()) << "the screen never changed";
  // 10 ms (the scenarios' and Python's waits), an odd size, and 1 ms
  for (const double slice : {0.010, 0.0173, 0.001}) {
    SCOPED_TRACE(testing::Message() << "slices of " << slice << " s at " << GetParam());
    const Outcome sliced = run(GetParam(), seconds, slice, controls);
    EXPECT_EQ(sliced.failure, "");
    EXPECT_EQ(sliced.console, whole.console);
    EXPECT_EQ(sliced.cycles, whole.cycles);
    EXPECT_EQ(sliced.now, whole.now);
    ASSERT_EQ(sliced.screens.size(), whole.screens.size());
    for (std::size_t i = 0; i < whole.screens.size(); ++i)
      EXPECT_TRUE(sliced.screens[i] == whole.screens[i]) << "the screen at control " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Corners, Slicing, testing::Values("slow", "random:3", "random:8", "random:16"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ':', '_');
                           return name;
                         });

}  // namespace
