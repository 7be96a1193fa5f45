// The reset clock set-up against a model of the RCC: 72 MHz through the PLL when the
// crystal starts within 20 ms (timed on the cycle counter at the 8 MHz HSI), 64 MHz
// from the HSI through the PLL when not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/registers.hpp"
#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace {

using namespace stm32;
using std::uint32_t;

// The DWT cycle counter: every read finds `step` more cycles gone by.
class CycleClock : public fake::Device {
 public:
  explicit CycleClock(fake::Bus& bus) { bus.attach(dwt::base, dwt::base + 7, *this); }
  uint32_t cycles = 0;
  uint32_t step = 10;
  uint32_t read(std::uintptr_t address, unsigned) override {
    if (address != dwt::CYCCNT::address) return ctrl;
    cycles += step;
    return cycles;
  }
  void write(std::uintptr_t address, uint32_t value, unsigned) override {
    if (address == dwt::CYCCNT::address)
      cycles = value;
    else
      ctrl = value;
  }
  uint32_t ctrl = 0;
};

// HSERDY comes up once the cycle counter has passed a given count after HSEON (never
// without a crystal), PLLRDY and the switch status a few reads after they are asked for.
// The moment of the switch to the PLL is recorded with the flash timing and bus dividers
// in force then.
class RccModel : public fake::Device {
 public:
  RccModel(fake::Bus& bus, const CycleClock& clock) : bus_(bus), clock_(clock) {}

  std::optional<uint32_t> hseReadyAtCycle;  // nullopt: no crystal
  unsigned pllLockReads = 3;
  unsigned switchReads = 2;

  uint32_t cr = rcc::cr::HSION | rcc::cr::HSIRDY;
  uint32_t cfgr = 0;
  uint32_t cir = 0;
  unsigned hsePolls = 0;  // CR reads while HSEON is set and HSERDY is not yet up
  bool switchedToPll = false;
  uint32_t acrAtSwitch = 0, cfgrAtSwitch = 0;

  uint32_t read(std::uintptr_t address, unsigned) override {
    if (address == rcc::CR::address) return read_cr();
    if (address == rcc::CFGR::address) return read_cfgr();
    if (address == rcc::CIR::address) return cir;
    return 0;
  }

  void write(std::uintptr_t address, uint32_t value, unsigned) override {
    if (address == rcc::CR::address) {
      constexpr uint32_t writable = rcc::cr::HSION | rcc::cr::HSEON | rcc::cr::HSEBYP | rcc::cr::CSSON | rcc::cr::PLLON;
      cr = (cr & ~writable) | (value & writable);
      if (!(cr & rcc::cr::HSEON)) cr &= ~rcc::cr::HSERDY;
      if (!(cr & rcc::cr::PLLON)) cr &= ~rcc::cr::PLLRDY;
      pllReads_ = 0;
    } else if (address == rcc::CFGR::address) {
      const uint32_t sw = value & rcc::cfgr::SW_MASK;
      if (sw == rcc::cfgr::SW_PLL && (cfgr & rcc::cfgr::SW_MASK) != rcc::cfgr::SW_PLL) {
        switchedToPll = (cr & rcc::cr::PLLRDY) != 0;
        acrAtSwitch = bus_.peek(flash::ACR::address);
        cfgrAtSwitch = value;
      }
      cfgr = (cfgr & rcc::cfgr::SWS_MASK) | (value & ~rcc::cfgr::SWS_MASK);
      switchPending_ = switchReads;
    } else if (address == rcc::CIR::address) {
      cir = value & ~(rcc::cir::ALL_READY_CLEAR | rcc::cir::CSSC);  // clear bits read as 0
      cirWrites_ = value;
    }
  }

  uint32_t last_cir_write() const { return cirWrites_; }

 private:
  uint32_t read_cr() {
    if ((cr & rcc::cr::HSEON) && !(cr & rcc::cr::HSERDY)) {
      ++hsePolls;
      if (hseReadyAtCycle && clock_.cycles >= *hseReadyAtCycle) cr |= rcc::cr::HSERDY;
    }
    if ((cr & rcc::cr::PLLON) && !(cr & rcc::cr::PLLRDY) && ++pllReads_ >= pllLockReads) cr |= rcc::cr::PLLRDY;
    return cr;
  }

  uint32_t read_cfgr() {
    if (switchPending_ && --switchPending_ == 0)
      cfgr = (cfgr & ~rcc::cfgr::SWS_MASK) | ((cfgr & rcc::cfgr::SW_MASK) << 2);
    return cfgr;
  }

  fake::Bus& bus_;
  const CycleClock& clock_;
  unsigned pllReads_ = 0;
  unsigned switchPending_ = 0;
  uint32_t cirWrites_ = 0;
};

constexpr uint32_t kAcrReset = 0x30;  // prefetch enabled and running, zero wait states
constexpr uint32_t kCfgr72MHz =
    rcc::cfgr::PLLSRC | rcc::cfgr::pllmul(9) | rcc::cfgr::PPRE1_DIV2 | rcc::cfgr::SW_PLL | rcc::cfgr::SWS_PLL;
static_assert(kCfgr72MHz == 0x001D040A);
// HSI / 2 x 16
constexpr uint32_t kCfgr64MHz = rcc::cfgr::pllmul(16) | rcc::cfgr::PPRE1_DIV2 | rcc::cfgr::SW_PLL | rcc::cfgr::SWS_PLL;
constexpr uint32_t kHsiCyclesPerMs = 8000;

class SystemInitTest : public ::testing::Test {
 protected:
  SystemInitTest() {
    bus.attach(rcc::base, rcc::base + 0x3FF, rcc);
    bus.poke(flash::ACR::address, kAcrReset);
  }
  fake::Bus bus;
  CycleClock clock{bus};
  RccModel rcc{bus, clock};
};

