/*
 * Sits as the target of FSMC region 4 and forwards every command, data store and load to the panel
 * model, filing each data store under the latest command and noting the core's cycle count at each
 * command. codes, pixel_count and cells read that log; pixel reads the panel's own memory back.
 */
#include "support/panel_probe.hpp"

#include <cstdio>

namespace qtest {

using vboard::Panel;

PanelProbe::PanelProbe(QtestBoard& rig) : rig_(rig), panel_(rig.parts().panel) { rig.parts().fsmc_ne4.connect(this); }

void PanelProbe::command(std::uint16_t code) {
  commands.push_back({code, {}});
  // command_cycles stays index-aligned with commands.
  command_cycles.push_back(rig_.cycles());
  panel_.command(code);
}

void PanelProbe::write_data(std::uint16_t value) {
  // Stores before any command still reach the panel but are not logged.
  if (!commands.empty()) commands.back().data.push_back(value);
  panel_.write_data(value);
}

std::vector<std::uint16_t> PanelProbe::codes() const {
  std::vector<std::uint16_t> out;
  for (const auto& c : commands) out.push_back(c.code);
  return out;
}

std::size_t PanelProbe::pixel_count() const {
  std::size_t n = 0;
  for (const auto& c : commands)
    if (c.code == 0x2C) n += c.data.size();
  return n;
}

std::vector<Cell> PanelProbe::cells() const {
  std::vector<Cell> out;
  auto range = [](const Command& c, int& first, int& size) {
    // Each parameter store carries one byte in its low half; start is high then low, size is end
    // minus start plus one: 00 0A 00 17 gives first 10, size 14.
    first = (c.data[0] & 0xFF) << 8 | (c.data[1] & 0xFF);
    size = ((c.data[2] & 0xFF) << 8 | (c.data[3] & 0xFF)) - first + 1;
  };
  // Only three consecutive commands 2A, 2B, 2C, with four parameters each for the first two, make
  // a cell.
  for (std::size_t i = 0; i + 2 < commands.size(); ++i) {
    if (commands[i].code != 0x2A || commands[i + 1].code != 0x2B || commands[i + 2].code != 0x2C) continue;
    if (commands[i].data.size() != 4 || commands[i + 1].data.size() != 4) continue;
    Cell cell{};
    range(commands[i], cell.x, cell.w);
    range(commands[i + 1], cell.y, cell.h);
    out.push_back(cell);
  }
  return out;
}

std::uint16_t PanelProbe::pixel(int x, int y) const {
  const std::uint16_t v =
      panel_.memory(Panel::kColumns - 1 - static_cast<unsigned>(x), Panel::kRows - 1 - static_cast<unsigned>(y));
  if (!(panel_.madctl() & 0x08)) return v;  // BGR: the controller swapped red and blue on the way in
  // Swaps the 5-bit fields at bits 11 to 15 and 0 to 4, green kept: 0xF800 gives 0x001F.
  return static_cast<std::uint16_t>((v & 0x07E0) | (v >> 11) | (v << 11));
}

std::ostream& operator<<(std::ostream& os, const Command& c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", c.code);
  os << "{" << text;
  // At most 16 stores are printed, then their total.
  const std::size_t shown = c.data.size() < 16 ? c.data.size() : 16;
  for (std::size_t i = 0; i < shown; ++i) {
    std::snprintf(text, sizeof text, " %02X", c.data[i]);
    os << text;
  }
  if (shown < c.data.size()) os << " ... (" << c.data.size() << " stores)";
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << "(" << c.x << "," << c.y << " " << c.w << "x" << c.h << ")";
}

}  // namespace qtest
