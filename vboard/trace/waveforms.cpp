/*
 * Turns one frame's bytes and timing into timed edges on a Wires. Each edge is reported as its own
 * change() call, and the receiver orders the edges by time.
 */
#include "trace/waveforms.hpp"

namespace vboard {

void spi_frame(Wires& wires, const SpiLines& lines, const SpiFrame& f) {
  wires.change(lines.sck, f.start, f.cpol);
  for (unsigned i = 0; i < 8; ++i) {
    // With half = 100 ps, bit 0 leads at 50 and trails at 150, and bit 7 leads at 1450 and trails
    // at 1550. Every edge stays inside the 1600 ps frame.
    const Picoseconds leading = f.start + (4 * i + 1) * f.half / 2;  // (2i + 1/2) half periods in
    // With CPHA = 0, data changes half a half period before the leading edge, and bit 0 changes at
    // the frame's start.
    const Picoseconds data_at = f.cpha ? leading : f.start + 2 * i * f.half;
    wires.change(lines.mosi, data_at, (f.mosi >> (7 - i)) & 1);
    wires.change(lines.miso, data_at, (f.miso >> (7 - i)) & 1);
    wires.change(lines.sck, leading, !f.cpol);
    wires.change(lines.sck, leading + f.half, f.cpol);
  }
}

void uart_frame(Wires& wires, PinId tx, std::uint64_t start, std::uint64_t bit, std::uint16_t data,
                unsigned data_bits) {
  wires.change(tx, picoseconds(start), false);
  // Bit i starts i + 1 bit times after the start bit, least significant bit first. With 8 data
  // bits the stop level begins 9 bit times in.
  for (unsigned i = 0; i < data_bits; ++i) wires.change(tx, picoseconds(start + (i + 1) * bit), (data >> i) & 1);
  wires.change(tx, picoseconds(start + (data_bits + 1) * bit), true);
}

void fsmc_access(Wires& wires, const FsmcLines& lines, const FsmcAccess& a) {
  const PinId strobe = a.write ? lines.nwe : lines.noe;
  const auto at = [&](unsigned cycles) { return picoseconds(a.start + cycles * a.hclk); };
  wires.change(lines.ne, at(0), false);
  wires.change(lines.a23, at(0), a.a23);
  if (lines.data)
    for (unsigned bit = 0; bit < 16; ++bit)
      wires.change((*lines.data)[bit], at(a.write ? 0 : a.strobe_from), (a.data >> bit) & 1);
  wires.change(strobe, at(a.strobe_from), false);
  wires.change(strobe, at(a.strobe_from + a.strobe_cycles), true);
  wires.change(lines.ne, at(a.cycles), true);
}

}  // namespace vboard
