#include "bsp_SysTick.h"

#include "platform/registers.hpp"
#include "stm32f10x.h"

extern "C" {

volatile uint32_t TimingDelay = 0;
volatile uint32_t SysTick_Count = 0;

void SysTick_Init(void) {
  constexpr uint32_t kTicksPerSecond = 1000000;
  if (SysTick_Config(SystemCoreClock / kTicksPerSecond) != 0) {
    for (;;) {
      __asm__ volatile("");  // a clock too fast for the 24-bit reload: no delay could work
    }
  }
  // Stopped until the first delay; the tick-interrupt and clock-source bits stay set.
  stm32::systick::CTRL::clear(stm32::systick::ctrl::ENABLE);
}

void Delay_us(uint32_t nTime) {
  TimingDelay = nTime;
  stm32::systick::CTRL::set(stm32::systick::ctrl::ENABLE);
  while (TimingDelay != 0) {
  }
}

void TimingDelay_Decrement(void) {
  if (TimingDelay != 0) {
    TimingDelay = TimingDelay - 1;
  }
}

}  // extern "C"
