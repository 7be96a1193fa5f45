// SPI1 (RM0008 25), master side, polled: CR1/CR2/SR/DR/CRCPR/I2SCFGR. A byte
// written to DR moves to the shift register at once when it is free (TXE sets
// again, BSY sets) and takes 8 SCK periods of PCLK2 / 2^(BR+1); at its end the
// byte clocked in lands in DR (RXNE; OVR when the last one was not read) and
// the next byte, if any, starts.
//
// `--spi dead` models a bus that never moves: SR reads no flag at all. `--spi
// no-rx` models a lost MISO path: frames go out, RXNE never sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.hpp"
#include "models/rcc.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"

namespace vboard {

// A part on the bus: gets one byte per frame and answers one.
class SpiTarget {
 public:
  virtual ~SpiTarget() = default;
  virtual std::uint8_t exchange(std::uint8_t mosi) = 0;
};

class Spi : public Device {
 public:
  enum class Health { Ok, Dead, NoRx };
  static constexpr std::uint32_t kSpi1En = rcc::apb2::SPI1EN.mask();  // RCC_APB2ENR
  static constexpr std::uint8_t kIdleMiso = 0xFF;                     // nobody drives MISO
  static constexpr PinId kSck{'A', 5}, kMiso{'A', 6}, kMosi{'A', 7};

  Spi(ErrorSink& errors, Scheduler& scheduler, Pins& pins, const Rcc& rcc, Health health)
      : Device(errors, "SPI1", 0x40013000, 0x400), sched_(scheduler), pins_(pins), rcc_(rcc), health_(health) {}
  static std::optional<Health> parse_health(const std::string& name);
  static const std::vector<OptionSpec>& options();
  static Health health_option(const Options& options);  // --spi; throws std::invalid_argument

  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  bool steady_read(std::uint32_t offset) const override;  // CR1, CR2, SR (unless it clears OVR)
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  void connect(SpiTarget* target) { target_ = target; }
  Tick frame_ticks() const;                  // one 8-bit frame at the present prescaler and PCLK2
  double sck_hz() const;                     // the clock on SCK at the present prescaler and PCLK2
  static constexpr double kMaxSckHz = 18e6;  // DS5792 SPI characteristics: fSCK, master, at most 18 MHz
  std::uint64_t frames() const { return frames_; }

 private:
  bool clocked(std::uint32_t offset, const char* access);
  bool pins_fit();
  void write_cr1(std::uint32_t offset, std::uint16_t value);
  void try_start(Tick at);
  void frame_done(Tick due);
  std::uint16_t status();

  Scheduler& sched_;
  Pins& pins_;
  const Rcc& rcc_;
  Health health_;
  SpiTarget* target_ = nullptr;
  std::uint16_t cr1_ = 0, cr2_ = 0, crcpr_ = 0, i2scfgr_ = 0, i2spr_ = 0;  // reset() loads the reset values
  bool rxne_ = false, ovr_ = false, modf_ = false;
  bool ovr_dr_read_ = false;           // OVR clears by a DR read followed by an SR read
  std::optional<std::uint8_t> tx_;     // the transmit buffer
  std::optional<std::uint8_t> shift_;  // on the wire
  std::uint8_t rx_ = 0;
  Scheduler::EventId event_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace vboard
