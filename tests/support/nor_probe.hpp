// What passes between SPI1 and the vboard's NOR flash, for tests on the CPU-less board:
// the probe sits between the SPI model and the chip model (it forwards every byte), and
// watches the chip select and what the chip made of each instruction. The chip starts
// erased.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "models/nor_flash.hpp"
#include "support/qtest_board.hpp"

namespace qtest {

// One thing seen on the flash's wires.
struct Wire {
  enum Kind { Select, Deselect, Byte } kind;
  std::uint8_t out = 0;  // byte from the microcontroller
  std::uint8_t in = 0;   // byte the chip returned
  bool operator==(const Wire&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Wire& w);

class NorProbe : public vboard::SpiTarget {
 public:
  explicit NorProbe(QtestBoard& rig);
  NorProbe(const NorProbe&) = delete;
  NorProbe& operator=(const NorProbe&) = delete;

  std::uint8_t exchange(std::uint8_t mosi) override;

  vboard::NorFlash& chip() { return chip_; }
  std::vector<std::uint8_t>& memory() { return chip_.contents(); }
  void program(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  std::vector<Wire> wire;
  // What the chip did with each instruction, e.g. "erase 0x183000", "program 0x183000 +256",
  // "ignored 0x20 (no write enable)", "ignored 0x02 (busy)".
  std::vector<std::string> ops;
  // Every selection's bytes from the microcontroller, in order (the one still open too).
  std::vector<std::vector<std::uint8_t>> selections() const;
  long status_polls() const;                 // status bytes read (0x05)
  std::vector<std::uint32_t> reads() const;  // the address of each READ (0x03)
  void clear() {
    wire.clear();
    ops.clear();
  }

 private:
  vboard::NorFlash& chip_;
  std::optional<bool> drive_;  // of the chip select
};

}  // namespace qtest
