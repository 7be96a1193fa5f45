// fputc, the console's character sink: low 8 bits out, ch back, a bounded wait for TXE.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bsp_usart.h"
#include "support/fake_platform.hpp"

namespace {

using Calls = std::vector<std::string>;

// Configures the port in the constructor and then empties the log, so each test sees only the
// calls its own characters make.
class Console : public ::testing::Test {
 protected:
  Console() {
    Debug_USART_Config();
    platform.calls.clear();
  }
  fake::Platform platform;
};

struct CharCase {
  int ch;
  const char* sent;  // the USART_SendData argument
};
std::ostream& operator<<(std::ostream& os, const CharCase& c) { return os << "ch " << c.ch; }

class ConsoleChar : public Console, public ::testing::WithParamInterface<CharCase> {};

// fputc must return its argument as passed, even 0x1FF or -1, while only the low byte goes to
// USART_SendData.
TEST_P(ConsoleChar, SendsTheLowByteAndReturnsTheArgument) {
  EXPECT_EQ(fputc(GetParam().ch, stdout), GetParam().ch);
  EXPECT_EQ(platform.calls, (Calls{std::string("USART_SendData(USART1, ") + GetParam().sent + ")",
                                   "USART_GetFlagStatus(USART1, USART_FLAG_TXE)"}));
}

// 0x1FF and 0x141 keep their low bytes 0xFF and 0x41, and -1 sends 0xFF.
INSTANTIATE_TEST_SUITE_P(Values, ConsoleChar,
                         ::testing::Values(CharCase{'A', "0x41"}, CharCase{'\n', "0xA"},  // no CR added
                                           CharCase{0xB5, "0xB5"},                        // GBK byte as it is
                                           CharCase{0x1FF, "0xFF"}, CharCase{0x141, "0x41"}, CharCase{-1, "0xFF"},
                                           CharCase{0, "0x0"}));

// TXE reads RESET five times and then SET, so the wait polls six times, all after the byte is
// written.
TEST_F(Console, WaitsForTheDataRegisterToEmpty) {
  platform.usartTxeAfter = 5;
  EXPECT_EQ(fputc('x', stdout), 'x');
  EXPECT_EQ(platform.usartPolls, 6);
  EXPECT_EQ(platform.calls.front(), "USART_SendData(USART1, 0x78)") << "written first, not tested first";
}

// With TXE never set, each character gets its own full poll budget of DEBUG_USART_TXE_POLLS and is
// still returned.
TEST_F(Console, DeadPortDropsTheCharacterAfterABoundedWait) {
  platform.usartTxeAfter = fake::kNever;
  EXPECT_EQ(fputc('a', stdout), 'a');
  EXPECT_EQ(platform.usartPolls, DEBUG_USART_TXE_POLLS);
  EXPECT_EQ(fputc('b', stdout), 'b') << "the next character is still tried";
  EXPECT_EQ(platform.usartPolls, 2 * DEBUG_USART_TXE_POLLS);
  EXPECT_EQ(platform.usartSent, "ab");
}

// A character written to stderr goes out on the same port as stdout.
TEST_F(Console, EveryStreamEndsOnTheConsole) {
  fputc('e', stderr);
  EXPECT_EQ(platform.usartSent, "e");
}

// A second Debug_USART_Config, and a character after it, produce no clock call and no USART_Init.
TEST_F(Console, AConfiguredPortIsNotSetUpAgain) {
  Debug_USART_Config();
  fputc('z', stdout);
  EXPECT_TRUE(platform.startingWith("USART_Init").empty());
  EXPECT_TRUE(platform.startingWith("RCC_").empty());
}

}  // namespace
