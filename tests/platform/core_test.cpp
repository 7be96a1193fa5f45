// Cortex-M3 core parts: priority grouping, NVIC line priority and enables, SysTick set-up.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/registers.hpp"
#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace {

using namespace stm32;
using std::uint32_t;

// SysTick_Config and NVIC_SetPriority(SysTick_IRQn, ...) both reach this single byte, so the tests
// poke and peek it one byte wide.
constexpr std::uintptr_t kSysTickPriority = 0xE000ED23;  // SHPR3 byte of exception 15

TEST(Nvic, PriorityGroupOneWritesTheKeyedAircrValue) {
  fake::Bus bus;
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  // 0x05FA in the upper half is the key AIRCR needs before it takes a write. 0x600 puts 6 in
  // PRIGROUP (bits 8 to 10), which is the value group 1 stands for.
  EXPECT_EQ(bus.peek(scb::AIRCR::address), 0x05FA0600u);
}

struct LineCase {
  uint32_t group;
  std::uint8_t irq, preemption, sub;
  std::uint8_t priorityByte;
};

TEST(Nvic, InitPacksPriorityByTheGroupingAndEnablesTheLine) {
  // The four implemented priority bits sit in the top nibble and are split by the group. Group 1
  // gives one preemption bit over three sub bits, so preemption 1 and sub 7 give ((1 << 3) | 7) <<
  // 4 = 0xF0. Group 2 gives 2:2, so preemption 2 and sub 3 give 0xB0. Group 4 is all preemption,
  // so 15 gives 0xF0. Group 0 is all sub, so the preemption of 1 is dropped and sub 5 gives 0x50.
  const LineCase cases[] = {
      {NVIC_PriorityGroup_1, RTC_IRQn, 1, 0, 0x80},  // the RTC second interrupt
      {NVIC_PriorityGroup_1, RTC_IRQn, 0, 7, 0x70},     {NVIC_PriorityGroup_1, RTC_IRQn, 1, 7, 0xF0},
      {NVIC_PriorityGroup_4, USART1_IRQn, 15, 0, 0xF0}, {NVIC_PriorityGroup_2, FSMC_IRQn, 2, 3, 0xB0},
      {NVIC_PriorityGroup_0, SPI1_IRQn, 1, 5, 0x50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "irq " << int(c.irq) << " group " << std::hex << c.group);
    // Each case gets its own bus, so enable bits and priorities from an earlier case cannot
    // satisfy a later one.
    fake::Bus bus;
    NVIC_PriorityGroupConfig(c.group);
    NVIC_InitTypeDef init{c.irq, c.preemption, c.sub, ENABLE};
    NVIC_Init(&init);
    EXPECT_EQ(bus.peek(nvic::IPR + c.irq, 1), c.priorityByte);
    // Each ISER word covers 32 lines. The line's bit is irq % 32 in word irq / 32, and the other
    // two words must stay zero.
    const unsigned word = c.irq / 32;
    for (unsigned n = 0; n < 3; ++n)
      EXPECT_EQ(bus.peek(nvic::ISER + 4 * n), n == word ? 1u << (c.irq % 32) : 0u) << "ISER" << n;
  }
}

TEST(Nvic, DisableWritesOnlyTheClearEnableBit) {
  fake::Bus bus;
  // The priority byte is set beforehand to prove that a disabling init leaves IPR alone.
  bus.poke(nvic::IPR + USART1_IRQn, 0x40, 1);
  NVIC_InitTypeDef init{USART1_IRQn, 0, 0, DISABLE};
  NVIC_Init(&init);
  // USART1_IRQn is above 31, so its clear-enable bit lands in the second ICER word at bit irq -
  // 32.
  EXPECT_EQ(bus.peek(nvic::ICER + 4), 1u << (USART1_IRQn - 32));
  EXPECT_EQ(bus.peek(nvic::ISER + 4), 0u);
  EXPECT_EQ(bus.peek(nvic::IPR + USART1_IRQn, 1), 0x40u);
}

struct SysTickCase {
  uint32_t ticks;
  uint32_t result;
  uint32_t load;  // expected LOAD, or the sentinel when refused
};

TEST(SysTick, ConfigLoadsTicksMinusOneAtLowestPriorityOrRefuses) {
  // LOAD, VAL and CTRL are pre-filled with this value, so any write by a refused call shows up as
  // a change.
  constexpr uint32_t kSentinel = 0xA5A5A5A5;
  const SysTickCase cases[] = {
      {72, 0, 71},                // 1 us at 72 MHz
      {8, 0, 7},                  // 1 us on the 8 MHz fallback
      {0xFFFFFF, 0, 0xFFFFFE},    // the largest accepted value
      {0x1000000, 1, kSentinel},  // above SysTick_LOAD_RELOAD_Msk
      {0x1000001, 1, kSentinel},
      {0, 1, kSentinel},  // ticks - 1 would wrap to the longest period
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks);
    fake::Bus bus;
    for (auto address : {systick::LOAD::address, systick::VAL::address, systick::CTRL::address})
      bus.poke(address, kSentinel);
    // The priority byte starts at 0, so reading 0xF0 afterwards proves SysTick_Config set the
    // lowest priority (15 << 4).
    bus.poke(kSysTickPriority, 0, 1);

    EXPECT_EQ(SysTick_Config(c.ticks), c.result);
    EXPECT_EQ(bus.peek(systick::LOAD::address), c.load);
    if (c.result == 0) {
      EXPECT_EQ(bus.peek(systick::VAL::address), 0u);
      // 7 sets ENABLE, TICKINT and CLKSOURCE together: the counter runs on the core clock and
      // interrupts on reload.
      EXPECT_EQ(bus.peek(systick::CTRL::address), 7u);
      EXPECT_EQ(bus.peek(kSysTickPriority, 1), 0xF0u);
    } else {
      EXPECT_EQ(bus.peek(systick::CTRL::address), kSentinel) << "a refused reload must not start the timer";
    }
  }
}

// Negative IRQn values are system exceptions, whose priorities live in the SHPR bytes. Device
// lines go to IPR. Either way the value is shifted into the top nibble: 15 gives 0xF0, 3 gives
// 0x30 and 8 gives 0x80.
TEST(Nvic, SetPriorityReachesSystemHandlersAndDeviceLines) {
  fake::Bus bus;
  NVIC_SetPriority(SysTick_IRQn, 15);
  NVIC_SetPriority(PendSV_IRQn, 3);
  NVIC_SetPriority(RTC_IRQn, 8);
  EXPECT_EQ(bus.peek(kSysTickPriority, 1), 0xF0u);
  // PendSV is exception 14, whose priority byte sits just below SysTick's in SHPR3.
  EXPECT_EQ(bus.peek(0xE000ED22, 1), 0x30u);
  EXPECT_EQ(bus.peek(nvic::IPR + RTC_IRQn, 1), 0x80u);
}

}  // namespace
