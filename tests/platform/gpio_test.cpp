// GPIO pin configuration: the CNF/MODE nibble per mode and speed, in CRL or CRH, and the
// pull direction written to ODR for pulled inputs.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/registers.hpp"
#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace {

namespace gpio = stm32::gpio;
using std::uint32_t;

// Registers are peeked by raw address, so this must match where GPIOD points.
constexpr std::uintptr_t kPortD = 0x40011400;
// This marks BSRR and BRR as unwritten. A real pull write would put a single pin bit there
// instead.
constexpr uint32_t kUntouched = 0xDEADBEEF;

struct PinCase {
  const char* name;
  GPIOMode_TypeDef mode;
  GPIOSpeed_TypeDef speed;
  unsigned pin;
  // The nibble is CNF << 2 | MODE. Output push-pull at 50 MHz is CNF 0, MODE 3, giving 0x3.
  // Open-drain at 2 MHz is CNF 1, MODE 2, giving 0x6. AF push-pull at 50 MHz gives 0xB and AF
  // open-drain at 10 MHz gives 0xD. Floating input is 0x4, analog is 0x0, and either pull is 0x8.
  uint32_t nibble;
  uint32_t bsrr, brr;  // kUntouched when the call must not write the register
};

// Failure output shows the case's name rather than a byte dump of the struct.
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class GpioInit : public ::testing::TestWithParam<PinCase> {
 protected:
  // Both configuration registers start at their reset value, so exactly one nibble may differ
  // after a single-pin init.
  GpioInit() {
    bus.poke(kPortD + gpio::CRL, gpio::cnf_mode::RESET_VALUE);
    bus.poke(kPortD + gpio::CRH, gpio::cnf_mode::RESET_VALUE);
    bus.poke(kPortD + gpio::BSRR, kUntouched);
    bus.poke(kPortD + gpio::BRR, kUntouched);
  }
  fake::Bus bus;
};

TEST_P(GpioInit, WritesThePinNibbleAndThePullLevel) {
  const auto& c = GetParam();
  GPIO_InitTypeDef init{static_cast<uint16_t>(1u << c.pin), c.speed, c.mode};
  GPIO_Init(GPIOD, &init);

  // CRH is joined above CRL so that pin n's nibble sits at bit 4n for all sixteen pins. For
  // example, pin 12 is bits 48 to 51, which is bits 16 to 19 of CRH.
  const uint64_t both = (uint64_t{bus.peek(kPortD + gpio::CRH)} << 32) | bus.peek(kPortD + gpio::CRL);
  // Every nibble of the reset value is 0x4, floating input.
  uint64_t expected = 0x4444444444444444ull;
  expected = (expected & ~(uint64_t{0xF} << (4 * c.pin))) | (uint64_t{c.nibble} << (4 * c.pin));
  EXPECT_EQ(both, expected) << std::hex << "CRH:CRL " << both;
  // The pull direction goes through the atomic registers: pull-up writes the pin's bit to BSRR and
  // pull-down to BRR. Every other mode writes neither.
  EXPECT_EQ(bus.peek(kPortD + gpio::BSRR), c.bsrr);
  EXPECT_EQ(bus.peek(kPortD + gpio::BRR), c.brr);
}

// The names become test-name suffixes, so they must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Modes, GpioInit,
    ::testing::Values(PinCase{"OutPP50", GPIO_Mode_Out_PP, GPIO_Speed_50MHz, 6, 0x3, kUntouched, kUntouched},
                      PinCase{"OutOD2", GPIO_Mode_Out_OD, GPIO_Speed_2MHz, 0, 0x6, kUntouched, kUntouched},
                      PinCase{"AFPP50High", GPIO_Mode_AF_PP, GPIO_Speed_50MHz, 12, 0xB, kUntouched, kUntouched},
                      PinCase{"AFOD10High", GPIO_Mode_AF_OD, GPIO_Speed_10MHz, 15, 0xD, kUntouched, kUntouched},
                      PinCase{"Floating", GPIO_Mode_IN_FLOATING, GPIO_Speed_50MHz, 3, 0x4, kUntouched, kUntouched},
                      PinCase{"Analog", GPIO_Mode_AIN, GPIO_Speed_50MHz, 9, 0x0, kUntouched, kUntouched},
                      // input modes ignore the speed, pulls set or clear the ODR bit
                      PinCase{"PullUp", GPIO_Mode_IPU, GPIO_Speed_50MHz, 6, 0x8, 1u << 6, kUntouched},
                      PinCase{"PullDownHigh", GPIO_Mode_IPD, GPIO_Speed_2MHz, 10, 0x8, kUntouched, 1u << 10}),
    [](const auto& info) { return info.param.name; });

TEST(Gpio, InitConfiguresEveryPinOfTheMaskInBothHalves) {
  fake::Bus bus;
  bus.poke(kPortD + gpio::CRL, gpio::cnf_mode::RESET_VALUE);
  bus.poke(kPortD + gpio::CRH, gpio::cnf_mode::RESET_VALUE);
  // Pins 0 and 1 fall in CRL and pins 14 and 15 in CRH. This checks that a multi-pin mask touches
  // both halves and only those nibbles.
  GPIO_InitTypeDef init{GPIO_Pin_0 | GPIO_Pin_1 | GPIO_Pin_14 | GPIO_Pin_15, GPIO_Speed_50MHz, GPIO_Mode_AF_PP};
  GPIO_Init(GPIOD, &init);
  // 0xB (AF push-pull, 50 MHz) fills the two lowest CRL nibbles and the two highest CRH nibbles.
  // The rest keep 0x4.
  EXPECT_EQ(bus.peek(kPortD + gpio::CRL), 0x444444BBu);
  EXPECT_EQ(bus.peek(kPortD + gpio::CRH), 0xBB444444u);
}

TEST(Gpio, LevelsUseTheAtomicSetResetRegistersAndReadsSeeHighPins) {
  fake::Bus bus;
  // Setting writes the mask to BSRR and resetting writes it to BRR, with no read-modify-write of
  // ODR.
  GPIO_SetBits(GPIOD, GPIO_Pin_6);
  GPIO_ResetBits(GPIOD, GPIO_Pin_11);
  EXPECT_EQ(bus.peek(kPortD + gpio::BSRR), 1u << 6);
  EXPECT_EQ(bus.peek(kPortD + gpio::BRR), 1u << 11);

  // 0x8040 has bits 15 and 6 high, so pin 7 must read low.
  bus.poke(kPortD + gpio::IDR, 0x8040);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_15), Bit_SET);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_6), Bit_SET);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOD, GPIO_Pin_7), Bit_RESET);
  // 0x0800 raises only bit 11 of ODR.
  bus.poke(kPortD + gpio::ODR, 0x0800);
  EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOD, GPIO_Pin_11), Bit_SET);
  EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOD, GPIO_Pin_6), Bit_RESET);
}

}  // namespace
