// The platform layer the drivers are written against: the operations, records and
// constants of the usual STM32F10x peripheral-library interface, implemented in
// Platform/src from the reference manual. Everything here has C linkage so the images
// and the relocatable objects carry the names unmangled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registers.hpp"

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;

// ENABLE is !DISABLE, that is 1; FSMC_NORSRAMCmd tests NewState != DISABLE, so any nonzero value
// enables there.
typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;
typedef enum { RESET = 0, SET = !RESET } FlagStatus, ITStatus;
typedef enum { ERROR = 0, SUCCESS = !ERROR } ErrorStatus;

// ------------------------------------------------------------------ interrupt numbers
typedef enum IRQn {
  // Negative numbers are core exceptions with exception number IRQn + 16, so SysTick_IRQn (-1) is
  // exception 15 (stm32::systick::EXCEPTION) and HardFault_IRQn (-13) is 3.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // From 0 upward the values index the NVIC directly: enable word iser(IRQn / 32), bit IRQn % 32,
  // and priority byte ipr(IRQn).
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  // SPI1 (35) and USART1 (37) both fall in the second enable word, at bits 3 and 5.
  SPI1_IRQn = 35,
  USART1_IRQn = 37,
  RTCAlarm_IRQn = 41,
  FSMC_IRQn = 48,
} IRQn_Type;

// Same as stm32::nvic::PRIO_BITS: priorities use the top four bits of each priority byte.
#define __NVIC_PRIO_BITS 4
// The same addresses as stm32::memmap::flash and memmap::sram.
#define FLASH_BASE ((uint32_t)0x08000000)
#define SRAM_BASE ((uint32_t)0x20000000)

// ------------------------------------------------------------------ peripheral handles
// Opaque: the platform layer turns a handle back into its base address; nothing else
// dereferences it.
typedef struct GPIO_TypeDef GPIO_TypeDef;
typedef struct SPI_TypeDef SPI_TypeDef;
typedef struct USART_TypeDef USART_TypeDef;

// Each handle is a port's base address cast to the opaque type, so converting GPIOA back gives
// 0x40010800.
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOE_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOF_BASE))
#define GPIOG (reinterpret_cast<GPIO_TypeDef*>(stm32::gpio::GPIOG_BASE))
#define SPI1 (reinterpret_cast<SPI_TypeDef*>(stm32::spi::SPI1_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(stm32::usart::USART1_BASE))

