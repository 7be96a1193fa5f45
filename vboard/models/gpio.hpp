// GPIO ports A..G and AFIO (RM0008 9): CRL/CRH pin configurations, IDR from the
// lines, ODR with BSRR/BRR. The line levels live in Pins.
#pragma once

#include <array>
#include <cstdint>

#include "device.hpp"
#include "pins.hpp"

namespace vboard {

class Rcc;

class GpioPort : public Device {
 public:
  GpioPort(ErrorSink& errors, const Rcc& rcc, Pins& pins, char port);
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  bool steady_read(std::uint32_t offset) const override;  // the configuration, IDR, ODR, LCKR
  void reset() override;

  char port() const { return port_; }
  static PinMode decode(std::uint32_t cnf_mode, bool odr_bit);

 private:
  bool clocked(std::uint32_t offset, const char* access);
  void write_cr(std::uint32_t offset, std::uint32_t value);
  void apply(std::uint16_t changed_pins);
  const Rcc& rcc_;
  Pins& pins_;
  char port_;
  std::uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0;  // reset() loads the reset values
};

class Afio : public Device {
 public:
  Afio(ErrorSink& errors, const Rcc& rcc) : Device(errors, "AFIO", 0x40010000, 0x400), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { regs_ = {}; }

 private:
  const Rcc& rcc_;
  std::array<std::uint32_t, 8> regs_{};
};

}  // namespace vboard
