// Clock tree at reset: 72 MHz from the 8 MHz crystal through the PLL, or 64 MHz from the
// internal oscillator through the PLL when the crystal does not start. SystemInit runs
// before RAM is initialised, so it keeps everything in registers and on the stack;
// SystemCoreClockUpdate, called once RAM holds its values, states the clock it chose.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

uint32_t SystemCoreClock = 72000000;

namespace {

// How long the crystal may take to start, in cycles of the 8 MHz internal oscillator that
// runs meanwhile: 20 ms, ten times its typical 2 ms start-up.
constexpr u32 HSE_STARTUP_TIMEOUT = 8000000 / 1000 * 20;
constexpr u32 VECT_TAB_OFFSET = 0x0;

// CFGR fields SystemInit returns to their reset values (SWS is read-only).
constexpr u32 kCfgrBusFields = rcc::cfgr::SW_MASK | rcc::cfgr::HPRE_MASK | rcc::cfgr::PPRE1_MASK |
                               rcc::cfgr::PPRE2_MASK | rcc::cfgr::ADCPRE_MASK | rcc::cfgr::MCO_MASK;
constexpr u32 kCfgrPllFields = rcc::cfgr::PLLSRC | rcc::cfgr::PLLXTPRE | rcc::cfgr::PLLMUL_MASK | rcc::cfgr::USBPRE;

}  // namespace

// Named as in the device support; static, with C linkage so any symbol they leave carries
// the plain name.
extern "C" {

// Whether the crystal runs within HSE_STARTUP_TIMEOUT, timed on the cycle counter (no
// RAM, no interrupt needed).
static bool WaitForHse(void) {
  coredebug::DEMCR::set(coredebug::demcr::TRCENA);
  dwt::CYCCNT::write(0);
  dwt::CTRL::set(dwt::ctrl::CYCCNTENA);
  while (!rcc::CR::any(rcc::cr::HSERDY)) {
    if (dwt::CYCCNT::read() >= HSE_STARTUP_TIMEOUT) return false;
  }
  return true;
}

// Buses and flash for a 64 or 72 MHz core, then the PLL from `pllSource` as SYSCLK.
static void SwitchToPll(u32 pllSource, unsigned factor) {
  flash::ACR::set(flash::acr::PRFTBE);
  flash::ACR::modify(flash::acr::LATENCY_MASK, flash::acr::LATENCY_2);

  rcc::CFGR::modify(rcc::cfgr::HPRE_MASK, rcc::cfgr::HPRE_DIV1);
  rcc::CFGR::modify(rcc::cfgr::PPRE2_MASK, rcc::cfgr::PPRE2_DIV1);
  rcc::CFGR::modify(rcc::cfgr::PPRE1_MASK, rcc::cfgr::PPRE1_DIV2);  // APB1 at most 36 MHz
  rcc::CFGR::modify(rcc::cfgr::PLLSRC | rcc::cfgr::PLLXTPRE | rcc::cfgr::PLLMUL_MASK,
                    pllSource | rcc::cfgr::pllmul(factor));

  rcc::CR::set(rcc::cr::PLLON);
  while (!rcc::CR::any(rcc::cr::PLLRDY)) {
  }

  rcc::CFGR::modify(rcc::cfgr::SW_MASK, rcc::cfgr::SW_PLL);
  while ((rcc::CFGR::read() & rcc::cfgr::SWS_MASK) != rcc::cfgr::SWS_PLL) {
  }
}

static void SetSysClockTo72(void) {
  rcc::CR::set(rcc::cr::HSEON);
  if (WaitForHse()) {
    SwitchToPll(rcc::cfgr::PLLSRC, 9);  // 8 MHz crystal x 9
    return;
  }
  // No crystal: HSI / 2 x 16 = 64 MHz, the fastest the internal oscillator gives.
  rcc::CR::clear(rcc::cr::HSEON);
  SwitchToPll(0, 16);
}

static void SetSysClock(void) { SetSysClockTo72(); }

void SystemInit(void) {
  // Back to the reset clock configuration: HSI on, HSE/CSS/PLL off, no clock interrupts.
  rcc::CR::set(rcc::cr::HSION);
  rcc::CFGR::clear(kCfgrBusFields);
  rcc::CR::clear(rcc::cr::HSEON | rcc::cr::CSSON | rcc::cr::PLLON);
  rcc::CR::clear(rcc::cr::HSEBYP);  // only writable once HSE is off
  rcc::CFGR::clear(kCfgrPllFields);
  rcc::CIR::write(rcc::cir::ALL_READY_CLEAR | rcc::cir::CSSC);

  SetSysClock();

  scb::VTOR::write(FLASH_BASE | VECT_TAB_OFFSET);
}

void SystemCoreClockUpdate(void) {
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  SystemCoreClock = clocks.HCLK_Frequency;
}

}  // extern "C"
