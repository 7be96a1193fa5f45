// The debug console: output only, USART1 at 115200 baud 8N1 on PA9.
#pragma once

#include <cstdio>

#include "stm32f10x.h"

#define DEBUG_USARTx USART1
#define DEBUG_USART_CLK RCC_APB2Periph_USART1
#define DEBUG_USART_APBxClkCmd RCC_APB2PeriphClockCmd
#define DEBUG_USART_BAUDRATE 115200

#define DEBUG_USART_GPIO_CLK RCC_APB2Periph_GPIOA
#define DEBUG_USART_GPIO_APBxClkCmd RCC_APB2PeriphClockCmd

#define DEBUG_USART_TX_GPIO_PORT GPIOA
#define DEBUG_USART_TX_GPIO_PIN GPIO_Pin_9
#define DEBUG_USART_RX_GPIO_PORT GPIOA
#define DEBUG_USART_RX_GPIO_PIN GPIO_Pin_10

// Named for completeness: the console enables no interrupt and installs no handler.
#define DEBUG_USART_IRQ USART1_IRQn
#define DEBUG_USART_IRQHandler USART1_IRQHandler

// Polls of TXE after a write before the character is given up: about four character
// times at 115200 baud (one is 6250 core cycles at 72 MHz, a poll at least ~12).
#define DEBUG_USART_TXE_POLLS 2000u

// Longest line printf sends at once (the flash time-out report is 45 bytes, the glyph
// loader's longest message about 70); it sits on the stack of the deepest call chain.
#define DEBUG_USART_LINE_BYTES 80

extern "C" {

// Sets the port up (once; later calls do nothing). fputc does it on first use too, so
// calling it is optional.
void Debug_USART_Config(void);

// The character sink of printf: sends the low 8 bits of ch and returns ch. Sets the port
// up on first use if nobody has. Every stream ends here; no CR is added to a LF.
int fputc(int ch, FILE* f);

}  // extern "C"