extern "C" {

// ------------------------------------------------------------------ system (clock tree, start-up)
extern uint32_t SystemCoreClock;
void SystemInit(void);
// Sets SystemCoreClock from the clock tree as the RCC registers configure it now.
void SystemCoreClockUpdate(void);

// ------------------------------------------------------------------ RCC
#define RCC_AHBPeriph_FSMC ((uint32_t)0x00000100)

// These equal the APB2ENR bits of stm32::rcc::apb2enr (AFIO bit 0, GPIOA bit 2 ... USART1 bit 14),
// just as RCC_AHBPeriph_FSMC (0x100) equals ahbenr::FSMCEN.
#define RCC_APB2Periph_AFIO ((uint32_t)0x00000001)
#define RCC_APB2Periph_GPIOA ((uint32_t)0x00000004)
#define RCC_APB2Periph_GPIOB ((uint32_t)0x00000008)
#define RCC_APB2Periph_GPIOC ((uint32_t)0x00000010)
#define RCC_APB2Periph_GPIOD ((uint32_t)0x00000020)
#define RCC_APB2Periph_GPIOE ((uint32_t)0x00000040)
#define RCC_APB2Periph_GPIOF ((uint32_t)0x00000080)
#define RCC_APB2Periph_GPIOG ((uint32_t)0x00000100)
#define RCC_APB2Periph_SPI1 ((uint32_t)0x00001000)
#define RCC_APB2Periph_USART1 ((uint32_t)0x00004000)

// Bits 27 and 28 of APB1ENR, equal to rcc::apb1enr::BKPEN and PWREN.
#define RCC_APB1Periph_BKP ((uint32_t)0x08000000)
#define RCC_APB1Periph_PWR ((uint32_t)0x10000000)

// These are BDCR bits: RCC_LSE_ON is LSEON (bit 0) and RCC_LSE_Bypass is LSEBYP (bit 2).
#define RCC_LSE_OFF ((uint8_t)0x00)
#define RCC_LSE_ON ((uint8_t)0x01)
#define RCC_LSE_Bypass ((uint8_t)0x04)

// RTCSEL codes in BDCR bits 8..9, equal to stm32::rcc::bdcr::RTCSEL_*; RCC_GetRTCCLKSource reports
// one of them.
#define RCC_RTCCLKSource_None ((uint32_t)0x00000000)
#define RCC_RTCCLKSource_LSE ((uint32_t)0x00000100)
#define RCC_RTCCLKSource_LSI ((uint32_t)0x00000200)
#define RCC_RTCCLKSource_HSE_Div128 ((uint32_t)0x00000300)

// flag = register (1: CR, 2: BDCR, 3: CSR) << 5 | bit number
#define RCC_FLAG_HSIRDY ((uint8_t)0x21)
// Traced through the encoding: 0x31 = 1 << 5 | 17 is CR bit 17, PLLRDY 0x39 = 1 << 5 | 25, LSERDY
// 0x41 = 2 << 5 | 1 is BDCR bit 1, and LSIRDY 0x61 = 3 << 5 | 1 is CSR bit 1.
#define RCC_FLAG_HSERDY ((uint8_t)0x31)
#define RCC_FLAG_PLLRDY ((uint8_t)0x39)
// 2 << 5 | 0, bit 0 of BDCR; it reflects the switch-on request, whereas LSERDY (bit 1) reports the
// running oscillator.
#define RCC_FLAG_LSEON ((uint8_t)0x40)  // the crystal is switched on (BDCR.LSEON)
#define RCC_FLAG_LSERDY ((uint8_t)0x41)
#define RCC_FLAG_LSIRDY ((uint8_t)0x61)

// Each bus's constants are bit positions in that bus's own enable register, so they only mean
// something to the matching function: RCC_APB2Periph_GPIOG and RCC_AHBPeriph_FSMC are both 0x100.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_LSEConfig(uint8_t RCC_LSE);
void RCC_LSICmd(FunctionalState NewState);
// BDCR belongs to the backup domain, so the RTC clock settings depend on pwr::cr::DBP being set
// first.
void RCC_RTCCLKConfig(uint32_t RCC_RTCCLKSource);
void RCC_RTCCLKCmd(FunctionalState NewState);
// BKP_DeInit calls this with ENABLE and then DISABLE; the pulse resets the RTC setup and the
// backup data registers together.
void RCC_BackupResetCmd(FunctionalState NewState);
FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG);
// The RTC clock source selected in the backup domain (RCC_RTCCLKSource_*).
uint32_t RCC_GetRTCCLKSource(void);
// The bus clocks as the RCC registers configure them now (used for baud rates).
typedef struct {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
} RCC_ClocksTypeDef;
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);

// ------------------------------------------------------------------ GPIO
#define GPIO_Pin_0 ((uint16_t)0x0001)
#define GPIO_Pin_1 ((uint16_t)0x0002)
#define GPIO_Pin_2 ((uint16_t)0x0004)
#define GPIO_Pin_3 ((uint16_t)0x0008)
#define GPIO_Pin_4 ((uint16_t)0x0010)
#define GPIO_Pin_5 ((uint16_t)0x0020)
#define GPIO_Pin_6 ((uint16_t)0x0040)
#define GPIO_Pin_7 ((uint16_t)0x0080)
#define GPIO_Pin_8 ((uint16_t)0x0100)
#define GPIO_Pin_9 ((uint16_t)0x0200)
#define GPIO_Pin_10 ((uint16_t)0x0400)
#define GPIO_Pin_11 ((uint16_t)0x0800)
#define GPIO_Pin_12 ((uint16_t)0x1000)
#define GPIO_Pin_13 ((uint16_t)0x2000)
#define GPIO_Pin_14 ((uint16_t)0x4000)
#define GPIO_Pin_15 ((uint16_t)0x8000)
#define GPIO_Pin_All ((uint16_t)0xFFFF)

