// RCC (RM0008 7.3) and the flash interface's ACR (RM0008 3.3.3): the clock tree, the
// oscillators with their start-up times, the peripheral clock gates and the backup
// domain control register.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board.hpp"

namespace vboard {

class Rcc : public Device {
 public:
  // Start-up times of the oscillators (datasheet orders of magnitude).
  static constexpr Tick kHseStartup = kTickHz / 2000;  // 500 us
  static constexpr Tick kPllLock = kTickHz / 5000;     // 200 us
  static constexpr Tick kLsiStartup = kTickHz / 12000;  // ~85 us
  static constexpr Tick kLseStartup = kTickHz * 3 / 10;  // 300 ms

  enum class Bus { Ahb, Apb1, Apb2 };

  Rcc() : Device("RCC", 0x40021000, 0x400) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  bool clock_on(Bus bus, std::uint32_t bit) const;
  bool hse_ready() const { return hse_ready_; }
  bool lse_ready() const { return lse_ready_; }
  bool lsi_ready() const { return lsi_ready_; }
  std::uint32_t flash_latency = 0;  // mirrored by the ACR model for the latency check

  // Called before and after every change of an oscillator or of RCC_BDCR (the RTC
  // folds its count up to now on the old settings, then follows the new ones).
  void on_rtc_clock_change(std::function<void()> listener) { rtc_listeners_.push_back(std::move(listener)); }

  // Flash wait states against the new SYSCLK (misuse when too few).
  void check_latency();

 private:
  void write_cr(std::uint32_t value);
  void write_cfgr(std::uint32_t value);
  void write_bdcr(std::uint32_t value);
  void try_switch();
  void update_clocks();
  std::uint32_t pll_hz() const;
  void notify_rtc();

  std::uint32_t cr_ = 0x83, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
  std::uint32_t ahbenr_ = 0x14, apb2enr_ = 0, apb1enr_ = 0, csr_ = 0x0C000000;
  bool hse_ready_ = false, pll_ready_ = false, lse_ready_ = false, lsi_ready_ = false;
  unsigned sws_ = 0;
  Board::EventId hse_event_ = 0, pll_event_ = 0, lse_event_ = 0, lsi_event_ = 0;
  bool powered_once_ = false;
  std::vector<std::function<void()>> rtc_listeners_;
};

class FlashInterface : public Device {
 public:
  FlashInterface() : Device("FLASH", 0x40022000, 0x400) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

 private:
  std::uint32_t acr_ = 0x30;
};

// Register lanes: a narrower read of a wider register.
inline std::uint32_t lane(std::uint32_t word, std::uint32_t offset, unsigned bytes) {
  const std::uint32_t v = word >> (8 * (offset & 3));
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

}  // namespace vboard
