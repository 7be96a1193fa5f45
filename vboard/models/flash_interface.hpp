// The flash interface's access control register, FLASH_ACR (RM0008 3.3.3): the wait
// states and the prefetch buffer the core's instruction fetches see. Programming and
// option bytes are not modelled.
#pragma once

#include <cstdint>

#include "core/cycle_model.hpp"
#include "device.hpp"
#include "register_map.hpp"
#include "scheduler.hpp"

namespace vboard {

class Rcc;

namespace acr {  // FLASH_ACR
constexpr Field LATENCY{"LATENCY", 0, 3}, HLFCYA{"HLFCYA", 3}, PRFTBE{"PRFTBE", 4}, PRFTBS{"PRFTBS", 5, 1, Access::r};
}

class FlashInterface : public Device {
 public:
  // `rcc` checks the wait states against SYSCLK.
  FlashInterface(ErrorSink& errors, const Scheduler& scheduler, Rcc& rcc)
      : Device(errors, "FLASH", 0x40022000, 0x400), sched_(scheduler), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;
  unsigned latency() const { return acr::LATENCY.get(acr_); }
  bool prefetch() const { return acr::PRFTBE.in(acr_); }
  // What the core's fetches from flash see now, kept up to date as ACR changes.
  const FlashTiming& fetch_timing() const { return fetch_timing_; }

 private:
  const Scheduler& sched_;
  Rcc& rcc_;
  std::uint32_t acr_ = 0;  // reset() loads FLASH_ACR's reset value
  FlashTiming fetch_timing_{latency(), prefetch()};
};

}  // namespace vboard
