// Register map of the STM32F103 (high density) and the Cortex-M3 core parts the
// firmware uses, named after the reference manual (RM0008) and the ARMv7-M ARM.
// Each peripheral is a namespace: its base, its registers as Reg<> types, and the
// bit fields of each register in a nested namespace of the register's name.
#pragma once

#include <cstdint>

#include "platform/mmio.hpp"

namespace stm32 {

using u32 = std::uint32_t;
using u16 = std::uint16_t;

// Shifts a single one into position n, so bit(24) is 0x01000000; n must stay below 32, because a
// larger shift of a 32-bit value is undefined and is rejected where it is evaluated at compile
// time.
constexpr u32 bit(unsigned n) { return u32{1} << n; }

// ---------------------------------------------------------------- memory map
namespace memmap {
inline constexpr std::uintptr_t flash = 0x08000000;
inline constexpr std::uintptr_t sram = 0x20000000;
inline constexpr std::uintptr_t apb1 = 0x40000000;
inline constexpr std::uintptr_t apb2 = 0x40010000;
inline constexpr std::uintptr_t ahb = 0x40018000;
// Each of the four regions spans 0x04000000 bytes, so region 4 starts at 0x60000000 + 3 *
// 0x04000000 = 0x6C000000, as checked at the end of the namespace.
inline constexpr std::uintptr_t fsmc_bank1 = 0x60000000;  // four 64 MiB regions
inline constexpr std::uintptr_t fsmc_regs = 0xA0000000;
}  // namespace memmap

// ---------------------------------------------------------------- RCC (RM0008 7.3)
namespace rcc {
// The registers follow at four-byte steps from this base, so BDCR at offset 0x20 is 0x40021020.
inline constexpr std::uintptr_t base = 0x40021000;
using CR = Reg<base + 0x00>;
using CFGR = Reg<base + 0x04>;
using CIR = Reg<base + 0x08>;
using APB2RSTR = Reg<base + 0x0C>;
using APB1RSTR = Reg<base + 0x10>;
using AHBENR = Reg<base + 0x14>;
using APB2ENR = Reg<base + 0x18>;
using APB1ENR = Reg<base + 0x1C>;
using BDCR = Reg<base + 0x20>;
using CSR = Reg<base + 0x24>;

namespace cr {
inline constexpr u32 HSION = bit(0), HSIRDY = bit(1), HSEON = bit(16), HSERDY = bit(17), HSEBYP = bit(18),
                     CSSON = bit(19), PLLON = bit(24), PLLRDY = bit(25);
}
namespace cfgr {
// SW selects the system clock and SWS reports the one in use; each SWS code is the matching SW
// code shifted left by two (SW_PLL 0x2 becomes SWS_PLL 0x8), so after writing SW a caller compares
// the masked SWS field with the shifted code.
inline constexpr u32 SW_MASK = 0x3, SW_HSI = 0x0, SW_HSE = 0x1, SW_PLL = 0x2;
inline constexpr u32 SWS_MASK = 0xC, SWS_HSI = 0x0, SWS_HSE = 0x4, SWS_PLL = 0x8;
inline constexpr u32 HPRE_MASK = 0xF << 4, HPRE_DIV1 = 0x0 << 4;
// PPRE1 takes bits 8..10, so PPRE1_DIV2 is 0x4 << 8 = 0x00000400.
inline constexpr u32 PPRE1_MASK = 0x7 << 8, PPRE1_DIV1 = 0x0 << 8, PPRE1_DIV2 = 0x4 << 8;
inline constexpr u32 PPRE2_MASK = 0x7 << 11, PPRE2_DIV1 = 0x0 << 11;
inline constexpr u32 ADCPRE_MASK = 0x3 << 14;
inline constexpr u32 PLLSRC = bit(16);    // 1: HSE (through PLLXTPRE), 0: HSI/2
inline constexpr u32 PLLXTPRE = bit(17);  // 1: HSE/2
inline constexpr u32 PLLMUL_MASK = 0xF << 18;
// The field stores the factor minus two, so pllmul(9) gives 7 << 18 = 0x001C0000; factors are not
// range-checked, and the four-bit mask makes pllmul(18) equal pllmul(2) and makes pllmul(1) wrap
// to 0xF << 18.
constexpr u32 pllmul(unsigned factor) { return static_cast<u32>((factor - 2) & 0xF) << 18; }
inline constexpr u32 USBPRE = bit(22);
inline constexpr u32 MCO_MASK = 0x7 << 24;
}  // namespace cfgr
namespace cir {
// 0x1F << 8 covers bits 8..12, one enable per source in the listed order.
inline constexpr u32 ALL_READY_IE = 0x1F << 8;  // LSI, LSE, HSI, HSE, PLL ready interrupts
// The ready-flag clear bits sit at 16..20, eight above the matching enables.
inline constexpr u32 ALL_READY_CLEAR = 0x1F << 16, CSSC = bit(23);
}
namespace ahbenr {
inline constexpr u32 DMA1EN = bit(0), DMA2EN = bit(1), SRAMEN = bit(2), FLITFEN = bit(4), CRCEN = bit(6),
                     FSMCEN = bit(8), SDIOEN = bit(10);
}
namespace apb2enr {
// The RCC_APB2Periph_* constants of stm32f10x.h carry these same values; for example, IOPAEN
// bit(2) = 0x4 = RCC_APB2Periph_GPIOA.
inline constexpr u32 AFIOEN = bit(0), IOPAEN = bit(2), IOPBEN = bit(3), IOPCEN = bit(4), IOPDEN = bit(5),
                     IOPEEN = bit(6), IOPFEN = bit(7), IOPGEN = bit(8), ADC1EN = bit(9), ADC2EN = bit(10),
                     TIM1EN = bit(11), SPI1EN = bit(12), TIM8EN = bit(13), USART1EN = bit(14), ADC3EN = bit(15);
}
namespace apb1enr {
inline constexpr u32 TIM2EN = bit(0), USART2EN = bit(17), BKPEN = bit(27), PWREN = bit(28);
}
namespace bdcr {
// LSEON and LSEBYP have the values of RCC_LSE_ON (0x01) and RCC_LSE_Bypass (0x04).
inline constexpr u32 LSEON = bit(0), LSERDY = bit(1), LSEBYP = bit(2);
// RTCSEL takes bits 8..9; the four codes equal the RCC_RTCCLKSource_* constants, e.g. RTCSEL_LSE =
// 0x100.
inline constexpr u32 RTCSEL_MASK = 0x3 << 8, RTCSEL_NONE = 0x0 << 8, RTCSEL_LSE = 0x1 << 8, RTCSEL_LSI = 0x2 << 8,
                     RTCSEL_HSE_DIV128 = 0x3 << 8;
// BDRST resets the whole backup domain; BKP_DeInit sets it and then clears it through
// RCC_BackupResetCmd.
inline constexpr u32 RTCEN = bit(15), BDRST = bit(16);
}  // namespace bdcr
namespace csr {
inline constexpr u32 LSION = bit(0), LSIRDY = bit(1), RMVF = bit(24);
}
}  // namespace rcc

// ---------------------------------------------------------------- FLASH interface (RM0008 3.3.3)
namespace flash {
inline constexpr std::uintptr_t base = 0x40022000;
using ACR = Reg<base + 0x00>;
namespace acr {
inline constexpr u32 LATENCY_MASK = 0x7, LATENCY_0 = 0x0, LATENCY_1 = 0x1, LATENCY_2 = 0x2;
// These sit above the three-bit latency field, so modify() can change them without touching
// LATENCY.
inline constexpr u32 HLFCYA = bit(3), PRFTBE = bit(4), PRFTBS = bit(5);
}  // namespace acr
}  // namespace flash

// ---------------------------------------------------------------- GPIO and AFIO (RM0008 9)
namespace gpio {
// Ports are 0x400 apart, from GPIOA at 0x40010800 to GPIOG at 0x40012000; the GPIOx handle macros
// of stm32f10x.h are these addresses cast.
inline constexpr std::uintptr_t GPIOA_BASE = 0x40010800, GPIOB_BASE = 0x40010C00, GPIOC_BASE = 0x40011000,
                                GPIOD_BASE = 0x40011400, GPIOE_BASE = 0x40011800, GPIOF_BASE = 0x40011C00,
                                GPIOG_BASE = 0x40012000;
// register offsets inside one port
inline constexpr std::uintptr_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
// one 4-bit field per pin in CRL (pins 0..7) and CRH (pins 8..15): CNF[1:0] MODE[1:0]
namespace cnf_mode {
inline constexpr u32 MODE_INPUT = 0x0, MODE_OUT_10MHZ = 0x1, MODE_OUT_2MHZ = 0x2, MODE_OUT_50MHZ = 0x3;
// CNF sits two bits up, so a field is CNF | MODE: an alternate-function push-pull pin at 50 MHz is
// 0x8 | 0x3 = 0xB, placed at bit 4 * (pin % 8) of CRL or CRH.
inline constexpr u32 CNF_IN_ANALOG = 0x0 << 2, CNF_IN_FLOATING = 0x1 << 2, CNF_IN_PULL = 0x2 << 2;
// The input and output CNF codes share bit patterns (CNF_IN_PULL and CNF_AF_PP are both 0x8); MODE
// decides which meaning applies.
inline constexpr u32 CNF_OUT_PP = 0x0 << 2, CNF_OUT_OD = 0x1 << 2, CNF_AF_PP = 0x2 << 2, CNF_AF_OD = 0x3 << 2;
// Each nibble is 0x4 = CNF_IN_FLOATING | MODE_INPUT.
inline constexpr u32 RESET_VALUE = 0x44444444;  // every pin a floating input
}  // namespace cnf_mode
// Combines a port base with one of the offsets above, e.g. reg(GPIOC_BASE, BSRR) addresses
// 0x40011010.
inline RegAt<u32> reg(std::uintptr_t port, std::uintptr_t offset) { return RegAt<u32>{port + offset}; }
}  // namespace gpio

namespace afio {
inline constexpr std::uintptr_t base = 0x40010000;
using EVCR = Reg<base + 0x00>;
using MAPR = Reg<base + 0x04>;
}  // namespace afio

// ---------------------------------------------------------------- FSMC NOR/SRAM (RM0008 21.6)
namespace fsmc {
inline constexpr std::uintptr_t base = memmap::fsmc_regs;
// BCRx at 8*(x-1), BTRx at 8*(x-1)+4, BWTRx at 0x104 + 8*(x-1)
inline RegAt<u32> bcr(unsigned region) { return RegAt<u32>{base + 8 * (region - 1)}; }
// Regions are numbered 1..4: region 1 has BCR 0xA0000000, BTR 0xA0000004 and BWTR 0xA0000104, and
// region 4 has BTR 0xA000001C; region 0 wraps in unsigned arithmetic and points far outside the
// block.
inline RegAt<u32> btr(unsigned region) { return RegAt<u32>{base + 8 * (region - 1) + 4}; }
inline RegAt<u32> bwtr(unsigned region) { return RegAt<u32>{base + 0x104 + 8 * (region - 1)}; }
// base address of the 64 MiB window of NOR/SRAM region x of bank 1
constexpr std::uintptr_t region_base(unsigned region) { return memmap::fsmc_bank1 + 0x04000000u * (region - 1); }
namespace bcr_bits {
// None of the FSMC_* option constants of stm32f10x.h contains MBKEN, so a BCR written by
// FSMC_NORSRAMInit leaves the region off until FSMC_NORSRAMCmd sets it.
inline constexpr u32 MBKEN = bit(0), MUXEN = bit(1), MTYP_MASK = 0x3 << 2, MTYP_SRAM = 0x0 << 2, MTYP_PSRAM = 0x1 << 2,
                     MTYP_NOR = 0x2 << 2, MWID_MASK = 0x3 << 4, MWID_8 = 0x0 << 4, MWID_16 = 0x1 << 4, FACCEN = bit(6),
                     BURSTEN = bit(8), WAITPOL = bit(9), WRAPMOD = bit(10), WAITCFG = bit(11), WREN = bit(12),
                     WAITEN = bit(13), EXTMOD = bit(14), ASYNCWAIT = bit(15), CBURSTRW = bit(19);
}
namespace btr_bits {
// The gaps give the widths: eight bits for DATAST and four bits for each of the other fields.
// ACCMOD is already shifted inside the FSMC_AccessMode_* constants, so fsmc.cpp ORs those in
// without shifting.
inline constexpr unsigned ADDSET_SHIFT = 0, ADDHLD_SHIFT = 4, DATAST_SHIFT = 8, BUSTURN_SHIFT = 16, CLKDIV_SHIFT = 20,
                          DATLAT_SHIFT = 24, ACCMOD_SHIFT = 28;
}
}  // namespace fsmc

// ---------------------------------------------------------------- SPI (RM0008 25.5)
namespace spi {
inline constexpr std::uintptr_t SPI1_BASE = 0x40013000;
inline constexpr std::uintptr_t CR1 = 0x00, CR2 = 0x04, SR = 0x08, DR = 0x0C, CRCPR = 0x10, RXCRCR = 0x14,
                                TXCRCR = 0x18, I2SCFGR = 0x1C, I2SPR = 0x20;
// Returns a halfword handle, so reg(SPI1_BASE, DR) reads or writes 16 bits at 0x4001300C.
inline RegAt<u16> reg(std::uintptr_t instance, std::uintptr_t offset) { return RegAt<u16>{instance + offset}; }
namespace cr1 {
// SPI_Mode_Master is MSTR | SSI = 0x0104 and SPI_NSS_Soft is SSM. BR_MASK covers bits 3..5, where
// SPI_BaudRatePrescaler_4 is 1 << 3.
inline constexpr u16 CPHA = 1 << 0, CPOL = 1 << 1, MSTR = 1 << 2, BR_MASK = 0x7 << 3, SPE = 1 << 6, LSBFIRST = 1 << 7,
                     SSI = 1 << 8, SSM = 1 << 9, RXONLY = 1 << 10, DFF = 1 << 11, CRCNEXT = 1 << 12, CRCEN = 1 << 13,
                     BIDIOE = 1 << 14, BIDIMODE = 1 << 15;
}
namespace sr {
// The SPI_I2S_FLAG_* constants equal these bits, e.g. SPI_I2S_FLAG_BSY = BSY = 0x80.
inline constexpr u16 RXNE = 1 << 0, TXE = 1 << 1, CRCERR = 1 << 4, MODF = 1 << 5, OVR = 1 << 6, BSY = 1 << 7;
}
namespace i2scfgr {
inline constexpr u16 I2SMOD = 1 << 11;
}
}  // namespace spi

// ---------------------------------------------------------------- USART (RM0008 27.6)
namespace usart {
inline constexpr std::uintptr_t USART1_BASE = 0x40013800;
inline constexpr std::uintptr_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
// A halfword handle like spi::reg; reg(USART1_BASE, BRR) is 0x40013808.
inline RegAt<u16> reg(std::uintptr_t instance, std::uintptr_t offset) { return RegAt<u16>{instance + offset}; }
namespace sr {
inline constexpr u16 PE = 1 << 0, FE = 1 << 1, NE = 1 << 2, ORE = 1 << 3, IDLE = 1 << 4, RXNE = 1 << 5, TC = 1 << 6,
                     TXE = 1 << 7;
}
namespace cr1 {
// M is USART_WordLength_9b (0x1000), PCE alone is USART_Parity_Even (0x400), and PCE | PS is
// USART_Parity_Odd (0x600).
inline constexpr u16 RE = 1 << 2, TE = 1 << 3, PS = 1 << 9, PCE = 1 << 10, M = 1 << 12, UE = 1 << 13;
}
namespace cr2 {
// STOP takes bits 12..13, so USART_StopBits_2 (0x2000) is code 2 in that field.
inline constexpr u16 STOP_MASK = 0x3 << 12;
}
namespace cr3 {
inline constexpr u16 RTSE = 1 << 8, CTSE = 1 << 9;
}
}  // namespace usart

// ---------------------------------------------------------------- RTC (RM0008 18.4), 16-bit registers
namespace rtc {
// The registers sit four bytes apart but are 16 bits wide, so 32-bit quantities are split into
// high and low halves: a counter of 0x00012345 is CNTH 0x0001 and CNTL 0x2345.
inline constexpr std::uintptr_t base = 0x40002800;
using CRH = Reg<base + 0x00, u16>;
using CRL = Reg<base + 0x04, u16>;
using PRLH = Reg<base + 0x08, u16>;
using PRLL = Reg<base + 0x0C, u16>;
using DIVH = Reg<base + 0x10, u16>;
using DIVL = Reg<base + 0x14, u16>;
using CNTH = Reg<base + 0x18, u16>;
using CNTL = Reg<base + 0x1C, u16>;
using ALRH = Reg<base + 0x20, u16>;
using ALRL = Reg<base + 0x24, u16>;
namespace crh {
inline constexpr u16 SECIE = 1 << 0, ALRIE = 1 << 1, OWIE = 1 << 2;
}
namespace crl {
// The RTC_FLAG_* constants equal these bits, e.g. RTC_FLAG_RTOFF 0x20 = RTOFF.
inline constexpr u16 SECF = 1 << 0, ALRF = 1 << 1, OWF = 1 << 2, RSF = 1 << 3, CNF = 1 << 4, RTOFF = 1 << 5;
}
}  // namespace rtc

// ---------------------------------------------------------------- BKP (RM0008 6.4), 16-bit data registers
namespace bkp {
inline constexpr std::uintptr_t base = 0x40006C00;
// DR1..DR10 at 0x04..0x28, DR11..DR42 at 0x40..0xBC
constexpr std::uintptr_t dr_offset(unsigned n) { return n <= 10 ? 4 * n : 0x40 + 4 * (n - 11); }
// Takes a byte offset, not a register number. The BKP_DRx constants already are offsets, and
// dr_offset(n) converts a number: dr_offset(11) = 0x40 and dr_offset(42) = 0x40 + 4 * 31 = 0xBC.
inline RegAt<u16> dr_at(std::uintptr_t offset) { return RegAt<u16>{base + offset}; }
using RTCCR = Reg<base + 0x2C, u16>;
using CR = Reg<base + 0x30, u16>;
using CSR = Reg<base + 0x34, u16>;
}  // namespace bkp

// ---------------------------------------------------------------- PWR (RM0008 5.4)
namespace pwr {
inline constexpr std::uintptr_t base = 0x40007000;
using CR = Reg<base + 0x00>;
using CSR = Reg<base + 0x04>;
namespace cr {
// DBP gates writes to the backup domain, which holds BDCR, the RTC and the BKP data registers.
inline constexpr u32 DBP = bit(8);
}
}  // namespace pwr

// ================================================================ Cortex-M3 core (ARMv7-M B3)
namespace nvic {
inline constexpr std::uintptr_t ISER = 0xE000E100, ICER = 0xE000E180, ISPR = 0xE000E200, ICPR = 0xE000E280,
                                IABR = 0xE000E300, IPR = 0xE000E400;
// Each word covers 32 interrupts, word n for IRQs 32n..32n+31, so USART1 (37) is word 1, bit 5.
inline RegAt<u32> iser(unsigned n) { return RegAt<u32>{ISER + 4 * n}; }
inline RegAt<u32> icer(unsigned n) { return RegAt<u32>{ICER + 4 * n}; }
inline RegAt<u32> ispr(unsigned n) { return RegAt<u32>{ISPR + 4 * n}; }
inline RegAt<u32> icpr(unsigned n) { return RegAt<u32>{ICPR + 4 * n}; }
// One byte per interrupt at IPR + irq, so SPI1 (35) is at 0xE000E423.
inline RegAt<std::uint8_t> ipr(unsigned irq) { return RegAt<std::uint8_t>{IPR + irq}; }
// A priority p is stored as p << (8 - 4), so priority 5 becomes 0x50.
inline constexpr unsigned PRIO_BITS = 4;  // implemented priority bits, the top of each byte
}  // namespace nvic

namespace scb {
inline constexpr std::uintptr_t base = 0xE000ED00;
using CPUID = Reg<base + 0x00>;
using ICSR = Reg<base + 0x04>;
using VTOR = Reg<base + 0x08>;
using AIRCR = Reg<base + 0x0C>;
using SCR = Reg<base + 0x10>;
using CCR = Reg<base + 0x14>;
using SHCSR = Reg<base + 0x24>;
using CFSR = Reg<base + 0x28>;
using HFSR = Reg<base + 0x2C>;
// system handler priority bytes: exception number n (4..15) at 0xE000ED18 + n - 4
inline RegAt<std::uint8_t> shpr(unsigned exception) { return RegAt<std::uint8_t>{base + 0x18 + exception - 4}; }
namespace aircr {
// Every AIRCR write carries VECTKEY in its upper halfword: mask the read value with VECTKEY_MASK
// and OR in VECTKEY, e.g. modify(VECTKEY_MASK | PRIGROUP_MASK, VECTKEY | group).
inline constexpr u32 VECTKEY = 0x05FAu << 16, VECTKEY_MASK = 0xFFFFu << 16;
// PRIGROUP takes bits 8..10; the NVIC_PriorityGroup_* constants come already shifted, e.g. 0x700 =
// 7 << 8.
inline constexpr u32 PRIGROUP_SHIFT = 8, PRIGROUP_MASK = 0x7u << 8;
inline constexpr u32 SYSRESETREQ = bit(2);
}  // namespace aircr
}  // namespace scb

namespace systick {
inline constexpr std::uintptr_t base = 0xE000E010;
using CTRL = Reg<base + 0x00>;
using LOAD = Reg<base + 0x04>;
using VAL = Reg<base + 0x08>;
using CALIB = Reg<base + 0x0C>;
namespace ctrl {
inline constexpr u32 ENABLE = bit(0), TICKINT = bit(1), CLKSOURCE = bit(2), COUNTFLAG = bit(16);
}
// LOAD holds 24 bits, so the largest reload is 0x00FFFFFF; SysTick_Config refuses tick counts
// above it.
inline constexpr u32 RELOAD_MASK = 0x00FFFFFF;
// SysTick's exception number, for scb::shpr: shpr(15) is 0xE000ED18 + 11 = 0xE000ED23.
inline constexpr unsigned EXCEPTION = 15;
}  // namespace systick

namespace dwt {
inline constexpr std::uintptr_t base = 0xE0001000;
using CTRL = Reg<base + 0x00>;
using CYCCNT = Reg<base + 0x04>;
namespace ctrl {
// DWT is reachable only after coredebug::demcr::TRCENA is set, so that bit goes first.
inline constexpr u32 CYCCNTENA = bit(0);
}
}  // namespace dwt

namespace coredebug {
inline constexpr std::uintptr_t base = 0xE000EDF0;
using DHCSR = Reg<base + 0x00>;
using DEMCR = Reg<base + 0x0C>;
namespace demcr {
inline constexpr u32 TRCENA = bit(24);
}
}  // namespace coredebug

// The addresses the reference manual gives, checked once here so a typo cannot move a register.
static_assert(rcc::BDCR::address == 0x40021020);
static_assert(rcc::CSR::address == 0x40021024);
static_assert(flash::ACR::address == 0x40022000);
static_assert(rtc::CNTL::address == 0x4000281C);
// These three check both sides of the split in dr_offset: DR1 at 0x04, DR11 at 0x40 after the gap,
// and DR42 as the last register.
static_assert(bkp::base + bkp::dr_offset(1) == 0x40006C04);
static_assert(bkp::base + bkp::dr_offset(11) == 0x40006C40);
static_assert(bkp::base + bkp::dr_offset(42) == 0x40006CBC);
static_assert(pwr::CR::address == 0x40007000);
// 0x60000000 + 3 * 0x04000000; this also catches an off-by-one in the one-based region numbering.
static_assert(fsmc::region_base(4) == 0x6C000000);
static_assert(scb::VTOR::address == 0xE000ED08);
static_assert(scb::AIRCR::address == 0xE000ED0C);
static_assert(systick::VAL::address == 0xE000E018);
static_assert(dwt::CYCCNT::address == 0xE0001004);
static_assert(coredebug::DEMCR::address == 0xE000EDFC);

}  // namespace stm32
