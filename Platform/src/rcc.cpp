// Reset and clock control: peripheral clock gates, the backup-domain clock, and the
// bus frequencies as the registers configure them right now.
#include <array>

#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

// Both oscillator rates are fixed at 8 MHz, so the frequencies reported below match the hardware
// only with an 8 MHz crystal on HSE.
constexpr u32 kHsiHz = 8000000;
constexpr u32 kHseHz = 8000000;

// AHB prescaler codes 8..15 and APB codes 4..7 divide; lower codes pass the clock through.
constexpr std::array<unsigned, 16> kAhbShift = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Indexed by a 3-bit APB code: codes 4..7 shift by 1..4, i.e. divide by 2, 4, 8 and 16. In the AHB
// table code 12 shifts by 6, a divide by 64; no code divides by 32.
constexpr std::array<unsigned, 8> kApbShift = {0, 0, 0, 0, 1, 2, 3, 4};

// Sets the bits in `mask` of register R for any state other than DISABLE and clears them
// otherwise; other bits of R keep their values.
template <typename R>
void gate(u32 mask, FunctionalState state) {
  if (state != DISABLE)
    R::set(mask);
  else
    R::clear(mask);
}

// With PLLSRC set, PLLXTPRE clear and code 7, the factor is 9, so 8 MHz gives 72 MHz. With PLLSRC
// clear and code 14, HSI/2 gives 4 MHz times 16, which is 64 MHz.
u32 pll_output(u32 cfgr) {
  // PLLMUL codes 0..14 multiply by 2..16; code 15 also gives 16
  const u32 code = (cfgr & rcc::cfgr::PLLMUL_MASK) >> 18;
  const u32 factor = code >= 14 ? 16 : code + 2;
  u32 input = kHsiHz / 2;
  if (cfgr & rcc::cfgr::PLLSRC) input = (cfgr & rcc::cfgr::PLLXTPRE) ? kHseHz / 2 : kHseHz;
  return input * factor;
}

}  // namespace

extern "C" {

void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  gate<rcc::AHBENR>(RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  gate<rcc::APB2ENR>(RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  gate<rcc::APB1ENR>(RCC_APB1Periph, NewState);
}

// Any value other than RCC_LSE_ON or RCC_LSE_Bypass leaves the oscillator off.
void RCC_LSEConfig(uint8_t RCC_LSE) {
  // The bypass bit may only change while the oscillator is off: switch off first.
  rcc::BDCR::clear(rcc::bdcr::LSEON | rcc::bdcr::LSEBYP);
  if (RCC_LSE == RCC_LSE_ON)
    rcc::BDCR::set(rcc::bdcr::LSEON);
  else if (RCC_LSE == RCC_LSE_Bypass)
    rcc::BDCR::set(rcc::bdcr::LSEBYP | rcc::bdcr::LSEON);
}

void RCC_LSICmd(FunctionalState NewState) { gate<rcc::CSR>(rcc::csr::LSION, NewState); }

void RCC_RTCCLKConfig(uint32_t RCC_RTCCLKSource) {
  rcc::BDCR::modify(rcc::bdcr::RTCSEL_MASK, RCC_RTCCLKSource & rcc::bdcr::RTCSEL_MASK);
}

void RCC_RTCCLKCmd(FunctionalState NewState) { gate<rcc::BDCR>(rcc::bdcr::RTCEN, NewState); }

void RCC_BackupResetCmd(FunctionalState NewState) { gate<rcc::BDCR>(rcc::bdcr::BDRST, NewState); }

// Bits 5..7 of the flag pick CR (1), BDCR (2) or CSR (3), and bits 0..4 give the bit number, so
// 0x21 tests CR bit 1. Any other selector returns RESET.
FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  u32 value = 0;
  switch (RCC_FLAG >> 5) {
    case 1: value = rcc::CR::read(); break;
    case 2: value = rcc::BDCR::read(); break;
    case 3: value = rcc::CSR::read(); break;
    default: return RESET;
  }
  return (value & bit(RCC_FLAG & 0x1F)) ? SET : RESET;
}

uint32_t RCC_GetRTCCLKSource(void) { return rcc::BDCR::read() & rcc::bdcr::RTCSEL_MASK; }

// SWS is the clock actually in use, not the SW request, and any other status counts as HSI. For
// example, HPRE code 0 with PPRE1 code 4 on a 72 MHz SYSCLK gives 72 MHz HCLK and 36 MHz PCLK1.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const u32 cfgr = rcc::CFGR::read();
  u32 sysclk = kHsiHz;
  switch (cfgr & rcc::cfgr::SWS_MASK) {
    case rcc::cfgr::SWS_HSE: sysclk = kHseHz; break;
    case rcc::cfgr::SWS_PLL: sysclk = pll_output(cfgr); break;
    default: break;
  }
  const u32 hclk = sysclk >> kAhbShift[(cfgr & rcc::cfgr::HPRE_MASK) >> 4];
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->PCLK1_Frequency = hclk >> kApbShift[(cfgr & rcc::cfgr::PPRE1_MASK) >> 8];
  RCC_Clocks->PCLK2_Frequency = hclk >> kApbShift[(cfgr & rcc::cfgr::PPRE2_MASK) >> 11];
}

}  // extern "C"
