// SPI NOR flash (W25Q-family) on SPI1: set-up, byte exchange and reads; and the write
// path (identification, sector erase, page program) that only the glyph loader links.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stm32f10x.h"

// JEDEC identifier of the fitted chip (manufacturer 0xEF, device 0x4017).
#define sFLASH_ID 0xEF4017

#define SPI_FLASH_PageSize 256
#define SPI_FLASH_PerWritePageSize 256

// Instruction set of the chip.
#define W25X_WriteEnable 0x06
#define W25X_WriteDisable 0x04
#define W25X_ReadStatusReg 0x05
#define W25X_WriteStatusReg 0x01
#define W25X_ReadData 0x03
#define W25X_FastReadData 0x0B
#define W25X_FastReadDual 0x3B
#define W25X_PageProgram 0x02
#define W25X_BlockErase 0xD8
#define W25X_SectorErase 0x20
#define W25X_ChipErase 0xC7
#define W25X_PowerDown 0xB9
#define W25X_ReleasePowerDown 0xAB
#define W25X_DeviceID 0xAB
#define W25X_ManufactDeviceID 0x90
#define W25X_JedecDeviceID 0x9F

#define WIP_Flag 0x01  // busy bit of the status register
#define Dummy_Byte 0xFF

// ---------------------------------------------------------------- wiring
#define FLASH_SPIx SPI1
#define FLASH_SPI_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_CLK RCC_APB2Periph_SPI1

// chip select: a plain output, driven by software
#define FLASH_SPI_CS_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_CS_CLK RCC_APB2Periph_GPIOA
#define FLASH_SPI_CS_PORT GPIOA
#define FLASH_SPI_CS_PIN GPIO_Pin_4

#define FLASH_SPI_SCK_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_SCK_CLK RCC_APB2Periph_GPIOA
#define FLASH_SPI_SCK_PORT GPIOA
#define FLASH_SPI_SCK_PIN GPIO_Pin_5

#define FLASH_SPI_MISO_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_MISO_CLK RCC_APB2Periph_GPIOA
#define FLASH_SPI_MISO_PORT GPIOA
#define FLASH_SPI_MISO_PIN GPIO_Pin_6

#define FLASH_SPI_MOSI_APBxClock_FUN RCC_APB2PeriphClockCmd
#define FLASH_SPI_MOSI_CLK RCC_APB2Periph_GPIOA
#define FLASH_SPI_MOSI_PORT GPIOA
#define FLASH_SPI_MOSI_PIN GPIO_Pin_7

#define SPI_FLASH_CS_LOW() GPIO_ResetBits(FLASH_SPI_CS_PORT, FLASH_SPI_CS_PIN)
#define SPI_FLASH_CS_HIGH() GPIO_SetBits(FLASH_SPI_CS_PORT, FLASH_SPI_CS_PIN)

// ---------------------------------------------------------------- waits
// Poll budget of one flag wait; a count of polls, not a time.
#define SPIT_FLAG_TIMEOUT ((uint32_t)0x1000)
#define SPIT_LONG_TIMEOUT ((uint32_t)(10 * SPIT_FLAG_TIMEOUT))
// Status polls while the chip is busy before the wait gives up. A poll is one byte
// exchange, at least ~0.45 us at 18 MHz, so this outlasts the slowest sector erase the
// W25Q64 data sheet allows (400 ms) with room to spare; page programs take 3 ms at most.
#define SPIT_WIP_TIMEOUT ((uint32_t)0x200000)

// Sector size of the 0x20 erase.
#define SPI_FLASH_SectorSize 4096

// ---------------------------------------------------------------- console messages
#define FLASH_DEBUG_ON 1

#define FLASH_INFO(fmt, ...) printf("<<-FLASH-INFO->> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define FLASH_ERROR(fmt, ...) printf("<<-FLASH-ERROR->> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)
#define FLASH_DEBUG(fmt, ...)                                                                           \
  do {                                                                                                  \
    if (FLASH_DEBUG_ON) printf("<<-FLASH-DEBUG->> [%d]" fmt "\n", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

extern "C" {

void SPI_FLASH_Init(void);
u8 SPI_FLASH_SendByte(u8 byte);
void SPI_FLASH_BufferRead(u8* pBuffer, u32 ReadAddr, u16 NumByteToRead);

// ---- write path. Each erase or program waits until the chip has finished it and
// returns SUCCESS, or ERROR when the chip stayed busy past the poll budget (reported on
// the console) or the request was refused (reported too; nothing then goes on the wire).

// JEDEC identifier: manufacturer byte, then the two device bytes (0xEF4017 for a W25Q64).
u32 SPI_FLASH_ReadID(void);
// Sets the write-enable latch; the chip clears it again after every erase or program.
void SPI_FLASH_WriteEnable(void);
// Polls the status register until the busy bit (WIP_Flag) clears.
uint8_t SPI_FLASH_WaitForWriteEnd(void);
// Erases (to 0xFF) the 4 KiB sector that holds SectorAddr.
uint8_t SPI_FLASH_SectorErase(u32 SectorAddr);
// Programs up to 256 bytes that lie within one 256-byte page (none: nothing is sent); a
// run that would cross the page end is refused, as the chip would wrap it onto the start
// of the page.
uint8_t SPI_FLASH_PageWrite(const u8* pBuffer, u32 WriteAddr, u16 NumByteToWrite);
// Programs a run of any length, one page program per page it touches.
uint8_t SPI_FLASH_BufferWrite(const u8* pBuffer, u32 WriteAddr, u16 NumByteToWrite);

}  // extern "C"
