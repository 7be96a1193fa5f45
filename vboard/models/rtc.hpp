// RTC (RM0008 18): prescaler, divider, 32-bit counter and alarm in the backup domain,
// counting edges of RTCCLK (LSE, LSI or HSE/128 per RCC_BDCR.RTCSEL), and the APB side
// with its configuration mode (CNF), write completion (RTOFF) and resynchronisation
// (RSF), each taking real RTCCLK periods.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backup.hpp"
#include "device.hpp"
#include "irq_line.hpp"
#include "options.hpp"
#include "scheduler.hpp"

namespace vboard {

class Rcc;
class Pwr;

class Rtc : public Device {
 public:
  static constexpr unsigned kIrq = 3;         // RTC global interrupt
  static constexpr unsigned kWriteEdges = 3;  // a configuration write takes 3 RTCCLK periods
  static constexpr unsigned kSyncEdges = 1;   // RSF sets at the next RTCCLK edge

  static const std::vector<OptionSpec>& options();
  static double lse_ppm(const Options& options);  // --lse-ppm; throws std::invalid_argument

  // The counter, prescaler and alarm live in `backup`; `lse_ppm` is the crystal's error.
  Rtc(ErrorSink& errors, Scheduler& scheduler, Rcc& rcc, const Pwr& pwr, BackupDomain& backup, IrqLine irq,
      double lse_ppm)
      : Device(errors, "RTC", 0x40002800, 0x400),
        sched_(scheduler),
        rcc_(rcc),
        pwr_(pwr),
        backup_(backup),
        irq_(irq),
        lse_ppm_(lse_ppm) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;
  void start() override;
  void finish() override { sync(); }

  // The RTC clock now: 0 when stopped.
  std::uint32_t clock_hz() const { return hz_; }
  std::uint32_t counter() {
    sync();
    return backup_.rtc_cnt;
  }

 private:
  std::uint32_t source_hz() const;                 // what RCC selects and runs
  std::uint64_t grid_mhz(std::uint32_t hz) const;  // the clock in mHz, the LSE's error included
  std::uint64_t edges_at(Tick t) const;
  Tick time_of_edge(std::uint64_t edge) const;
  void sync();  // count up to now on the present clock, then follow RCC
  void advance(std::uint64_t to_edge);
  void count(std::uint64_t edges);
  void arm();
  void update_irq();

  Scheduler& sched_;
  Rcc& rcc_;
  const Pwr& pwr_;
  BackupDomain& backup_;
  IrqLine irq_;
  bool started_ = false;  // counts from the first start on
  // clock grid: edge k of RTCCLK is at origin_ + ceil(k * 72 MHz / grid_mhz_ mHz)
  std::uint32_t hz_ = 0;
  std::uint64_t grid_mhz_ = 0;
  double lse_ppm_;  // --lse-ppm
  Tick origin_ = 0;
  std::uint64_t edges_ = 0;  // edges counted since origin_

  std::uint16_t crh_ = 0;
  bool secf_ = false, alrf_ = false, owf_ = false, rsf_ = false, cnf_ = false;
  bool synced_ = false;                      // the APB side has seen one update since reset
  std::optional<std::uint64_t> rsf_edge_;    // RSF sets at this edge
  std::optional<std::uint64_t> write_edge_;  // RTOFF is 0 until this edge
  std::optional<std::uint32_t> new_prl_, new_cnt_, new_alr_;
  bool write_stalled_ = false;  // a write waits for a clock that is not running
  Scheduler::EventId event_ = 0;
};

}  // namespace vboard
