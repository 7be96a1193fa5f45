// RCC (RM0008 7.3): the clock tree, the oscillators with their start-up times, the
// peripheral clock gates and the backup domain control register. The flash interface's
// ACR, whose wait states it checks, is models/flash_interface.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backup.hpp"
#include "device.hpp"
#include "options.hpp"
#include "register_map.hpp"
#include "scheduler.hpp"
#include "timing.hpp"

namespace vboard {

class Pwr;

// The peripherals' bits in RCC's enable and reset registers (RM0008 7.3.4 to 7.3.8),
// named as in xxxENR: one bit per peripheral, at the same place in its bus's xxxRSTR
// (xxxRST). (Suffixed, as the plain names are the firmware headers' macros.)
namespace rcc {
namespace apb2 {
constexpr Field AFIOEN{"AFIOEN", 0}, IOPAEN{"IOPAEN", 2}, IOPBEN{"IOPBEN", 3}, IOPCEN{"IOPCEN", 4}, IOPDEN{"IOPDEN", 5},
    IOPEEN{"IOPEEN", 6}, IOPFEN{"IOPFEN", 7}, IOPGEN{"IOPGEN", 8}, ADC1EN{"ADC1EN", 9}, ADC2EN{"ADC2EN", 10},
    TIM1EN{"TIM1EN", 11}, SPI1EN{"SPI1EN", 12}, TIM8EN{"TIM8EN", 13}, USART1EN{"USART1EN", 14}, ADC3EN{"ADC3EN", 15};
// IOPxEN of port 'A'..'G'
constexpr Field iop(char port) { return {"IOPxEN", IOPAEN.lsb + static_cast<unsigned>(port - 'A')}; }
}  // namespace apb2
namespace apb1 {
constexpr Field TIM2EN{"TIM2EN", 0}, TIM3EN{"TIM3EN", 1}, TIM4EN{"TIM4EN", 2}, TIM5EN{"TIM5EN", 3}, TIM6EN{"TIM6EN", 4},
    TIM7EN{"TIM7EN", 5}, WWDGEN{"WWDGEN", 11}, SPI2EN{"SPI2EN", 14}, SPI3EN{"SPI3EN", 15}, USART2EN{"USART2EN", 17},
    USART3EN{"USART3EN", 18}, UART4EN{"UART4EN", 19}, UART5EN{"UART5EN", 20}, I2C1EN{"I2C1EN", 21},
    I2C2EN{"I2C2EN", 22}, USBEN{"USBEN", 23}, CANEN{"CANEN", 25}, BKPEN{"BKPEN", 27}, PWREN{"PWREN", 28},
    DACEN{"DACEN", 29};
}
// RCC_AHBENR (no reset register on the AHB)
namespace ahb {
constexpr Field DMA1EN{"DMA1EN", 0}, DMA2EN{"DMA2EN", 1}, SRAMEN{"SRAMEN", 2}, FLITFEN{"FLITFEN", 4}, CRCEN{"CRCEN", 6},
    FSMCEN{"FSMCEN", 8}, SDIOEN{"SDIOEN", 10};
}
}  // namespace rcc

// The oscillators' timing: STM32F103xC/D/E datasheet (DS5792), 5.3.6 "External clock
// source characteristics" and 5.3.7 "Internal clock source characteristics", and the
// PLL characteristics (5.3.8). Seconds, the LSI in hertz; fast, typical, slow.
struct RccTiming {
  static constexpr TimingParam kHseStartup{
      "HSE crystal start-up tSU(HSE)",
      {ms(0.5), ms(2), ms(5)},
      "ms",
      "DS5792 HSE 4-16 MHz oscillator characteristics: typ 2 ms, no bounds (it depends on the crystal)"};
  static constexpr TimingParam kPllLock{
      "PLL lock tLOCK", {us(200), us(200), us(200)}, "us", "DS5792 PLL characteristics: max 200 us (no typical given)"};
  static constexpr TimingParam kLsiStartup{
      "LSI start-up tsu(LSI)", {us(85), us(85), us(85)}, "us", "DS5792 LSI oscillator characteristics: max 85 us"};
  static constexpr TimingParam kLsiFrequency{
      "LSI frequency fLSI", {60'000, 40'000, 30'000}, "kHz", "DS5792 LSI oscillator characteristics: 30 / 40 / 60 kHz"};
  static constexpr TimingParam kLseStartup{
      "LSE crystal start-up tSU(LSE)",
      {1.5, 2.5, 6},
      "s",
      "DS5792 LSE oscillator characteristics: 1.5 s at 50 C, 2.5 s at 25 C, 6 s at 0 C (60 s at -40 C)"};
};

class Rcc : public Device {
 public:
  enum class Bus { Ahb, Apb1, Apb2 };

  // Whether the board's crystals start (--no-hse, --no-lse).
  struct Crystals {
    bool hse = true, lse = true;
  };
  // --hse-startup/--lse-startup S: the crystals' start-up outright, over the timing corner.
  struct Startup {
    std::optional<double> hse, lse;
  };
  static const std::vector<OptionSpec>& options();
  static Startup startup_options(const Options& options);  // throws std::invalid_argument

  // The clock tree goes to `scheduler`; the LSE and RCC_BDCR live in `backup`.
  Rcc(ErrorSink& errors, Scheduler& scheduler, BackupDomain& backup, Timing& timing, Crystals crystals, Startup startup)
      : Device(errors, "RCC", 0x40021000, 0x400),
        sched_(scheduler),
        backup_(backup),
        timing_(timing),
        crystals_(crystals),
        startup_(startup) {}
  // PWR_CR.DBP guards RCC_BDCR.
  void connect(const Pwr& pwr) { pwr_ = &pwr; }
  // Setting `bit` of the bus's reset register resets `device`.
  void add_reset_line(Bus bus, std::uint32_t bit, Device& device) { reset_lines_.push_back({bus, bit, &device}); }
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;
  void finish() override;  // a starting LSE: how far it got, for the backup file

  bool clock_on(Bus bus, std::uint32_t bit) const;
  // RCC_APBxRSTR: the peripheral is held in reset while its bit is set.
  bool held_in_reset(Bus bus, std::uint32_t bit) const;
  bool hse_ready() const { return hse_ready_; }
  bool lse_ready() const { return lse_ready_; }
  bool lsi_ready() const { return lsi_ready_; }
  std::uint32_t lsi_hz() const { return lsi_hz_; }  // drawn at each start
  std::uint32_t flash_latency = 0;                  // mirrored by the ACR model for the latency check

  // Called before and after every change of an oscillator or of RCC_BDCR (the RTC
  // folds its count up to now on the old settings, then follows the new ones).
  void on_rtc_clock_change(std::function<void()> listener) { rtc_listeners_.push_back(std::move(listener)); }

  // Flash wait states against the new SYSCLK (misuse when too few).
  void check_latency();

 private:
  void write_cr(std::uint32_t value);
  void write_cfgr(std::uint32_t value);
  void write_bdcr(std::uint32_t value);
  void write_reset_register(std::uint32_t& reg, std::uint32_t value, Bus bus);
  void write_csr(std::uint32_t value);
  void start_hse();
  void start_lse();
  void schedule_lse_ready();
  void stop_lse();
  void try_switch();
  void update_clocks();
  std::uint32_t pll_hz() const;
  void notify_rtc();
  void set_clocks(const Clocks& clocks);
  Tick pick_ticks(const TimingParam& p) { return Scheduler::ticks_of(timing_.pick(p)); }

  struct ResetLine {
    Bus bus;
    std::uint32_t bit;
    Device* device;
  };
  Scheduler& sched_;
  BackupDomain& backup_;
  Timing& timing_;
  Crystals crystals_;
  Startup startup_;
  const Pwr* pwr_ = nullptr;
  std::vector<ResetLine> reset_lines_;
  // reset() loads the registers' reset values from the table
  std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
  std::uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, csr_ = 0;
  bool hse_ready_ = false, pll_ready_ = false, lse_ready_ = false, lsi_ready_ = false;
  unsigned sws_ = 0;
  Scheduler::EventId hse_event_ = 0, pll_event_ = 0, lse_event_ = 0, lsi_event_ = 0;
  std::uint32_t lsi_hz_ = 40'000;
  Tick lse_anchor_ = 0;  // when BackupDomain::lse_started_us was last brought up to date
  bool powered_once_ = false;
  std::vector<std::function<void()>> rtc_listeners_;
};

// Register lanes: a narrower read of a wider register.
inline std::uint32_t lane(std::uint32_t word, std::uint32_t offset, unsigned bytes) {
  const std::uint32_t v = word >> (8 * (offset & 3));
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

}  // namespace vboard
