// The console sets itself up on its first character when nobody called Debug_USART_Config.
// Alone in its executable: once set up, the port stays set up for the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsp_usart.h"
#include "support/fake_platform.hpp"

namespace {

using Calls = std::vector<std::string>;

const Calls kPortSetUp = {
    "RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE)",
    "RCC_APB2PeriphClockCmd(RCC_APB2Periph_USART1, ENABLE)",
    "GPIO_Init(GPIOA, GPIO_Pin_9, GPIO_Speed_50MHz, GPIO_Mode_AF_PP)",
    "GPIO_Init(GPIOA, GPIO_Pin_10, GPIO_Speed_50MHz, GPIO_Mode_IN_FLOATING)",
    "USART_Init(USART1, 115200, USART_WordLength_8b, USART_StopBits_1, USART_Parity_No, USART_Mode_Tx, "
    "USART_HardwareFlowControl_None)",
    "USART_Cmd(USART1, ENABLE)",
};

TEST(ConsoleFirstUse, FirstCharacterSetsThePortUpOnceThenGoesOut) {
  fake::Platform platform;
  EXPECT_EQ(fputc('O', stdout), 'O');
  fputc('K', stdout);
  Debug_USART_Config();
  Calls expected = kPortSetUp;
  for (const char* c : {"0x4F", "0x4B"}) {
    expected.push_back(std::string("USART_SendData(USART1, ") + c + ")");
    expected.push_back("USART_GetFlagStatus(USART1, USART_FLAG_TXE)");
  }
  EXPECT_EQ(platform.calls, expected);
  EXPECT_EQ(platform.usartSent, "OK");
}

}  // namespace
