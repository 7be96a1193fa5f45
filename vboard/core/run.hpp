// What a run of the core reports: how it ended, and what it counted.
#pragma once

#include <cstdint>

namespace vboard {

enum class RunEnd { Time, Stopped, Halted, Failed };

struct RunStats {
  double simulated_seconds = 0;
  double wall_seconds = 0;
  std::uint64_t instructions = 0;
  std::uint64_t interrupts = 0;  // exception entries
  std::uint64_t cpu_cycles = 0;
};

}  // namespace vboard
