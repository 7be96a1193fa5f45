// FSMC, SPI and USART set-up from the drivers' records, the clock tree as RCC reports
// it, and the backup-domain reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/registers.hpp"
#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace {

using namespace stm32;
using std::uint32_t;

// the instance names of registers.hpp are shadowed by the handle macros of stm32f10x.h
constexpr std::uintptr_t kSpi1 = 0x40013000, kUsart1 = 0x40013800;

// The LCD driver's record: NOR, 16 bit, writes on, mode B, address set-up 1, data set-up 4.
FSMC_NORSRAMInitTypeDef lcd_record(FSMC_NORSRAMTimingInitTypeDef& timing) {
  // Resetting the record makes the unset timing fields zero. BTR then expects 0x10000401: address
  // set-up 1 in bits 3:0, data set-up 4 << 8 = 0x400, and mode B as 01 in bits 29:28 = 0x10000000.
  timing = {};
  timing.FSMC_AddressSetupTime = 1;
  timing.FSMC_DataSetupTime = 4;
  timing.FSMC_AccessMode = FSMC_AccessMode_B;
  FSMC_NORSRAMInitTypeDef init{};
  init.FSMC_Bank = FSMC_Bank1_NORSRAM4;
  init.FSMC_MemoryType = FSMC_MemoryType_NOR;
  init.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
  init.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
  init.FSMC_ReadWriteTimingStruct = &timing;
  init.FSMC_WriteTimingStruct = &timing;
  return init;
}

TEST(Fsmc, LcdRecordGivesTheRegionFourValues) {
  fake::Bus bus;
  // Poking the reset value 0x30D2 shows that Init replaces the bits rather than ORing into them.
  // MUXEN (0x2) and WAITEN (0x2000) go, giving 0x1059: WREN 0x1000 + FACCEN 0x40 + 16-bit MWID
  // 0x10 + NOR MTYP 0x8 + MBKEN 0x1.
  bus.poke(fsmc::bcr(4).address, 0x000030D2);  // reset value
  FSMC_NORSRAMTimingInitTypeDef timing;
  auto init = lcd_record(timing);
  FSMC_NORSRAMInit(&init);
  FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, ENABLE);
  EXPECT_EQ(bus.peek(fsmc::bcr(4).address), 0x00001059u);
  EXPECT_EQ(bus.peek(fsmc::btr(4).address), 0x10000401u);
  // Extended mode is off here, so the write timing record is not used and BWTR holds 0x0FFFFFFF.
  EXPECT_EQ(bus.peek(fsmc::bwtr(4).address), 0x0FFFFFFFu);
  EXPECT_EQ(bus.peek(fsmc::bcr(1).address), 0u) << "another region touched";

  FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAM4, DISABLE);
  // Disabling clears only MBKEN, bit 0.
  EXPECT_EQ(bus.peek(fsmc::bcr(4).address), 0x00001058u);
}

TEST(Fsmc, SramWithExtendedModeUsesTheWriteTimingAndNoFlashAccess) {
  fake::Bus bus;
  FSMC_NORSRAMTimingInitTypeDef read{2, 1, 9, 3, 0, 0, FSMC_AccessMode_A};
  FSMC_NORSRAMTimingInitTypeDef write{5, 2, 7, 6, 0, 0, FSMC_AccessMode_C};
  FSMC_NORSRAMInitTypeDef init{};
  init.FSMC_Bank = FSMC_Bank1_NORSRAM1;
  init.FSMC_MemoryType = FSMC_MemoryType_SRAM;
  init.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
  init.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
  init.FSMC_ExtendedMode = FSMC_ExtendedMode_Enable;
  init.FSMC_ReadWriteTimingStruct = &read;
  init.FSMC_WriteTimingStruct = &write;
  FSMC_NORSRAMInit(&init);
  // EXTMOD 0x4000 + WREN 0x1000 + MWID 0x10 make 0x5010. SRAM leaves MTYP at 0, and FACCEN stays
  // clear.
  EXPECT_EQ(bus.peek(fsmc::bcr(1).address), 0x00005010u);
  // The value is 2 | 1<<4 | 9<<8 | 3<<16 = 0x30912. Mode A adds nothing.
  EXPECT_EQ(bus.peek(fsmc::btr(1).address), 0x00030912u);
  // The value is 5 | 2<<4 | 7<<8 | mode C (10 in bits 29:28) = 0x20000725. The turnaround of 6 is
  // dropped.
  EXPECT_EQ(bus.peek(fsmc::bwtr(1).address), 0x20000725u);  // BWTR has no turnaround field
}

