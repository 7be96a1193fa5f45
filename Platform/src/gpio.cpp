// General-purpose I/O: pin configuration nibbles in CRL/CRH and atomic level changes
// through BSRR/BRR.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

constexpr u32 kCnfModeBits = 0x0F;  // low nibble of a mode code: CNF[1:0] MODE[1:0]
constexpr u32 kOutputFlag = 0x10;   // the MODE bits come from the speed

std::uintptr_t port(GPIO_TypeDef* GPIOx) { return reinterpret_cast<std::uintptr_t>(GPIOx); }

// Rewrites the nibbles of the pins in `pins` (0..7 of this half) of one CRx register.
void configure_half(RegAt<u32> crx, unsigned pins, u32 nibble) {
  if (pins == 0) return;
  u32 value = crx.read();
  for (unsigned pin = 0; pin < 8; ++pin) {
    if (!(pins & (1u << pin))) continue;
    value = (value & ~(u32{0xF} << (4 * pin))) | (nibble << (4 * pin));
  }
  crx.write(value);
}

}  // namespace

extern "C" {

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const auto base = port(GPIOx);
  const u32 mode = GPIO_InitStruct->GPIO_Mode;
  const unsigned pins = GPIO_InitStruct->GPIO_Pin;
  u32 nibble = mode & kCnfModeBits;
  if (mode & kOutputFlag) nibble |= static_cast<u32>(GPIO_InitStruct->GPIO_Speed) & 0x3;

  configure_half(gpio::reg(base, gpio::CRL), pins & 0xFF, nibble);
  configure_half(gpio::reg(base, gpio::CRH), (pins >> 8) & 0xFF, nibble);

  // an input with pull: the ODR bit picks up (1) or down (0)
  if (mode == GPIO_Mode_IPU)
    gpio::reg(base, gpio::BSRR).write(pins);
  else if (mode == GPIO_Mode_IPD)
    gpio::reg(base, gpio::BRR).write(pins);
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { gpio::reg(port(GPIOx), gpio::BSRR).write(GPIO_Pin); }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { gpio::reg(port(GPIOx), gpio::BRR).write(GPIO_Pin); }

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return gpio::reg(port(GPIOx), gpio::IDR).any(GPIO_Pin) ? Bit_SET : Bit_RESET;
}

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return gpio::reg(port(GPIOx), gpio::ODR).any(GPIO_Pin) ? Bit_SET : Bit_RESET;
}

}  // extern "C"
