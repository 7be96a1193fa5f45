// Clock tree at reset: 72 MHz from the 8 MHz crystal through the PLL, or the internal
// 8 MHz oscillator when the crystal does not start. Runs before RAM is initialised, so
// it keeps everything in registers and on the stack.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

uint32_t SystemCoreClock = 72000000;

namespace {

constexpr u32 HSE_STARTUP_TIMEOUT = 0x0500;  // polls of HSERDY before giving up on the crystal
constexpr u32 VECT_TAB_OFFSET = 0x0;

// CFGR fields SystemInit returns to their reset values (SWS is read-only).
constexpr u32 kCfgrBusFields = rcc::cfgr::SW_MASK | rcc::cfgr::HPRE_MASK | rcc::cfgr::PPRE1_MASK |
                               rcc::cfgr::PPRE2_MASK | rcc::cfgr::ADCPRE_MASK | rcc::cfgr::MCO_MASK;
constexpr u32 kCfgrPllFields =
    rcc::cfgr::PLLSRC | rcc::cfgr::PLLXTPRE | rcc::cfgr::PLLMUL_MASK | rcc::cfgr::USBPRE;

}  // namespace

// Named as in the device support; static, with C linkage so any symbol they leave carries
// the plain name.
extern "C" {

static void SetSysClockTo72(void) {
  rcc::CR::set(rcc::cr::HSEON);
  bool hseReady = false;
  for (u32 polls = 0; polls < HSE_STARTUP_TIMEOUT && !hseReady; ++polls) hseReady = rcc::CR::any(rcc::cr::HSERDY);
  // No crystal: stay on HSI with the reset dividers and flash timing, silently.
  if (!hseReady) return;

  flash::ACR::set(flash::acr::PRFTBE);
  flash::ACR::modify(flash::acr::LATENCY_MASK, flash::acr::LATENCY_2);

  rcc::CFGR::modify(rcc::cfgr::HPRE_MASK, rcc::cfgr::HPRE_DIV1);
  rcc::CFGR::modify(rcc::cfgr::PPRE2_MASK, rcc::cfgr::PPRE2_DIV1);
  rcc::CFGR::modify(rcc::cfgr::PPRE1_MASK, rcc::cfgr::PPRE1_DIV2);
  rcc::CFGR::modify(rcc::cfgr::PLLSRC | rcc::cfgr::PLLXTPRE | rcc::cfgr::PLLMUL_MASK,
                    rcc::cfgr::PLLSRC | rcc::cfgr::pllmul(9));

  rcc::CR::set(rcc::cr::PLLON);
  while (!rcc::CR::any(rcc::cr::PLLRDY)) {
  }

  rcc::CFGR::modify(rcc::cfgr::SW_MASK, rcc::cfgr::SW_PLL);
  while ((rcc::CFGR::read() & rcc::cfgr::SWS_MASK) != rcc::cfgr::SWS_PLL) {
  }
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

}  // extern "C"
