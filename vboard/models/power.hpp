// PWR (RM0008 5.4): the backup-domain write protection (DBP). BKP (RM0008 6.4): the
// 42 battery-backed data registers, RTCCR and the tamper registers.
#pragma once

#include <cstdint>

#include "backup.hpp"
#include "device.hpp"

namespace vboard {

class Rcc;

class Pwr : public Device {
 public:
  Pwr(ErrorSink& errors, const Rcc& rcc) : Device(errors, "PWR", 0x40007000, 0x400), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  bool backup_writable() const;  // PWR_CR.DBP

 private:
  const Rcc& rcc_;
  std::uint32_t cr_ = 0;
};

class Bkp : public Device {
 public:
  // The data registers and RTCCR live in `backup`.
  Bkp(ErrorSink& errors, const Rcc& rcc, const Pwr& pwr, BackupDomain& backup)
      : Device(errors, "BKP", 0x40006C00, 0x400), rcc_(rcc), pwr_(pwr), backup_(backup) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { cr_ = csr_ = 0; }

 private:
  std::uint16_t* data_register(std::uint32_t offset);
  const Rcc& rcc_;
  const Pwr& pwr_;
  BackupDomain& backup_;
  std::uint16_t cr_ = 0, csr_ = 0;
};

}  // namespace vboard
