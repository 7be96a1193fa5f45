// The microsecond countdown: SysTick interrupts once per microsecond and the handler
// counts TimingDelay down while the caller of a delay spins.
#pragma once

#include <cstdint>

extern "C" {

// Microseconds still to wait in the current delay; written by Delay_us, decremented
// only by the SysTick handler.
extern volatile uint32_t TimingDelay;

// SysTick periods (microseconds) since the counter first started, counted by the
// SysTick handler; wraps every 71.6 minutes. A time base for longer spans than a delay.
extern volatile uint32_t SysTick_Count;

// 1 us period at the current core clock, counter left stopped (the first delay starts it).
void SysTick_Init(void);
// Blocks for nTime SysTick periods. SysTick_Init must have run, or a non-zero delay never ends.
void Delay_us(uint32_t nTime);
// One tick of the countdown; never goes below 0.
void TimingDelay_Decrement(void);

}  // extern "C"

// x milliseconds; 1000 * x must fit in 32 bits.
#define Delay_ms(x) Delay_us(1000 * (x))
