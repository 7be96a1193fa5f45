// DHT11 temperature and humidity sensor on one data wire (PD6).
//
// The protocol is bit-banged: the pin switches between push-pull output (start signal,
// idle) and input with pull-up (the sensor's answer); all timing comes from the DWT
// cycle counter so it needs no interrupt.
#pragma once

#include <cstdint>

#include "core_delay.h"
#include "stm32f10x.h"

// One reading, in the order the sensor sends the bytes.
typedef struct {
  uint8_t humi_int;   // relative humidity, integer part (%)
  uint8_t humi_deci;  // relative humidity, decimal part
  uint8_t temp_int;   // temperature, integer part (degrees C)
  uint8_t temp_deci;  // temperature, decimal part
  uint8_t check_sum;  // as received
} DHT11_Data_TypeDef;

static_assert(sizeof(DHT11_Data_TypeDef) == 5, "five bytes, wire order, no padding");

// ------------------------------------------------------------------ pin
#define DHT11_Dout_SCK_APBxClock_FUN RCC_APB2PeriphClockCmd
#define DHT11_Dout_GPIO_CLK RCC_APB2Periph_GPIOD
#define DHT11_Dout_GPIO_PORT GPIOD
#define DHT11_Dout_GPIO_PIN GPIO_Pin_6

// ------------------------------------------------------------------ levels and timing
#define DHT11_Dout_0 GPIO_ResetBits(DHT11_Dout_GPIO_PORT, DHT11_Dout_GPIO_PIN)
#define DHT11_Dout_1 GPIO_SetBits(DHT11_Dout_GPIO_PORT, DHT11_Dout_GPIO_PIN)
#define DHT11_Dout_IN() GPIO_ReadInputDataBit(DHT11_Dout_GPIO_PORT, DHT11_Dout_GPIO_PIN)

#define DHT11_DELAY_US(us) CPU_TS_Tmr_Delay_US(us)
#define DHT11_DELAY_MS(ms) CPU_TS_Tmr_Delay_MS(ms)

// Longest time any single level of a frame may last before the reading is given up.
// The longest phase of the protocol is the 80 us response; 300 us leaves room for
// interrupt latency on top.
#define DHT11_LEVEL_TIMEOUT_US 300u

// Longest wait for the sensor's answer after the line is released: it pulls the line low
// 20-40 us later; 100 us leaves room for interrupt latency.
#define DHT11_ANSWER_TIMEOUT_US 100u

// The sensor takes no start signal during its first second after power-on (its datasheet:
// "about 1 s" to pass its unstable state), nor within a second of its last frame. The
// driver cannot tell how long ago the power came and never waits for it: callers take
// their first reading no sooner than this after DHT11_Init, and space readings as long.
#define DHT11_POWER_ON_SETTLE_MS 1000u

extern "C" {

void DHT11_Init(void);
// SUCCESS when the sensor answered with a matching checksum; ERROR otherwise.
uint8_t DHT11_Read_TempAndHumidity(DHT11_Data_TypeDef* DHT11_Data);

// Internal steps. Never inlined, so every image carries each of them as the same
// function under its own name (symbols for the debugger, code identical to Quillon.o's).
[[gnu::noinline]] void DHT11_GPIO_Config(void);
[[gnu::noinline]] void DHT11_Mode_IPU(void);
[[gnu::noinline]] void DHT11_Mode_Out_PP(void);
[[gnu::noinline]] uint8_t DHT11_ReadByte(void);

}  // extern "C"
