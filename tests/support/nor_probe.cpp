/*
 * Sits as SPI1's target, so each byte the firmware clocks out passes through exchange, which hands
 * it to the NOR chip model and logs the byte sent and the byte answered. A pin watcher adds Select
 * and Deselect entries as the chip select moves, and the chip's operation callback adds one text
 * line per instruction to ops. selections, status_polls and reads rebuild transactions afterwards
 * from the wire log alone, so they depend only on the order of its entries.
 */
#include "support/nor_probe.hpp"

#include <algorithm>
#include <cstdio>

#include "models/spi.hpp"

namespace qtest {

using vboard::NorFlash;

namespace {

// Pads to `digits` hex digits after "0x": hex(0x183000, 6) gives "0x183000", hex(0x5, 2) gives
// "0x05".
std::string hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string describe(const NorFlash::Operation& op) {
  using Kind = NorFlash::Operation::Kind;
  switch (op.kind) {
    case Kind::Erase: return "erase " + hex(op.address, 6);
    case Kind::Program: return "program " + hex(op.address, 6) + " +" + std::to_string(op.bytes);
    case Kind::IgnoredNoWriteEnable: return "ignored " + hex(op.opcode, 2) + " (no write enable)";
    case Kind::IgnoredBusy: return "ignored " + hex(op.opcode, 2) + " (busy)";
  }
  return "?";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Wire& w) {
  if (w.kind == Wire::Select) return os << "CS low";
  if (w.kind == Wire::Deselect) return os << "CS high";
  char text[24];
  std::snprintf(text, sizeof text, "%02X->%02X", w.out, w.in);
  return os << text;
}

NorProbe::NorProbe(QtestBoard& rig) : chip_(rig.parts().nor) {
  rig.parts().spi1.connect(this);
  // High drive logs Deselect and low drive logs Select, only when the level changes; a released
  // line (no drive) logs nothing.
  rig.board().pins().watch(NorFlash::kChipSelect, [this](vboard::PinId, const vboard::PinView& v) {
    // every drive of the line low or high, as the chip select moves
    if (v.mcu_drive && v.mcu_drive != drive_) wire.push_back({*v.mcu_drive ? Wire::Deselect : Wire::Select});
    // Stored even when the line is released, so the next drive after a release is logged even at
    // the earlier level.
    drive_ = v.mcu_drive;
  });
  chip_.on_operation([this](const NorFlash::Operation& op) { ops.push_back(describe(op)); });
  // All 0xFF, so each test starts from an erased chip.
  std::fill(memory().begin(), memory().end(), 0xFF);
}

std::uint8_t NorProbe::exchange(std::uint8_t mosi) {
  const std::uint8_t miso = chip_.exchange(mosi);
  wire.push_back({Wire::Byte, mosi, miso});
  return miso;
}

void NorProbe::program(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  // The address wraps at kSize, so bytes past the end land from address 0 on.
  for (std::size_t i = 0; i < bytes.size(); ++i) memory()[(address + i) % NorFlash::kSize] = bytes[i];
}

std::vector<std::vector<std::uint8_t>> NorProbe::selections() const {
  std::vector<std::vector<std::uint8_t>> out;
  // Bytes outside a selection, before the first Select or after a Deselect, belong to no selection
  // and are dropped.
  bool open = false;
  for (const Wire& w : wire) {
    if (w.kind == Wire::Select) {
      out.emplace_back();
      open = true;
    } else if (w.kind == Wire::Deselect) {
      open = false;
    } else if (open) {
      out.back().push_back(w.out);
    }
  }
  return out;
}

long NorProbe::status_polls() const {
  long polls = 0;
  for (const auto& s : selections())
    if (!s.empty() && s[0] == 0x05) polls += static_cast<long>(s.size()) - 1;
  return polls;
}

std::vector<std::uint32_t> NorProbe::reads() const {
  std::vector<std::uint32_t> out;
  for (const auto& s : selections())
    if (s.size() >= 4 && s[0] == 0x03) out.push_back(std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3]);
  return out;
}

}  // namespace qtest