// The speeds equal the MODE output codes 1..3 of stm32::gpio::cnf_mode, which is why they can fill
// the MODE bits of an output.
typedef enum { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz, GPIO_Speed_50MHz } GPIOSpeed_TypeDef;

// Low nibble: CNF[1:0] MODE[1:0] of the pin's configuration field, MODE filled in from the
// speed for outputs. Bits 5/6 select the pull-down/pull-up level written to ODR.
typedef enum {
  // GPIO_Mode_IPU 0x48 is CNF_IN_PULL (0x8) plus bit 6 for pull-up, and GPIO_Mode_IPD 0x28 is the
  // same with bit 5. Bit 4 (0x10) is set in all four output modes and in no input mode.
  // GPIO_Mode_AF_PP with GPIO_Speed_50MHz gives the field 0x8 | 0x3 = 0xB.
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  GPIO_Mode_IPD = 0x28,
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  GPIO_Mode_AF_PP = 0x18
} GPIOMode_TypeDef;

typedef enum { Bit_RESET = 0, Bit_SET } BitAction;

typedef struct {
  uint16_t GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

// ------------------------------------------------------------------ NVIC and SysTick
#define NVIC_PriorityGroup_0 ((uint32_t)0x700)  // 0 bits pre-emption, 4 bits sub-priority
// Each value is the PRIGROUP code already shifted to bits 8..10. Group n gives n of the four
// priority bits to pre-emption and 4 - n to sub-priority, so NVIC_PriorityGroup_2 (0x500) splits
// them two and two.
#define NVIC_PriorityGroup_1 ((uint32_t)0x600)  // 1 bit pre-emption, 3 bits sub-priority
#define NVIC_PriorityGroup_2 ((uint32_t)0x500)
#define NVIC_PriorityGroup_3 ((uint32_t)0x400)
#define NVIC_PriorityGroup_4 ((uint32_t)0x300)  // 4 bits pre-emption, 0 bits sub-priority

typedef struct {
  // The field is unsigned, so it takes IRQn values of 0 and above; the negative core exception
  // numbers cannot be named here.
  uint8_t NVIC_IRQChannel;
  // The valid range follows the priority group: with NVIC_PriorityGroup_2, both this field and the
  // sub-priority take 0..3.
  uint8_t NVIC_IRQChannelPreemptionPriority;
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
} NVIC_InitTypeDef;

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority);  // priority in the implemented bits
void NVIC_DisableIRQ(IRQn_Type IRQn);
void NVIC_EnableIRQ(IRQn_Type IRQn);

// The same values as stm32::systick::RELOAD_MASK and systick::ctrl::ENABLE, TICKINT and CLKSOURCE.
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFul)
#define SysTick_CTRL_ENABLE_Msk (1ul << 0)
#define SysTick_CTRL_TICKINT_Msk (1ul << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1ul << 2)
// Equal to stm32::coredebug::demcr::TRCENA (bit 24).
#define CoreDebug_DEMCR_TRCENA_Msk (1ul << 24)
// 0 on success; 1 (and SysTick untouched) when ticks is 0 or above SysTick_LOAD_RELOAD_Msk.
uint32_t SysTick_Config(uint32_t ticks);

// ------------------------------------------------------------------ RTC, BKP, PWR
#define RTC_IT_OW ((uint16_t)0x0004)
// RTC_IT_* are the CRH enable bits and RTC_FLAG_* the CRL flag bits of stm32::rtc; the codes
// overlap, so RTC_IT_SEC and RTC_FLAG_SEC are both 0x0001.
#define RTC_IT_ALR ((uint16_t)0x0002)
#define RTC_IT_SEC ((uint16_t)0x0001)
#define RTC_FLAG_RTOFF ((uint16_t)0x0020)
#define RTC_FLAG_RSF ((uint16_t)0x0008)
#define RTC_FLAG_OW ((uint16_t)0x0004)
#define RTC_FLAG_ALR ((uint16_t)0x0002)
#define RTC_FLAG_SEC ((uint16_t)0x0001)

