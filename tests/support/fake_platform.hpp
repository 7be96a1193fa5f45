// A recording fake of the platform layer (stm32f10x.h) for firmware code compiled on the
// host. While a fake::Platform is alive, each platform operation appends a readable line
// such as "RTC_SetPrescaler(32767)" or "RCC_GetFlagStatus(RCC_FLAG_LSERDY)" to `calls`
// and answers from the scriptable state below. Link it instead of the real platform layer.
//
// SysTick_Config behaves like the real one on the core registers (through the fake bus),
// so a fake::Bus must be alive when it is called. fake::CycleCounter models the DWT
// cycle counter on that bus.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace fake {

inline constexpr long kNever = -1;

class Platform {
 public:
  Platform();   // becomes the current platform
  ~Platform();  // restores the previous one
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  std::vector<std::string> calls;
  bool recording = true;  // off for long runs (millions of ticks)

  // RCC flags: how many polls answer RESET before SET; kNever for a flag that never sets.
  // A flag not listed is SET at once.
  std::map<std::uint8_t, long> rccReadyAfter;
  std::map<std::uint8_t, long> rccPolls;

  bool lseOn = false;                                    // BDCR.LSEON; DeInit clears
  std::uint32_t rtcClockSource = RCC_RTCCLKSource_None;  // BDCR.RTCSEL; DeInit clears
  std::map<std::uint16_t, std::uint16_t> backup;         // BKP data registers by offset; DeInit clears
  std::uint32_t counter = 0;                             // the RTC counter
  ITStatus rtcSecIt = SET;                               // RTC_GetITStatus(RTC_IT_SEC)
  std::deque<FlagStatus> rtcSecFlag;                     // RTC_GetFlagStatus(RTC_FLAG_SEC) answers, then RESET

  long usartTxeAfter = 0;  // polls answering RESET after each write; kNever for a dead port
  long usartPolls = 0;     // TXE polls in all
  std::string usartSent;   // bytes handed to USART_SendData

  void record(std::string line);
  // The calls that equal `line`, and those that start with `prefix`.
  long count(const std::string& line) const;
  std::vector<std::string> startingWith(const std::string& prefix) const;

  long txeWaiting = 0;  // polls left before TXE for the character in flight

 private:
  Platform* previous_;
};

Platform& current_platform();

// The DWT cycle counter (CTRL and CYCCNT at 0xE0001000). Each read of CYCCNT answers the
// next scripted value, then counts on from the last one by `step` per read. A write of
// CYCCNT (the zeroing at every delay) is counted and restarts the count at `afterZero`.
class CycleCounter : public Device {
 public:
  explicit CycleCounter(Bus& bus);

  std::deque<std::uint32_t> script;
  std::uint32_t step = 1;
  std::uint32_t afterZero = 0;
  long zeroWrites = 0;
  long reads = 0;
  std::uint32_t ctrl = 0;

  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

 private:
  std::uint32_t value_ = 0;
};

}  // namespace fake
