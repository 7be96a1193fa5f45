// DHT11 single-wire driver.
#include "bsp_dht11.h"

namespace {

// Set when a wait for a level change ran past DHT11_LEVEL_TIMEOUT_US: the sensor stopped
// mid-frame (unplugged, disturbed), so the rest of the frame is not worth waiting for.
bool lineStalled = false;

// Spins while the line reads `level`. Measured on the cycle counter, which the delays of
// the start signal have already started; false (and lineStalled) once the bound passes.
bool WaitWhileLevel(uint8_t level) {
  const uint32_t limit = (SystemCoreClock / 1000000u) * DHT11_LEVEL_TIMEOUT_US;
  const uint32_t start = CPU_TS_TmrRd();
  while (DHT11_Dout_IN() == level) {
    if (CPU_TS_TmrRd() - start > limit) {
      lineStalled = true;
      return false;
    }
  }
  return true;
}

// Waits for the sensor to pull the released line low, DHT11_ANSWER_TIMEOUT_US at most.
bool WaitForAnswer() {
  const uint32_t limit = (SystemCoreClock / 1000000u) * DHT11_ANSWER_TIMEOUT_US;
  const uint32_t start = CPU_TS_TmrRd();
  while (DHT11_Dout_IN() != Bit_RESET) {
    if (CPU_TS_TmrRd() - start > limit) return false;
  }
  return true;
}

// Receives the five bytes straight into the record, in wire order. Stops at a stall,
// leaving the fields not yet received as they were.
bool ReceiveFrame(DHT11_Data_TypeDef* DHT11_Data) {
  uint8_t* const fields[] = {&DHT11_Data->humi_int, &DHT11_Data->humi_deci, &DHT11_Data->temp_int,
                             &DHT11_Data->temp_deci, &DHT11_Data->check_sum};
  for (uint8_t* field : fields) {
    const uint8_t value = DHT11_ReadByte();
    if (lineStalled) return false;
    *field = value;
  }
  return true;
}

}  // namespace

extern "C" {

void DHT11_Init(void) {
  DHT11_GPIO_Config();
  DHT11_Dout_1;  // the line idles high
}

void DHT11_GPIO_Config(void) {
  DHT11_Dout_SCK_APBxClock_FUN(DHT11_Dout_GPIO_CLK, ENABLE);

  GPIO_InitTypeDef GPIO_InitStructure{};
  GPIO_InitStructure.GPIO_Pin = DHT11_Dout_GPIO_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(DHT11_Dout_GPIO_PORT, &GPIO_InitStructure);
}

void DHT11_Mode_IPU(void) {
  GPIO_InitTypeDef GPIO_InitStructure{};  // speed left unset: inputs ignore it
  GPIO_InitStructure.GPIO_Pin = DHT11_Dout_GPIO_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IPU;
  GPIO_Init(DHT11_Dout_GPIO_PORT, &GPIO_InitStructure);
}

void DHT11_Mode_Out_PP(void) {
  GPIO_InitTypeDef GPIO_InitStructure{};
  GPIO_InitStructure.GPIO_Pin = DHT11_Dout_GPIO_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_Init(DHT11_Dout_GPIO_PORT, &GPIO_InitStructure);
}

// Every bit starts with a ~50 us low; the high that follows lasts ~27 us for a 0 and
// ~70 us for a 1, so a sample 40 us after the rising edge tells them apart.
uint8_t DHT11_ReadByte(void) {
  uint8_t temp = 0;
  for (uint8_t i = 0; i < 8; i++) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> i);
    if (!WaitWhileLevel(Bit_RESET)) return temp;
    DHT11_DELAY_US(40);
    if (DHT11_Dout_IN() == Bit_SET) {
      // a 1: wait for the low phase of the next bit (or of the end of the frame)
      if (!WaitWhileLevel(Bit_SET)) return temp;
      temp = static_cast<uint8_t>(temp | mask);
    } else {
      // a 0: the next bit's low phase is already under way
      temp = static_cast<uint8_t>(temp & ~mask);
    }
  }
  return temp;
}

uint8_t DHT11_Read_TempAndHumidity(DHT11_Data_TypeDef* DHT11_Data) {
  lineStalled = false;

  // start signal: at least 18 ms low, then release the line to the pull-up; the sensor
  // answers by pulling it low 20-40 us later. Driving it high instead would fight a
  // sensor that answers early.
  // The level goes low before the pin becomes an output: a sensor still holding the line
  // low (stalled in an earlier frame) is never driven high, not even for a moment. (On
  // the input, a low level only turns the pull-up into a pull-down.)
  DHT11_Dout_0;
  DHT11_Mode_Out_PP();
  DHT11_DELAY_MS(18);
  DHT11_Mode_IPU();

  // the line rises, then the sensor pulls it low; a line that stays high got no answer
  // (no sensor, or one that ignores this start) and the record stays as it was
  if (!WaitWhileLevel(Bit_RESET) || !WaitForAnswer()) return ERROR;

  const bool complete = WaitWhileLevel(Bit_RESET)   // response low, 78-88 us
                        && WaitWhileLevel(Bit_SET)  // response high, 80-92 us
                        && ReceiveFrame(DHT11_Data);

  // The frame ends with a ~50 us low; the line is driven again only once the sensor has
  // let go of it. A sensor stalled holding it low keeps it, and the pull-up.
  const bool released = lineStalled ? DHT11_Dout_IN() == Bit_SET : WaitWhileLevel(Bit_RESET);
  if (released) {
    DHT11_Mode_Out_PP();
    DHT11_Dout_1;
  }
  if (!complete) return ERROR;

  const uint8_t sum =
      static_cast<uint8_t>(DHT11_Data->humi_int + DHT11_Data->humi_deci + DHT11_Data->temp_int + DHT11_Data->temp_deci);
  return sum == DHT11_Data->check_sum ? SUCCESS : ERROR;
}

}  // extern "C"