void RTC_ITConfig(uint16_t RTC_IT, FunctionalState NewState);
// Configuration mode is crl::CNF, and RTC_FLAG_RTOFF reports whether the last write to the RTC has
// finished.
void RTC_EnterConfigMode(void);
void RTC_ExitConfigMode(void);
// The 32-bit counter lives in the 16-bit CNTH and CNTL registers, so 0x00012345 is CNTH 0x0001 and
// CNTL 0x2345.
uint32_t RTC_GetCounter(void);
void RTC_SetCounter(uint32_t CounterValue);
void RTC_SetPrescaler(uint32_t PrescalerValue);
void RTC_WaitForLastTask(void);
void RTC_WaitForSynchro(void);
FlagStatus RTC_GetFlagStatus(uint16_t RTC_FLAG);
ITStatus RTC_GetITStatus(uint16_t RTC_IT);
void RTC_ClearITPendingBit(uint16_t RTC_IT);

// backup data registers, by their offset in the BKP block
#define BKP_DR1 ((uint16_t)0x0004)
// These are byte offsets for stm32::bkp::dr_at, not register numbers: BKP_DR3 0x0C = dr_offset(3).
// The jump from BKP_DR10 (0x28) to BKP_DR11 (0x40) skips past RTCCR, CR and CSR at 0x2C..0x34.
#define BKP_DR2 ((uint16_t)0x0008)
#define BKP_DR3 ((uint16_t)0x000C)
#define BKP_DR10 ((uint16_t)0x0028)
#define BKP_DR11 ((uint16_t)0x0040)
#define BKP_DR42 ((uint16_t)0x00BC)

// Pulses the backup-domain reset through the RCC, which clears the RTC setup as well as every data
// register.
void BKP_DeInit(void);
// Each data register holds 16 bits; writes land only while pwr::cr::DBP allows backup-domain
// access.
void BKP_WriteBackupRegister(uint16_t BKP_DR, uint16_t Data);
uint16_t BKP_ReadBackupRegister(uint16_t BKP_DR);

void PWR_BackupAccessCmd(FunctionalState NewState);

// ------------------------------------------------------------------ FSMC (bank 1 NOR/SRAM)
#define FSMC_Bank1_NORSRAM1 ((uint32_t)0x00000000)
// Bank codes are 2 * (x - 1), and fsmc.cpp turns one back into a region with bank / 2 + 1, so
// FSMC_Bank1_NORSRAM3 (0x4) is region 3, with BCR at 0xA0000010 and BTR at 0xA0000014.
#define FSMC_Bank1_NORSRAM2 ((uint32_t)0x00000002)
#define FSMC_Bank1_NORSRAM3 ((uint32_t)0x00000004)
#define FSMC_Bank1_NORSRAM4 ((uint32_t)0x00000006)

