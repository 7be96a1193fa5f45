// Universal synchronous/asynchronous receiver-transmitter, transmit side polled.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

constexpr u16 kFrameBits = usart::cr1::M | usart::cr1::PCE | usart::cr1::PS | usart::cr1::TE | usart::cr1::RE;
constexpr u16 kDataMask = 0x1FF;

std::uintptr_t instance(USART_TypeDef* USARTx) { return reinterpret_cast<std::uintptr_t>(USARTx); }

// BRR holds USARTDIV in 12.4 fixed point, i.e. pclk / baud rounded to the nearest 1/16.
constexpr u16 baud_divisor(u32 pclk, u32 baud) { return static_cast<u16>((pclk + baud / 2) / baud); }
static_assert(baud_divisor(72000000, 115200) == 0x271);
static_assert(baud_divisor(8000000, 115200) == 0x45);

}  // namespace

extern "C" {

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* init) {
  const auto base = instance(USARTx);
  usart::reg(base, usart::CR2).modify(usart::cr2::STOP_MASK, init->USART_StopBits);
  usart::reg(base, usart::CR1).modify(kFrameBits, init->USART_WordLength | init->USART_Parity | init->USART_Mode);
  usart::reg(base, usart::CR3).modify(usart::cr3::RTSE | usart::cr3::CTSE, init->USART_HardwareFlowControl);

  // USART1 sits on APB2, the others on APB1; read the live clock tree so the rate holds
  // even when the start-up fell back to the internal oscillator.
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const u32 pclk = base == instance(USART1) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  if (init->USART_BaudRate != 0) usart::reg(base, usart::BRR).write(baud_divisor(pclk, init->USART_BaudRate));
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  const auto cr1 = usart::reg(instance(USARTx), usart::CR1);
  if (NewState != DISABLE)
    cr1.set(usart::cr1::UE);
  else
    cr1.clear(usart::cr1::UE);
}

void USART_SendData(USART_TypeDef* USARTx, uint16_t Data) {
  usart::reg(instance(USARTx), usart::DR).write(Data & kDataMask);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG) {
  return usart::reg(instance(USARTx), usart::SR).any(USART_FLAG) ? SET : RESET;
}

}  // extern "C"
