// Figures of the clocks running on the virtual board: how much faster than real time it
// runs them, how close a full-screen clear comes to the panel bus's limit, and the core
// cycles of one Tessaly pass outside its pause.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct VboardFigure {
  std::string name;
  std::string value;  // formatted
  std::string unit;
};

struct VboardFigures {
  std::vector<VboardFigure> figures;
  std::vector<std::string> problems;
};

// Runs Tessaly and Brinmor from `firmware` (the glyph image must be there too).
VboardFigures measure_vboard(const std::filesystem::path& firmware);

}  // namespace bench
