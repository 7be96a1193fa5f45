// The board's wires as a logic analyser on them would see them (--vcd). Pins reports
// every change of a pin's configuration or outside drive; the models whose peripheral
// owns a line (SPI1, USART1, the FSMC) report the edges of each frame they move, at
// the times the frame takes on the wire. Without --vcd, Pins::wires() is null and no
// model spends anything on it.
#pragma once

#include <cstdint>

#include "pins.hpp"

namespace vboard {

// Trace times are in picoseconds: the edges inside one 13.9 ns tick of an 18 MHz SPI
// clock need more than whole ticks.
using Picoseconds = std::uint64_t;
constexpr Picoseconds picoseconds(std::uint64_t ticks) {
  return ticks / 72 * 1'000'000 + ticks % 72 * 1'000'000 / 72;  // ticks of 1/72 MHz, no overflow
}

class Wires {
 public:
  virtual ~Wires() = default;
  // Whether anyone looks at `pin`: a model skips the edges of a line not recorded.
  virtual bool traced(PinId pin) const = 0;
  // `pin` carries `level` from `at` on. Reports may come out of time order (a frame's
  // edges are known when it ends), but never more than a few milliseconds late.
  virtual void change(PinId pin, Picoseconds at, bool level) = 0;
  // From Pins: the microcontroller or a part outside changed the pin just now.
  virtual void pin_changed(PinId pin, const PinView& view) = 0;
};

}  // namespace vboard
