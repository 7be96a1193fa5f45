// The reset clock set-up against a model of the RCC: 72 MHz through the PLL when the
// crystal starts, and an untouched HSI configuration after exactly 1280 polls when not.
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

// HSERDY comes up on the n-th poll after HSEON (never without a crystal), PLLRDY and the
// switch status a few reads after they are asked for. The moment of the switch to the
// PLL is recorded with the flash timing and bus dividers in force then.
class RccModel : public fake::Device {
 public:
  explicit RccModel(fake::Bus& bus) : bus_(bus) {}

  std::optional<unsigned> hseReadyOnPoll;  // nullopt: no crystal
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
      constexpr uint32_t writable = rcc::cr::HSION | rcc::cr::HSEON | rcc::cr::HSEBYP | rcc::cr::CSSON |
                                    rcc::cr::PLLON;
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
      if (hseReadyOnPoll && hsePolls >= *hseReadyOnPoll) cr |= rcc::cr::HSERDY;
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
  unsigned pllReads_ = 0;
  unsigned switchPending_ = 0;
  uint32_t cirWrites_ = 0;
};

constexpr uint32_t kAcrReset = 0x30;  // prefetch enabled and running, zero wait states
constexpr uint32_t kCfgr72MHz = rcc::cfgr::PLLSRC | rcc::cfgr::pllmul(9) | rcc::cfgr::PPRE1_DIV2 |
                                rcc::cfgr::SW_PLL | rcc::cfgr::SWS_PLL;
static_assert(kCfgr72MHz == 0x001D040A);

class SystemInitTest : public ::testing::Test {
 protected:
  SystemInitTest() {
    bus.attach(rcc::base, rcc::base + 0x3FF, rcc);
    bus.poke(flash::ACR::address, kAcrReset);
  }
  fake::Bus bus;
  RccModel rcc{bus};
};

TEST_F(SystemInitTest, WithACrystalRunsAt72MHzFromThePll) {
  rcc.hseReadyOnPoll = 40;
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

TEST_F(SystemInitTest, WithoutACrystalPolls1280TimesAndLeavesTheHsiConfiguration) {
  SystemInit();

  EXPECT_EQ(rcc.hsePolls, 1280u);
  EXPECT_EQ(rcc.cfgr, 0u) << "dividers or PLL touched";
  EXPECT_FALSE(rcc.cr & rcc::cr::PLLON);
  EXPECT_EQ(bus.peek(flash::ACR::address), kAcrReset) << "flash timing touched";
  EXPECT_EQ(bus.peek(scb::VTOR::address), 0x08000000u);
}

TEST_F(SystemInitTest, CrystalDecisionAtTheEdgeOfTheTimeout) {
  const struct {
    unsigned readyOnPoll;
    bool pll;
  } cases[] = {{1, true}, {1280, true}, {1281, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readyOnPoll);
    fake::Bus local;
    RccModel model{local};
    local.attach(rcc::base, rcc::base + 0x3FF, model);
    model.hseReadyOnPoll = c.readyOnPoll;
    SystemInit();
    EXPECT_EQ(model.hsePolls, std::min(c.readyOnPoll, 1280u));
    EXPECT_EQ(model.switchedToPll, c.pll);
  }
}

// A warm reset can arrive with any clock configuration in place.
TEST_F(SystemInitTest, ResetsAPreviousConfigurationBeforeStarting) {
  rcc.cfgr = rcc::cfgr::MCO_MASK | rcc::cfgr::USBPRE | rcc::cfgr::PLLXTPRE | rcc::cfgr::pllmul(16) |
             rcc::cfgr::ADCPRE_MASK | (0x7u << 11) | (0xFu << 4) | rcc::cfgr::SW_HSE | rcc::cfgr::SWS_HSE;
  rcc.cr |= rcc::cr::CSSON | rcc::cr::HSEBYP;
  rcc.cir = rcc::cir::ALL_READY_IE;
  SystemInit();  // no crystal now

  EXPECT_EQ(rcc.cfgr & ~rcc::cfgr::SWS_MASK, 0u) << std::hex << rcc.cfgr;
  EXPECT_FALSE(rcc.cr & (rcc::cr::CSSON | rcc::cr::HSEBYP | rcc::cr::PLLON));
  EXPECT_TRUE(rcc.cr & rcc::cr::HSION);
  EXPECT_EQ(rcc.cir, 0u) << "clock interrupts left enabled";
  EXPECT_EQ(rcc.last_cir_write(), 0x009F0000u) << "pending clock interrupts not cleared";
}

TEST_F(SystemInitTest, LeavesGlobalsAlone) {
  // it runs before RAM is initialised: anything it stored in a global would be lost
  const uint32_t before = SystemCoreClock;
  SystemCoreClock = 12345;
  rcc.hseReadyOnPoll = 1;
  SystemInit();
  EXPECT_EQ(SystemCoreClock, 12345u);
  SystemCoreClock = before;
  EXPECT_EQ(SystemCoreClock, 72000000u);
}

}  // namespace
