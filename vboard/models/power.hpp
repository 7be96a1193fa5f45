// PWR (RM0008 5.4): the backup-domain write protection (DBP). BKP (RM0008 6.4): the
// 42 battery-backed data registers, RTCCR and the tamper registers.
#pragma once

#include <cstdint>

#include "board.hpp"

namespace vboard {

class Rcc;

class Pwr : public Device {
 public:
  Pwr() : Device("PWR", 0x40007000, 0x400) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { cr_ = 0; }
  void start() override;

  bool backup_writable() const { return (cr_ & 0x100) != 0; }

 private:
  Rcc* rcc_ = nullptr;
  std::uint32_t cr_ = 0;
};

class Bkp : public Device {
 public:
  Bkp() : Device("BKP", 0x40006C00, 0x400) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { cr_ = csr_ = 0; }
  void start() override;

 private:
  std::uint16_t* data_register(std::uint32_t offset);
  Rcc* rcc_ = nullptr;
  Pwr* pwr_ = nullptr;
  std::uint16_t cr_ = 0, csr_ = 0;
};

}  // namespace vboard
