// A serial NOR flash (W25Q64 command set) behind SPI1 on the fake bus, with its chip
// select on PA4, for host runs of the flash write path and the glyph loader. It keeps
// the write-enable latch and the busy bit as the real chip does: erase and program need
// the latch and clear it, and while busy every instruction but read status is ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fake_bus.hpp"

namespace glyph_test {

class NorChip {
 public:
  static constexpr std::uint32_t kSize = 8u << 20;  // 64 Mbit
  static constexpr long kForever = -1;

  // Attaches SPI1 and GPIOA to `bus`.
  explicit NorChip(fake::Bus& bus, std::uint32_t jedec = 0xEF4017);
  NorChip(const NorChip&) = delete;
  NorChip& operator=(const NorChip&) = delete;

  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(kSize, 0xFF);
  std::uint32_t jedec;
  // Status reads that answer busy after each erase or program; kForever: never done.
  long busyPolls = 2;
  // Bits that stay 0 whatever happens (a worn cell), by address.
  std::map<std::uint32_t, std::uint8_t> stuckLow;

  // What the chip did with each selection, e.g. "erase 0x183000", "program 0x183000 +256",
  // "ignored 0x20 (no write enable)", "ignored 0x02 (busy)". Reads, status polls, write
  // enables and ID reads are not listed.
  std::vector<std::string> ops;
  // Every selection's bytes from the microcontroller, in order.
  std::vector<std::vector<std::uint8_t>> selections;
  long statusPolls = 0;
  bool writeEnabled() const { return wel_; }

 private:
  // SPI1: status and data registers; the rest acts as plain registers.
  struct Spi : fake::Device {
    explicit Spi(NorChip& chip) : chip(chip) {}
    std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
    void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;
    NorChip& chip;
    std::map<std::uintptr_t, std::uint32_t> regs;
    std::uint8_t rx = 0;
    bool rxFull = false;
  };
  // GPIOA: BSRR and BRR move the chip select; the rest acts as plain registers.
  struct PortA : fake::Device {
    explicit PortA(NorChip& chip) : chip(chip) {}
    std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
    void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;
    NorChip& chip;
    std::map<std::uintptr_t, std::uint32_t> regs;
  };

  void select();
  void deselect();
  std::uint8_t exchange(std::uint8_t out);
  std::uint32_t address() const;
  void becomeBusy();

  Spi spi_{*this};
  PortA port_{*this};
  bool selected_ = false;
  bool wel_ = false;
  long busyLeft_ = 0;
  bool ignoring_ = false;  // this selection began while busy
  std::vector<std::uint8_t> bytes_;  // of the current selection
  std::uint8_t page_[256]{};      // the page buffer of a program
  bool pageLoaded_[256]{};
};

}  // namespace glyph_test