TEST(Spi, FlashRecordGivesControlRegisterAndKeepsTheEnable) {
  fake::Bus bus;
  const auto cr1 = kSpi1 + spi::CR1;
  bus.poke(cr1, spi::cr1::LSBFIRST | spi::cr1::DFF, 2);  // left-overs that must go
  bus.poke(kSpi1 + spi::I2SCFGR, spi::i2scfgr::I2SMOD, 2);
  SPI_InitTypeDef init{SPI_Direction_2Lines_FullDuplex,
                       SPI_Mode_Master,
                       SPI_DataSize_8b,
                       SPI_CPOL_High,
                       SPI_CPHA_2Edge,
                       SPI_NSS_Soft,
                       SPI_BaudRatePrescaler_4,
                       SPI_FirstBit_MSB,
                       7};
  SPI_Init(SPI1, &init);
  // CR1 of 0x030F is CPHA 1 + CPOL 2 + MSTR 4 + prescaler 4 as BR=001 (0x8) + SSI 0x100 + SSM
  // 0x200. The poked LSBFIRST and DFF bits are gone, and clearing I2SMOD puts the port in SPI
  // mode.
  EXPECT_EQ(bus.peek(cr1, 2), 0x030Fu);
  EXPECT_EQ(bus.peek(kSpi1 + spi::CRCPR, 2), 7u);
  EXPECT_EQ(bus.peek(kSpi1 + spi::I2SCFGR, 2), 0u);
  SPI_Cmd(SPI1, ENABLE);
  // SPE is bit 6, 0x40.
  EXPECT_EQ(bus.peek(cr1, 2), 0x034Fu);

  SPI_Init(SPI1, &init);  // re-initialising a running port leaves it running
  EXPECT_EQ(bus.peek(cr1, 2), 0x034Fu);
}

// CFGR values of the clock trees the firmware can end up in.
constexpr uint32_t kCfgr72MHz =
    rcc::cfgr::SWS_PLL | rcc::cfgr::SW_PLL | rcc::cfgr::PLLSRC | rcc::cfgr::pllmul(9) | rcc::cfgr::PPRE1_DIV2;
// All fields are zero: HSI as the system clock with no prescalers.
constexpr uint32_t kCfgrHsiFallback = 0;

struct ClockCase {
  const char* name;
  uint32_t cfgr;
  uint32_t sysclk, hclk, pclk1, pclk2;
};

