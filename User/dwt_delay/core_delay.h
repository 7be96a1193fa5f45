// The cycle-counter delay: busy-waits on the core's DWT cycle counter; no interrupt needed.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

// The cycle-counter delay is the one in use.
#define USE_DWT_DELAY 1
// Every delay restarts the counter itself, so no start-up call is needed.
#define CPU_TS_INIT_IN_DELAY_FUNCTION 1

#define GET_CPU_ClkFreq() (SystemCoreClock)
#define SysClockFreq (SystemCoreClock)

#if USE_DWT_DELAY

extern "C" {

// Powers the trace block, zeroes the cycle counter and starts it.
void CPU_TS_TmrInit(void);
// The cycle counter now.
uint32_t CPU_TS_TmrRd(void);
// Waits at least us microseconds' worth of core cycles. (SystemCoreClock / 1e6) * us
// must fit in 32 bits: at 72 MHz us is at most 59,652,323.
void CPU_TS_Tmr_Delay_US(uint32_t us);

}  // extern "C"

#define CPU_TS_Tmr_Delay_MS(ms) CPU_TS_Tmr_Delay_US((ms)*1000)
// at most 59 s at 72 MHz
#define CPU_TS_Tmr_Delay_S(s) CPU_TS_Tmr_Delay_MS((s)*1000)

#endif
