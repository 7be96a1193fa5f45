#include "bsp_usart.h"

#include <cstdarg>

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
}

int fputc(int ch, FILE* f) {
  (void)f;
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

#if !defined(FW_HOST)  // on the host these would replace the test program's own stdio
// The formatted print of the console. The C library's stdio would set up its FILE
// objects on the first use of stdout, and that needs a heap, which this firmware does not
// have. So the text is formatted by the C library's vsnprintf into a line on the stack and
// each byte handed to fputc, in order and unbuffered. A longer message is cut at the line
// size; the console's messages are well below it.
int vprintf(const char* format, va_list args) {
  char line[DEBUG_USART_LINE_BYTES];
  const int length = vsnprintf(line, sizeof line, format, args);
  if (length < 0) {
    return length;
  }
  const int sent = length < static_cast<int>(sizeof line) ? length : static_cast<int>(sizeof line) - 1;
  for (int i = 0; i < sent; ++i) {
    fputc(static_cast<unsigned char>(line[i]), stdout);
  }
  return length;
}

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vprintf(format, args);
  va_end(args);
  return length;
}

// The compiler turns some printf calls into these two.
int puts(const char* text) {
  while (*text != '\0') {
    fputc(static_cast<unsigned char>(*text++), stdout);
  }
  fputc('\n', stdout);
  return 1;
}

int putchar(int ch) { return fputc(ch, stdout); }
#endif

}  // extern "C"