// Each option is the BCR bit it selects, or 0 for the cleared state, and FSMC_NORSRAMInit ORs them
// into one BCR value: FSMC_MemoryType_NOR 0x8 is MTYP_NOR, FSMC_WriteOperation_Enable 0x1000 is
// WREN and FSMC_ExtendedMode_Enable 0x4000 is EXTMOD.
#define FSMC_DataAddressMux_Disable ((uint32_t)0x00000000)
#define FSMC_DataAddressMux_Enable ((uint32_t)0x00000002)
#define FSMC_MemoryType_SRAM ((uint32_t)0x00000000)
#define FSMC_MemoryType_PSRAM ((uint32_t)0x00000004)
#define FSMC_MemoryType_NOR ((uint32_t)0x00000008)
#define FSMC_MemoryDataWidth_8b ((uint32_t)0x00000000)
#define FSMC_MemoryDataWidth_16b ((uint32_t)0x00000010)
#define FSMC_BurstAccessMode_Disable ((uint32_t)0x00000000)
#define FSMC_BurstAccessMode_Enable ((uint32_t)0x00000100)
#define FSMC_AsynchronousWait_Disable ((uint32_t)0x00000000)
#define FSMC_AsynchronousWait_Enable ((uint32_t)0x00008000)
#define FSMC_WaitSignalPolarity_Low ((uint32_t)0x00000000)
#define FSMC_WaitSignalPolarity_High ((uint32_t)0x00000200)
#define FSMC_WrapMode_Disable ((uint32_t)0x00000000)
#define FSMC_WrapMode_Enable ((uint32_t)0x00000400)
#define FSMC_WaitSignalActive_BeforeWaitState ((uint32_t)0x00000000)
#define FSMC_WaitSignalActive_DuringWaitState ((uint32_t)0x00000800)
#define FSMC_WriteOperation_Disable ((uint32_t)0x00000000)
#define FSMC_WriteOperation_Enable ((uint32_t)0x00001000)
#define FSMC_WaitSignal_Disable ((uint32_t)0x00000000)
#define FSMC_WaitSignal_Enable ((uint32_t)0x00002000)
#define FSMC_ExtendedMode_Disable ((uint32_t)0x00000000)
#define FSMC_ExtendedMode_Enable ((uint32_t)0x00004000)
#define FSMC_WriteBurst_Disable ((uint32_t)0x00000000)
#define FSMC_WriteBurst_Enable ((uint32_t)0x00080000)
// These come already shifted into ACCMOD at bits 28..29, unlike the numeric timing fields, which
// FSMC_NORSRAMInit shifts itself.
#define FSMC_AccessMode_A ((uint32_t)0x00000000)
#define FSMC_AccessMode_B ((uint32_t)0x10000000)
#define FSMC_AccessMode_C ((uint32_t)0x20000000)
#define FSMC_AccessMode_D ((uint32_t)0x30000000)

typedef struct {
  // The counts are shifted into BTR and BWTR without masking, so each must fit its field: four
  // bits for address setup and hold and eight for data setup. A data setup of 0x100 would reach
  // the bus turnaround bits at 16.
  uint32_t FSMC_AddressSetupTime;
  uint32_t FSMC_AddressHoldTime;
  uint32_t FSMC_DataSetupTime;
  // Used only in BTR; the BWTR value is built without it.
  uint32_t FSMC_BusTurnAroundDuration;
  uint32_t FSMC_CLKDivision;
  uint32_t FSMC_DataLatency;
  uint32_t FSMC_AccessMode;
} FSMC_NORSRAMTimingInitTypeDef;

typedef struct {
  uint32_t FSMC_Bank;
  uint32_t FSMC_DataAddressMux;
  uint32_t FSMC_MemoryType;
  uint32_t FSMC_MemoryDataWidth;
  uint32_t FSMC_BurstAccessMode;
  uint32_t FSMC_AsynchronousWait;
  uint32_t FSMC_WaitSignalPolarity;
  uint32_t FSMC_WrapMode;
  uint32_t FSMC_WaitSignalActive;
  uint32_t FSMC_WriteOperation;
  uint32_t FSMC_WaitSignal;
  uint32_t FSMC_ExtendedMode;
  uint32_t FSMC_WriteBurst;
  // Dereferenced on every FSMC_NORSRAMInit call, so it must point at a timing record.
  FSMC_NORSRAMTimingInitTypeDef* FSMC_ReadWriteTimingStruct;
  // Read only when FSMC_ExtendedMode is FSMC_ExtendedMode_Enable; otherwise BWTR gets
  // kWriteTimingUnused and this pointer is not touched.
  FSMC_NORSRAMTimingInitTypeDef* FSMC_WriteTimingStruct;
} FSMC_NORSRAMInitTypeDef;

// Overwrites BCR, BTR and BWTR of the region and adds FACCEN for FSMC_MemoryType_NOR. No option
// sets MBKEN, so the region stays disabled until FSMC_NORSRAMCmd(bank, ENABLE) runs afterwards.
void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* FSMC_NORSRAMInitStruct);
// Sets or clears only MBKEN through a read-modify-write of BCR, so the rest of FSMC_NORSRAMInit's
// configuration stays in place.
void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState);

