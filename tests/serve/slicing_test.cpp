// The live view runs the board in slices of wall-clock-sized simulated time and applies
// controls between them. A run in slices must be the same run as one in one go: the same
// screens, console and cycles, with the controls applied at the same simulated times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.hpp"
#include "console.hpp"
#include "models/dht11.hpp"
#include "models/panel.hpp"
#include "stm32f103ze.hpp"

namespace {

using vboard::Board;

struct Control {
  double at;  // simulated seconds
  const char* sensor;
};

struct Outcome {
  std::string console;
  std::uint64_t cycles = 0;
  std::vector<vboard::Frame> screens;  // at every control and at the end
};

// Tessaly for `seconds`, in slices of `slice` simulated seconds (0: one go between the
// controls), the sensor changed at each control's time.
Outcome run(double seconds, double slice, const std::vector<Control>& controls) {
  vboard::Options options;
  options.image = std::string(FW_OUTPUT_DIR) + "/Tessaly.elf";
  options.console = "/dev/null";
  Board board(options);
  Outcome out;
  const auto& panel = board.parts().panel;
  auto run_to = [&](double until) {
    const vboard::Tick end = Board::ticks_of(until);
    while (board.now() < end) {
      const vboard::Tick step = slice > 0 ? Board::ticks_of(slice) : end - board.now();
      board.run_until(std::min(end, board.now() + step));
    }
  };
  for (const Control& c : controls) {
    run_to(c.at);
    out.screens.push_back(panel.visible());
    board.parts().sensor.set(*vboard::Dht11::parse(c.sensor));
  }
  run_to(seconds);
  out.screens.push_back(panel.visible());
  out.console = board.console().text();
  out.cycles = board.cpu_cycles();
  return out;
}

TEST(LiveSlicing, ARunInSlicesIsTheRunInOneGo) {
  // the readings at about 1.2 s and 3.2 s, the second after the sensor changed
  const std::vector<Control> controls = {{1.7, "31.0,22.0"}, {3.9, "absent"}};
  const Outcome whole = run(5.5, 0, controls);
  // 40 ms (the live view's period at pace 1), an odd size, and the board's own 1 ms
  for (const double slice : {0.040, 0.0173, 0.001}) {
    const Outcome sliced = run(5.5, slice, controls);
    EXPECT_EQ(sliced.console, whole.console) << "slices of " << slice << " s";
    EXPECT_EQ(sliced.cycles, whole.cycles) << "slices of " << slice << " s";
    ASSERT_EQ(sliced.screens.size(), whole.screens.size());
    for (std::size_t i = 0; i < whole.screens.size(); ++i)
      EXPECT_TRUE(sliced.screens[i] == whole.screens[i]) << "screen " << i << ", slices of " << slice << " s";
  }
}

}  // namespace
