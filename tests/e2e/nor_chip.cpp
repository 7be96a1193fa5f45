/*
 * Emulates a serial NOR flash on the fake bus. The Spi device turns each write to SPI1's data
 * register into one exchange() call and keeps the answer for the next data read. PortA turns
 * chip-select edges written through BSRR or BRR into select() and deselect(). exchange() answers
 * status, ID and reads byte by byte, while erase, program and the write-enable latch act only in
 * deselect(), which logs each act in ops. A selection that starts while busy is ignored in full,
 * and only status bytes count the busy time down.
 */
#include "nor_chip.hpp"

#include <cstdio>

namespace glyph_test {
namespace {

constexpr std::uintptr_t kSpi1 = 0x40013000, kGpioA = 0x40010800;
constexpr std::uintptr_t kSr = 0x08, kDr = 0x0C, kBsrr = 0x10, kBrr = 0x14;
constexpr std::uint32_t kTxe = 0x02, kRxne = 0x01;
// Chip select is pin 4 of GPIOA; driving it low selects the chip.
constexpr std::uint32_t kCsPin = 1u << 4;
constexpr std::uint8_t kWip = 0x01, kWel = 0x02;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", value);
  return text;
}

}  // namespace

NorChip::NorChip(fake::Bus& bus, std::uint32_t jedec) : jedec(jedec) {
  bus.attach(kSpi1, kSpi1 + 0x3FF, spi_);
  bus.attach(kGpioA, kGpioA + 0x3FF, port_);
}

std::uint32_t NorChip::Spi::read(std::uintptr_t address, unsigned) {
  switch (address - kSpi1) {
    // TXE is always set, so a sender never waits; RXNE is set only while an exchanged byte has not
    // yet been read from DR.
    case kSr: return kTxe | (rxFull ? kRxne : 0);
    case kDr: rxFull = false; return rx;
    default: return regs[address];
  }
}

void NorChip::Spi::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  if (address - kSpi1 == kDr) {
    // Each DR write clocks one whole byte through the chip at once, so the answer is ready before
    // the next status read.
    rx = chip.exchange(static_cast<std::uint8_t>(value));
    rxFull = true;
  } else {
    regs[address] = value;
  }
}

std::uint32_t NorChip::PortA::read(std::uintptr_t address, unsigned) { return regs[address]; }

void NorChip::PortA::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  std::uint32_t set = 0, cleared = 0;
  if (address - kGpioA == kBsrr) {
    set = value & 0xFFFF;
    // A pin that is both set and reset in one BSRR write counts as set, because the reset half is
    // masked by the set half.
    cleared = (value >> 16) & ~set;
  } else if (address - kGpioA == kBrr) {
    cleared = value & 0xFFFF;
  } else {
    regs[address] = value;
    return;
  }
  // select() and deselect() ignore repeats, so writing the same level again changes nothing.
  if (cleared & kCsPin) chip.select();
  if (set & kCsPin) chip.deselect();
}

void NorChip::select() {
  if (selected_) return;
  selected_ = true;
  // Busy is judged once, at the start, and the whole selection stays ignored even if the busy time
  // runs out during it.
  ignoring_ = busyLeft_ != 0;
  bytes_.clear();
  // Page data left from a cut-short program must not reach a later one.
  for (bool& loaded : pageLoaded_) loaded = false;
}

std::uint32_t NorChip::address() const {
  // Needs at least four bytes; for example 0x01, 0x12, 0x34 give 0x011234.
  return static_cast<std::uint32_t>(bytes_[1]) << 16 | static_cast<std::uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

void NorChip::becomeBusy() {
  wel_ = false;
  // With busyPolls at kForever (-1), busyLeft_ is nonzero and is never counted down, so the chip
  // stays busy.
  busyLeft_ = busyPolls;
}

std::uint8_t NorChip::exchange(std::uint8_t out) {
  if (!selected_) return 0xFF;  // MISO floats high
  bytes_.push_back(out);
  const std::size_t index = bytes_.size() - 1;
  const std::uint8_t instruction = bytes_[0];
  if (index == 0) return 0xFF;

  if (instruction == 0x05) {  // read status: answered even while busy, once per byte
    ++statusPolls;
    const std::uint8_t status = (busyLeft_ != 0 ? kWip : 0) | (wel_ ? kWel : 0);
    // Each status byte clocked is one poll; with busyPolls 2, two bytes report WIP and the third
    // reports clear.
    if (busyLeft_ > 0) --busyLeft_;
    return status;
  }
  if (ignoring_) return 0xFF;
  switch (instruction) {
    case 0x9F:
      // Indexes 1 to 3 give jedec's high, middle and low bytes; the default 0xEF4017 gives EF, 40,
      // 17.
      return index <= 3 ? static_cast<std::uint8_t>(jedec >> (8 * (3 - index))) : 0xFF;
    case 0x03:
      if (index < 4) return 0xFF;
      // Reading goes on past the addressed byte and wraps at the end of the chip.
      return memory[(address() + (index - 4)) % kSize];
    case 0x02:
      if (index >= 4) {  // the column wraps within the page
        // If the start column is 0xF0, the 17th data byte (index 20) goes to column 0.
        const std::size_t column = (bytes_[3] + (index - 4)) % 256;
        page_[column] = out;
        pageLoaded_[column] = true;
      }
      return 0xFF;
    default:
      return 0xFF;
  }
}

void NorChip::deselect() {
  if (!selected_) return;
  selected_ = false;
  // Every selection is recorded, including empty ones and reads.
  selections.push_back(bytes_);
  if (bytes_.empty()) return;
  const std::uint8_t instruction = bytes_[0];
  if (instruction == 0x05 || instruction == 0x03 || instruction == 0x9F) return;
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", instruction);
  if (ignoring_) {
    ops.push_back(std::string("ignored ") + code + " (busy)");
    return;
  }
  switch (instruction) {
    case 0x06:
      // Only a bare one-byte instruction sets the latch.
      if (bytes_.size() == 1) wel_ = true;
      return;
    case 0x04:
      if (bytes_.size() == 1) wel_ = false;
      return;
    case 0x20:
      if (!wel_) {
        ops.push_back(std::string("ignored ") + code + " (no write enable)");
      } else if (bytes_.size() == 4) {
        const std::uint32_t first = address() & ~0xFFFu;
        for (std::uint32_t a = first; a < first + 4096; ++a) {
          auto stuck = stuckLow.find(a);
          // The set bits of a stuckLow value stay 0; a value of 0x01 erases to 0xFE.
          memory[a] = stuck == stuckLow.end() ? 0xFF : static_cast<std::uint8_t>(0xFF & ~stuck->second);
        }
        ops.push_back("erase " + hex(first));
        becomeBusy();
      }
      return;
    case 0x02:
      if (!wel_) {
        ops.push_back(std::string("ignored ") + code + " (no write enable)");
      } else if (bytes_.size() > 4) {
        const std::uint32_t page = address() & ~0xFFu;
        for (std::uint32_t column = 0; column < 256; ++column) {
          if (!pageLoaded_[column]) continue;
          memory[page + column] &= page_[column];  // programming only clears bits
          pageLoaded_[column] = false;
        }
        // The count includes the data bytes that wrapped within the page.
        ops.push_back("program " + hex(address()) + " +" + std::to_string(bytes_.size() - 4));
        becomeBusy();
      }
      return;
    default:
      ops.push_back(std::string("unknown ") + code);
      return;
  }
}

}  // namespace glyph_test
