// What passes between the FSMC and the vboard's panel, for tests on the CPU-less board:
// the probe sits between the FSMC's region 4 and the panel model (it forwards every
// command, store and load) and keeps the traffic, with the core's cycle count at each
// command.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "models/fsmc.hpp"
#include "models/panel.hpp"
#include "support/qtest_board.hpp"

namespace qtest {

// One command as it reached the panel, with every data store that followed it
// (parameters, or pixels after a memory write).
struct Command {
  std::uint16_t code;
  std::vector<std::uint16_t> data;
  bool operator==(const Command&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Command& c);

// A character cell: the window opened before a memory write.
struct Cell {
  int x, y, w, h;
  bool operator==(const Cell&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cell& c);

class PanelProbe : public vboard::PanelBus {
 public:
  explicit PanelProbe(QtestBoard& rig);
  PanelProbe(const PanelProbe&) = delete;
  PanelProbe& operator=(const PanelProbe&) = delete;

  const vboard::StrobeLimits& strobe_limits() const override { return panel_.strobe_limits(); }
  void command(std::uint16_t code) override;
  void write_data(std::uint16_t value) override;
  std::uint16_t read_data() override { return panel_.read_data(); }

  vboard::Panel& panel() { return panel_; }
  std::vector<Command> commands;
  std::vector<std::uint64_t> command_cycles;  // the core's cycle count at each command

  std::vector<std::uint16_t> codes() const;
  std::size_t pixel_count() const;  // data stores after memory writes
  // Every window (0x2A, 0x2B) followed directly by a memory write (0x2C).
  std::vector<Cell> cells() const;
  // The pixel at window position (x, y) in scan mode 6 (MY|MX, the board's upright
  // mounting), in the colour the firmware wrote.
  std::uint16_t pixel(int x, int y) const;
  void clear() {
    commands.clear();
    command_cycles.clear();
  }

 private:
  QtestBoard& rig_;
  vboard::Panel& panel_;
};

}  // namespace qtest
