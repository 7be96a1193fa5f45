// The stack an image really uses on the virtual board: the start-up zeroes the stack after
// the clock set-up, so after a run the lowest non-zero word marks the high-water mark.
// A measurement, not a bound: it shows the proven bound is not below what happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct StackMeasurement {
  std::uint32_t high_water = 0;  // bytes below the stack top ever written non-zero
  std::uint32_t stack_size = 0;
  bool clean = false;  // the run ended without a failure report
  std::string failure;
};

// Runs `elf` for `seconds` of simulated time with the given vboard options (e.g.
// {"--spi", "dead"}); the console goes nowhere.
StackMeasurement measure_stack(const std::filesystem::path& elf, double seconds,
                               const std::vector<std::string>& board_options = {});

}  // namespace bench
