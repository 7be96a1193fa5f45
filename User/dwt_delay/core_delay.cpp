/*
 * Delays by busy-waiting on the core's cycle counter: the trace block is powered and the counter
 * zeroed and started, then a delay adds up the cycles that pass until the requested microseconds
 * are reached.
 */
#include "core_delay.h"

#include "platform/registers.hpp"

#if USE_DWT_DELAY

extern "C" {

void CPU_TS_TmrInit(void) {
  // The DWT registers only work once trace is enabled.
  stm32::coredebug::DEMCR::set(stm32::coredebug::demcr::TRCENA);
  stm32::dwt::CYCCNT::write(0);
  stm32::dwt::CTRL::set(stm32::dwt::ctrl::CYCCNTENA);
}

uint32_t CPU_TS_TmrRd(void) { return stm32::dwt::CYCCNT::read(); }

void CPU_TS_Tmr_Delay_US(uint32_t us) {
  uint32_t tcnt = 0;
#if CPU_TS_INIT_IN_DELAY_FUNCTION
  CPU_TS_TmrInit();
#endif
  // At 72 MHz, 40 us gives 72 * 40 = 2880 cycles.
  const uint32_t ticks = (GET_CPU_ClkFreq() / 1000000u) * us;
  uint32_t told = CPU_TS_TmrRd();
  for (;;) {
    const uint32_t tnow = CPU_TS_TmrRd();
    if (tnow == told) {
      continue;
    }
    tcnt += tnow - told;  // modulo 2^32: a wrap past 0xFFFFFFFF still counts every cycle
    told = tnow;
    if (tcnt >= ticks) {
      return;
    }
  }
}

}  // extern "C"

#endif
