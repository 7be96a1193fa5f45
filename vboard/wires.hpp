// The board's wires as a logic analyser on them would see them (--vcd). Pins reports
// every change of a pin's configuration or outside drive; the models whose peripheral
// owns a line (SPI1, USART1, the FSMC) report the edges of each frame they move, at
// the times the frame takes on the wire. Without --vcd, Pins::wires() is null and no
// model spends anything on it.
#pragma once

#include <cstdint>

#include "pin_view.hpp"
#include "scheduler.hpp"

namespace vboard {

// Trace times are in picoseconds, the unit a VCD file states.
using Picoseconds = std::uint64_t;
constexpr Picoseconds picoseconds(std::uint64_t ticks) {
  return static_cast<Picoseconds>(static_cast<unsigned __int128>(ticks) * 1'000'000'000'000 / kTickHz);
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