TEST(Rcc, ClocksFollowTheConfiguredTree) {
  // SYSCLK follows the SWS status bits; the HseDirect case sets no SW bits. HSE is 8 MHz, so 8 × 9
  // = 72 MHz, with APB1 at /2 giving 36 MHz. Without PLLSRC the PLL gets HSI/2, so 4 × 16 = 64
  // MHz. In the last case, HSE/2 × 6 = 24 MHz, HPRE 1001 (/4) gives 6 MHz, and PPRE1 111 (/16)
  // gives 375 kHz.
  const ClockCase cases[] = {
      {"Pll72", kCfgr72MHz, 72000000, 72000000, 36000000, 72000000},
      {"HsiFallback", kCfgrHsiFallback, 8000000, 8000000, 8000000, 8000000},
      {"HseDirect", rcc::cfgr::SWS_HSE | (0x4u << 11), 8000000, 8000000, 8000000, 4000000},
      {"PllFromHsiHalf", rcc::cfgr::SWS_PLL | rcc::cfgr::pllmul(16), 64000000, 64000000, 64000000, 64000000},
      {"PllHseHalvedAhbDiv4",
       rcc::cfgr::SWS_PLL | rcc::cfgr::PLLSRC | rcc::cfgr::PLLXTPRE | rcc::cfgr::pllmul(6) | (0x9u << 4) | (0x7u << 8),
       24000000, 6000000, 375000, 6000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Bus bus;
    bus.poke(rcc::CFGR::address, c.cfgr);
    RCC_ClocksTypeDef clocks{};
    RCC_GetClocksFreq(&clocks);
    EXPECT_EQ(clocks.SYSCLK_Frequency, c.sysclk);
    EXPECT_EQ(clocks.HCLK_Frequency, c.hclk);
    EXPECT_EQ(clocks.PCLK1_Frequency, c.pclk1);
    EXPECT_EQ(clocks.PCLK2_Frequency, c.pclk2);
  }
}

struct BaudCase {
  const char* name;
  uint32_t cfgr;
  std::uintptr_t usart;
  uint32_t baud;
  std::uint16_t brr;
};

TEST(Usart, BaudRateFollowsTheBusClockOfThePort) {
  constexpr std::uintptr_t kUsart2 = 0x40004400;  // on APB1
  // BRR is the bus clock / (16 × baud) as mantissa<<4 | fraction, rounded. For APB1 at 36 MHz,
  // 19.53125 gives mantissa 19 and fraction 8.5 rounded to 9, so 0x139. For 72 MHz, 39.0625 gives
  // 0x271.
  const BaudCase cases[] = {
      {"Console72MHz", kCfgr72MHz, kUsart1, 115200, 0x271},
      {"ConsoleOnHsi", kCfgrHsiFallback, kUsart1, 115200, 0x45},
      {"Slow72MHz", kCfgr72MHz, kUsart1, 9600, 0x1D4C},
      {"Apb1Port", kCfgr72MHz, kUsart2, 115200, 0x139},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Bus bus;
    bus.poke(rcc::CFGR::address, c.cfgr);
    // The leftover M, PCE and RE bits must be cleared by Init.
    bus.poke(c.usart + usart::CR1, usart::cr1::M | usart::cr1::PCE | usart::cr1::RE, 2);
    USART_InitTypeDef init{c.baud,          USART_WordLength_8b, USART_StopBits_1,
                           USART_Parity_No, USART_Mode_Tx,       USART_HardwareFlowControl_None};
    USART_Init(reinterpret_cast<USART_TypeDef*>(c.usart), &init);
    EXPECT_EQ(bus.peek(c.usart + usart::BRR, 2), c.brr);
    EXPECT_EQ(bus.peek(c.usart + usart::CR1, 2), usart::cr1::TE) << "8N1, transmitter only";
  }
}

TEST(Rcc, FlagsComeFromTheirRegisters) {
  fake::Bus bus;
  // Each flag is read from its own register: HSERDY from CR, LSERDY from BDCR and LSIRDY from CSR.
  bus.poke(rcc::CR::address, rcc::cr::HSERDY);
  bus.poke(rcc::BDCR::address, rcc::bdcr::LSERDY);
  EXPECT_EQ(RCC_GetFlagStatus(RCC_FLAG_HSERDY), SET);
  EXPECT_EQ(RCC_GetFlagStatus(RCC_FLAG_PLLRDY), RESET);
  EXPECT_EQ(RCC_GetFlagStatus(RCC_FLAG_LSERDY), SET);
  EXPECT_EQ(RCC_GetFlagStatus(RCC_FLAG_LSIRDY), RESET);
  bus.poke(rcc::CSR::address, rcc::csr::LSIRDY);
  EXPECT_EQ(RCC_GetFlagStatus(RCC_FLAG_LSIRDY), SET);
}

TEST(Bkp, DeInitPulsesTheBackupDomainReset) {
  fake::Bus bus;
  bus.poke(rcc::BDCR::address, rcc::bdcr::LSEON | rcc::bdcr::RTCEN);
  bus.logging = true;
  BKP_DeInit();
  std::vector<uint32_t> bdcrWrites;
  for (const auto& a : bus.log)
    if (a.write && a.address == rcc::BDCR::address) bdcrWrites.push_back(a.value);
  // The reset is a pulse: one write sets BDRST and the next clears it.
  ASSERT_EQ(bdcrWrites.size(), 2u);
  EXPECT_TRUE(bdcrWrites[0] & rcc::bdcr::BDRST);
  EXPECT_FALSE(bdcrWrites[1] & rcc::bdcr::BDRST);
}

TEST(Bkp, DataRegistersAreHalfwordsAtTheirOffsets) {
  fake::Bus bus;
  BKP_WriteBackupRegister(BKP_DR1, 0xA5A5);
  BKP_WriteBackupRegister(BKP_DR42, 0x1234);
  EXPECT_EQ(bus.peek(0x40006C04, 2), 0xA5A5u);
  // DR11 onwards start at offset 0x40 from 0x40006C00, so DR42 is at 0x40 + 31 × 4 = 0xBC.
  EXPECT_EQ(bus.peek(0x40006CBC, 2), 0x1234u);
  EXPECT_EQ(BKP_ReadBackupRegister(BKP_DR1), 0xA5A5);
}

}  // namespace