// ------------------------------------------------------------------ SPI
#define SPI_Direction_2Lines_FullDuplex ((uint16_t)0x0000)
// These are CR1 bits: SPI_Mode_Master 0x0104 is MSTR | SSI, SPI_NSS_Soft is SSM, SPI_DataSize_16b
// is DFF, and SPI_CPOL_High and SPI_CPHA_2Edge are CPOL and CPHA; the zero options leave their bit
// clear.
#define SPI_Mode_Master ((uint16_t)0x0104)
#define SPI_Mode_Slave ((uint16_t)0x0000)
#define SPI_DataSize_8b ((uint16_t)0x0000)
#define SPI_DataSize_16b ((uint16_t)0x0800)
#define SPI_CPOL_Low ((uint16_t)0x0000)
#define SPI_CPOL_High ((uint16_t)0x0002)
#define SPI_CPHA_1Edge ((uint16_t)0x0000)
#define SPI_CPHA_2Edge ((uint16_t)0x0001)
#define SPI_NSS_Soft ((uint16_t)0x0200)
#define SPI_NSS_Hard ((uint16_t)0x0000)
// The BR field at bits 3..5 holds code k, which divides by 2^(k+1), so SPI_BaudRatePrescaler_8
// (0x10 = 2 << 3) divides by 8.
#define SPI_BaudRatePrescaler_2 ((uint16_t)0x0000)
#define SPI_BaudRatePrescaler_4 ((uint16_t)0x0008)
#define SPI_BaudRatePrescaler_8 ((uint16_t)0x0010)
#define SPI_FirstBit_MSB ((uint16_t)0x0000)
#define SPI_FirstBit_LSB ((uint16_t)0x0080)
// Equal to stm32::spi::sr::RXNE, TXE and BSY.
#define SPI_I2S_FLAG_RXNE ((uint16_t)0x0001)
#define SPI_I2S_FLAG_TXE ((uint16_t)0x0002)
#define SPI_I2S_FLAG_BSY ((uint16_t)0x0080)

typedef struct {
  uint16_t SPI_Direction;
  uint16_t SPI_Mode;
  uint16_t SPI_DataSize;
  uint16_t SPI_CPOL;
  uint16_t SPI_CPHA;
  uint16_t SPI_NSS;
  uint16_t SPI_BaudRatePrescaler;
  uint16_t SPI_FirstBit;
  uint16_t SPI_CRCPolynomial;
} SPI_InitTypeDef;

void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* SPI_InitStruct);
void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState);
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t SPI_I2S_FLAG);
void SPI_I2S_SendData(SPI_TypeDef* SPIx, uint16_t Data);
uint16_t SPI_I2S_ReceiveData(SPI_TypeDef* SPIx);

// ------------------------------------------------------------------ USART
#define USART_WordLength_8b ((uint16_t)0x0000)
// USART_StopBits_2 is code 2 in the CR2 STOP field, and the word-length and parity values are CR1
// bits. USART_Mode_Rx and USART_Mode_Tx are RE and TE, combined with | for both directions.
#define USART_WordLength_9b ((uint16_t)0x1000)
#define USART_StopBits_1 ((uint16_t)0x0000)
#define USART_StopBits_2 ((uint16_t)0x2000)
#define USART_Parity_No ((uint16_t)0x0000)
#define USART_Parity_Even ((uint16_t)0x0400)
#define USART_Parity_Odd ((uint16_t)0x0600)
#define USART_Mode_Rx ((uint16_t)0x0004)
#define USART_Mode_Tx ((uint16_t)0x0008)
#define USART_HardwareFlowControl_None ((uint16_t)0x0000)
// Equal to stm32::usart::sr::TXE, TC and RXNE.
#define USART_FLAG_TXE ((uint16_t)0x0080)
#define USART_FLAG_TC ((uint16_t)0x0040)
#define USART_FLAG_RXNE ((uint16_t)0x0020)

typedef struct {
  // This field is wider than the 16-bit ones because rates such as 115200 exceed 65535.
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
} USART_InitTypeDef;

void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG);

}  // extern "C"
