#include "bsp_usart.h"

namespace {

bool g_portReady = false;

// The receiver stays off: nothing ever reads the console. PA10 is still handed over as
// the receive line, as a floating input.
void setUpPort() {
  GPIO_InitTypeDef GPIO_InitStructure;
  USART_InitTypeDef USART_InitStructure;

  DEBUG_USART_GPIO_APBxClkCmd(DEBUG_USART_GPIO_CLK, ENABLE);
  DEBUG_USART_APBxClkCmd(DEBUG_USART_CLK, ENABLE);

  GPIO_InitStructure.GPIO_Pin = DEBUG_USART_TX_GPIO_PIN;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(DEBUG_USART_TX_GPIO_PORT, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = DEBUG_USART_RX_GPIO_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(DEBUG_USART_RX_GPIO_PORT, &GPIO_InitStructure);

  USART_InitStructure.USART_BaudRate = DEBUG_USART_BAUDRATE;
  USART_InitStructure.USART_WordLength = USART_WordLength_8b;
  USART_InitStructure.USART_StopBits = USART_StopBits_1;
  USART_InitStructure.USART_Parity = USART_Parity_No;
  USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  USART_InitStructure.USART_Mode = USART_Mode_Tx;
  USART_Init(DEBUG_USARTx, &USART_InitStructure);

  USART_Cmd(DEBUG_USARTx, ENABLE);
  g_portReady = true;
}

}  // namespace

extern "C" {

void Debug_USART_Config(void) {
  if (!g_portReady) {
    setUpPort();
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
}

int fputc(int ch, FILE* f) {
  (void)f;
  // Only the port here, not stdout's buffering: this runs inside the C library's own
  // output of that stream.
  if (!g_portReady) {
    setUpPort();
  }
  USART_SendData(DEBUG_USARTx, static_cast<uint8_t>(ch));
  // A transmitter that never empties (unclocked, broken) must not stall the system:
  // after the bound the character is given up.
  for (uint32_t i = 0; i < DEBUG_USART_TXE_POLLS; ++i) {
    if (USART_GetFlagStatus(DEBUG_USARTx, USART_FLAG_TXE) == SET) {
      break;
    }
  }
  return ch;
}

}  // extern "C"