TEST_F(SystemInitTest, WithACrystalRunsAt72MHzFromThePll) {
  rcc.hseReadyAtCycle = 2 * kHsiCyclesPerMs;  // the typical 2 ms
  SystemInit();

  EXPECT_EQ(rcc.cfgr, kCfgr72MHz) << std::hex << rcc.cfgr;
  EXPECT_EQ(bus.peek(flash::ACR::address) & 0x1F, flash::acr::PRFTBE | flash::acr::LATENCY_2);
  EXPECT_EQ(bus.peek(scb::VTOR::address), 0x08000000u);
  EXPECT_EQ(rcc.cr & (rcc::cr::HSEON | rcc::cr::PLLON | rcc::cr::PLLRDY),
            rcc::cr::HSEON | rcc::cr::PLLON | rcc::cr::PLLRDY);

  // switching to 72 MHz needs the PLL locked, two wait states and APB1 halved already
  EXPECT_TRUE(rcc.switchedToPll);
  EXPECT_EQ(rcc.acrAtSwitch & flash::acr::LATENCY_MASK, flash::acr::LATENCY_2);
  EXPECT_EQ(rcc.cfgrAtSwitch & rcc::cfgr::PPRE1_MASK, rcc::cfgr::PPRE1_DIV2);
}

TEST_F(SystemInitTest, WithoutACrystalRunsAt64MHzFromTheHsiAfterWaiting20Ms) {
  SystemInit();

  EXPECT_GE(clock.cycles, 20 * kHsiCyclesPerMs) << "gave up on the crystal too early";
  EXPECT_LT(clock.cycles, 21 * kHsiCyclesPerMs);
  EXPECT_EQ(rcc.cfgr, kCfgr64MHz) << std::hex << rcc.cfgr;
  EXPECT_EQ(rcc.cr & (rcc::cr::HSEON | rcc::cr::PLLON), rcc::cr::PLLON) << "the crystal is left on";
  EXPECT_TRUE(rcc.switchedToPll);
  EXPECT_EQ(rcc.acrAtSwitch & flash::acr::LATENCY_MASK, flash::acr::LATENCY_2);
  EXPECT_EQ(rcc.cfgrAtSwitch & rcc::cfgr::PPRE1_MASK, rcc::cfgr::PPRE1_DIV2);
  EXPECT_EQ(bus.peek(scb::VTOR::address), 0x08000000u);
}

TEST_F(SystemInitTest, CrystalDecisionAtTheEdgeOfTheTimeout) {
  const struct {
    uint32_t readyAtMs;
    uint32_t cfgr;
  } cases[] = {{0, kCfgr72MHz}, {10, kCfgr72MHz}, {19, kCfgr72MHz}, {21, kCfgr64MHz}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readyAtMs);
    fake::Bus local;
    CycleClock localClock{local};
    RccModel model{local, localClock};
    local.attach(rcc::base, rcc::base + 0x3FF, model);
    model.hseReadyAtCycle = c.readyAtMs * kHsiCyclesPerMs;
    SystemInit();
    EXPECT_EQ(model.cfgr, c.cfgr) << std::hex << model.cfgr;
  }
}

TEST_F(SystemInitTest, SystemCoreClockUpdateStatesTheClockChosen) {
  const uint32_t before = SystemCoreClock;
  SystemInit();  // no crystal
  SystemCoreClockUpdate();
  EXPECT_EQ(SystemCoreClock, 64000000u);

  fake::Bus local;
  CycleClock localClock{local};
  RccModel model{local, localClock};
  local.attach(rcc::base, rcc::base + 0x3FF, model);
  model.hseReadyAtCycle = 1;
  SystemInit();
  SystemCoreClockUpdate();
  EXPECT_EQ(SystemCoreClock, 72000000u);
  SystemCoreClock = before;
}

// A warm reset can arrive with any clock configuration in place.
TEST_F(SystemInitTest, ResetsAPreviousConfigurationBeforeStarting) {
  rcc.cfgr = rcc::cfgr::MCO_MASK | rcc::cfgr::USBPRE | rcc::cfgr::PLLXTPRE | rcc::cfgr::pllmul(16) |
             rcc::cfgr::ADCPRE_MASK | (0x7u << 11) | (0xFu << 4) | rcc::cfgr::SW_HSE | rcc::cfgr::SWS_HSE;
  rcc.cr |= rcc::cr::CSSON | rcc::cr::HSEBYP;
  rcc.cir = rcc::cir::ALL_READY_IE;
  rcc.hseReadyAtCycle = 2 * kHsiCyclesPerMs;
  SystemInit();

  EXPECT_EQ(rcc.cfgr, kCfgr72MHz) << "a field of the old configuration is left: " << std::hex << rcc.cfgr;
  EXPECT_FALSE(rcc.cr & (rcc::cr::CSSON | rcc::cr::HSEBYP));
  EXPECT_TRUE(rcc.cr & rcc::cr::HSION);
  EXPECT_EQ(rcc.cir, 0u) << "clock interrupts left enabled";
  EXPECT_EQ(rcc.last_cir_write(), 0x009F0000u) << "pending clock interrupts not cleared";
}

TEST_F(SystemInitTest, LeavesGlobalsAlone) {
  // it runs before RAM is initialised: anything it stored in a global would be lost
  const uint32_t before = SystemCoreClock;
  SystemCoreClock = 12345;
  rcc.hseReadyAtCycle = 1;
  SystemInit();
  EXPECT_EQ(SystemCoreClock, 12345u);
  SystemCoreClock = before;
  EXPECT_EQ(SystemCoreClock, 72000000u);
}

}  // namespace
