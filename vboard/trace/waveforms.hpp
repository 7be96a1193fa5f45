// The edges a peripheral's frame puts on its wires, for the trace (wires.hpp). The
// models know a frame's bytes and timing; these functions know how the bus protocol
// lays them out in time.
#pragma once

#include <array>
#include <cstdint>

#include "wires.hpp"

namespace vboard {

// One 8-bit frame of an SPI master: 16 half periods of `half` ps from `start`, SCK
// idling at CPOL; data changes on the leading edge with CPHA = 1, before it with
// CPHA = 0, and is sampled on the other edge. `mosi` and `miso` in wire order (the
// first bit out is bit 7). The edges sit inside the frame's time, clear of its ends,
// so that a chip select moved at the frame's first or last tick frames it.
struct SpiLines {
  PinId sck, miso, mosi;
};
struct SpiFrame {
  Picoseconds start, half;
  bool cpol, cpha;
  std::uint8_t mosi, miso;
};
void spi_frame(Wires& wires, const SpiLines& lines, const SpiFrame& frame);

// One UART frame on `tx`: a start bit, `data_bits` data bits least significant first,
// then the line high for the stop bits. `start` and `bit` in ticks (Board's).
void uart_frame(Wires& wires, PinId tx, std::uint64_t start, std::uint64_t bit, std::uint16_t data, unsigned data_bits);

// One transaction of the FSMC's NOR/SRAM bank (mode 1/2 timing): chip select low and
// the address out for the whole `cycles` HCLK from `start`; the strobe (NWE for a write,
// NOE for a read) low from `strobe_from` HCLK into it for `strobe_cycles`. The data
// lines (when traced) carry the halfword from the start of a write, and from the read
// strobe's fall on; they hold it after the transaction. Times in ticks.
struct FsmcLines {
  PinId ne, noe, nwe, a23;
  const std::array<PinId, 16>* data;  // D0..D15, or none
};
struct FsmcAccess {
  std::uint64_t start, hclk;  // ticks, ticks per HCLK cycle
  unsigned cycles, strobe_from, strobe_cycles;
  bool write, a23;
  std::uint16_t data;
};
void fsmc_access(Wires& wires, const FsmcLines& lines, const FsmcAccess& access);

}  // namespace vboard
