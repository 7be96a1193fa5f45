#include "bsp_spi_flash.h"

namespace {
// Countdown of the flag wait in progress; every wait reloads it before polling.
volatile uint32_t SPITimeout = SPIT_LONG_TIMEOUT;

// Time-out error codes: which flag never came.
constexpr uint8_t kTimeoutTxEmpty = 0;
constexpr uint8_t kTimeoutRxNotEmpty = 1;
constexpr uint8_t kTimeoutStillBusy = 2;  // an erase or program never finished

static_assert(SPI_FLASH_SectorSize % SPI_FLASH_PageSize == 0);
}  // namespace

extern "C" {

// Reports a flag wait that ran out of polls; the exchange then goes on with a zero byte.
[[gnu::noinline]] static uint16_t SPI_TIMEOUT_UserCallback(uint8_t errorCode) {
  // "SPI 等待超时!" -- the Chinese part stays GBK-encoded for the GBK terminal on the console
  FLASH_ERROR("SPI \xB5\xC8\xB4\xFD\xB3\xAC\xCA\xB1!errorCode = %d", errorCode);
  return 0;
}

// Polls one SPI flag until it sets; 0 when the budget ran out before it did.
static bool SPI_FLASH_WaitFlag(uint16_t flag) {
  SPITimeout = SPIT_FLAG_TIMEOUT;
  while (SPI_I2S_GetFlagStatus(FLASH_SPIx, flag) == RESET) {
    if (SPITimeout == 0) return false;
    SPITimeout = SPITimeout - 1;
  }
  return true;
}

// Sends an instruction followed by a 24-bit address, most significant byte first.
// Every addressed instruction of the chip (read, page program, erase) starts this way.
static void SPI_FLASH_SendInstructionAddress(u8 instruction, u32 address) {
  SPI_FLASH_SendByte(instruction);
  SPI_FLASH_SendByte(static_cast<u8>(address >> 16));
  SPI_FLASH_SendByte(static_cast<u8>(address >> 8));
  SPI_FLASH_SendByte(static_cast<u8>(address));
}

void SPI_FLASH_Init(void) {
  FLASH_SPI_APBxClock_FUN(FLASH_SPI_CLK, ENABLE);
  // all four lines sit on port A, so this is one clock
  // NOLINTNEXTLINE(misc-redundant-expression): each line's clock is named, even when they are the same
  RCC_APB2PeriphClockCmd(FLASH_SPI_CS_CLK | FLASH_SPI_SCK_CLK | FLASH_SPI_MISO_CLK | FLASH_SPI_MOSI_CLK, ENABLE);

  // The latch first: PA4 drives high from the moment it becomes an output, so the chip is
  // not selected while SCK and MOSI are being set up.
  SPI_FLASH_CS_HIGH();

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Pin = FLASH_SPI_CS_PIN;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_Init(FLASH_SPI_CS_PORT, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = FLASH_SPI_SCK_PIN;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(FLASH_SPI_SCK_PORT, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = FLASH_SPI_MISO_PIN;
  GPIO_Init(FLASH_SPI_MISO_PORT, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = FLASH_SPI_MOSI_PIN;
  GPIO_Init(FLASH_SPI_MOSI_PORT, &GPIO_InitStructure);

  // Mode 3, 8-bit frames, MSB first, PCLK2 / 4 = 18 MHz.
  SPI_InitTypeDef SPI_InitStructure;
  SPI_InitStructure.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
  SPI_InitStructure.SPI_Mode = SPI_Mode_Master;
  SPI_InitStructure.SPI_DataSize = SPI_DataSize_8b;
  SPI_InitStructure.SPI_CPOL = SPI_CPOL_High;
  SPI_InitStructure.SPI_CPHA = SPI_CPHA_2Edge;
  SPI_InitStructure.SPI_NSS = SPI_NSS_Soft;
  SPI_InitStructure.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_4;
  SPI_InitStructure.SPI_FirstBit = SPI_FirstBit_MSB;
  SPI_InitStructure.SPI_CRCPolynomial = 7;
  SPI_Init(FLASH_SPIx, &SPI_InitStructure);

  SPI_Cmd(FLASH_SPIx, ENABLE);
}

u8 SPI_FLASH_SendByte(u8 byte) {
  if (!SPI_FLASH_WaitFlag(SPI_I2S_FLAG_TXE)) return static_cast<u8>(SPI_TIMEOUT_UserCallback(kTimeoutTxEmpty));
  SPI_I2S_SendData(FLASH_SPIx, byte);

  if (!SPI_FLASH_WaitFlag(SPI_I2S_FLAG_RXNE)) return static_cast<u8>(SPI_TIMEOUT_UserCallback(kTimeoutRxNotEmpty));
  return static_cast<u8>(SPI_I2S_ReceiveData(FLASH_SPIx));
}

void SPI_FLASH_BufferRead(u8* pBuffer, u32 ReadAddr, u16 NumByteToRead) {
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendInstructionAddress(W25X_ReadData, ReadAddr);
  // One selection for the whole run: the chip streams from consecutive addresses.
  while (NumByteToRead--) {
    *pBuffer++ = SPI_FLASH_SendByte(Dummy_Byte);
  }
  SPI_FLASH_CS_HIGH();
}

// ---------------------------------------------------------------- write path

u32 SPI_FLASH_ReadID(void) {
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendByte(W25X_JedecDeviceID);
  const u32 manufacturer = SPI_FLASH_SendByte(Dummy_Byte);
  const u32 memoryType = SPI_FLASH_SendByte(Dummy_Byte);
  const u32 capacity = SPI_FLASH_SendByte(Dummy_Byte);
  SPI_FLASH_CS_HIGH();
  return manufacturer << 16 | memoryType << 8 | capacity;
}

void SPI_FLASH_WriteEnable(void) {
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendByte(W25X_WriteEnable);
  SPI_FLASH_CS_HIGH();
}

uint8_t SPI_FLASH_WaitForWriteEnd(void) {
  // One selection: the chip repeats the status register for as long as it is clocked.
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendByte(W25X_ReadStatusReg);
  uint32_t polls = SPIT_WIP_TIMEOUT;
  bool busy = true;
  while (busy && polls != 0) {
    busy = (SPI_FLASH_SendByte(Dummy_Byte) & WIP_Flag) != 0;
    --polls;
  }
  SPI_FLASH_CS_HIGH();
  if (busy) {
    SPI_TIMEOUT_UserCallback(kTimeoutStillBusy);
    return ERROR;
  }
  return SUCCESS;
}

uint8_t SPI_FLASH_SectorErase(u32 SectorAddr) {
  SPI_FLASH_WriteEnable();
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendInstructionAddress(W25X_SectorErase, SectorAddr);
  SPI_FLASH_CS_HIGH();  // the erase starts on this edge
  return SPI_FLASH_WaitForWriteEnd();
}

uint8_t SPI_FLASH_PageWrite(const u8* pBuffer, u32 WriteAddr, u16 NumByteToWrite) {
  if (NumByteToWrite == 0) return SUCCESS;
  const u32 room = SPI_FLASH_PageSize - WriteAddr % SPI_FLASH_PageSize;
  if (NumByteToWrite > room) {
    FLASH_ERROR("SPI_FLASH_PageWrite: %u bytes at 0x%06lX do not fit one page", static_cast<unsigned>(NumByteToWrite),
                static_cast<unsigned long>(WriteAddr & 0xFFFFFF));
    return ERROR;
  }
  SPI_FLASH_WriteEnable();
  SPI_FLASH_CS_LOW();
  SPI_FLASH_SendInstructionAddress(W25X_PageProgram, WriteAddr);
  while (NumByteToWrite--) {
    SPI_FLASH_SendByte(*pBuffer++);
  }
  SPI_FLASH_CS_HIGH();  // programming starts on this edge
  return SPI_FLASH_WaitForWriteEnd();
}

uint8_t SPI_FLASH_BufferWrite(const u8* pBuffer, u32 WriteAddr, u16 NumByteToWrite) {
  u32 left = NumByteToWrite;
  while (left != 0) {
    // up to the end of the page the next byte lies in
    const u32 room = SPI_FLASH_PageSize - WriteAddr % SPI_FLASH_PageSize;
    const u16 chunk = static_cast<u16>(left < room ? left : room);
    if (SPI_FLASH_PageWrite(pBuffer, WriteAddr, chunk) != SUCCESS) return ERROR;
    pBuffer += chunk;
    WriteAddr += chunk;
    left -= chunk;
  }
  return SUCCESS;
}

}  // extern "C"
