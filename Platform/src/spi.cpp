// Serial peripheral interface in SPI (not I2S) mode, polled.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

// CR1 bits SPI_Init leaves alone: the enable and the CRC controls.
constexpr u16 kCr1Kept = spi::cr1::SPE | spi::cr1::CRCNEXT | spi::cr1::CRCEN;

std::uintptr_t instance(SPI_TypeDef* SPIx) { return reinterpret_cast<std::uintptr_t>(SPIx); }

}  // namespace

extern "C" {

// The init fields are ORed straight into CR1, so each must already sit at its bit position. Only
// SPE and the CRC bits keep their old values, so a running port stays enabled. I2SMOD is then
// cleared so the port works in SPI mode.
void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* init) {
  const auto base = instance(SPIx);
  const auto cr1 = spi::reg(base, spi::CR1);
  const u16 settings = init->SPI_Direction | init->SPI_Mode | init->SPI_DataSize | init->SPI_CPOL | init->SPI_CPHA |
                       init->SPI_NSS | init->SPI_BaudRatePrescaler | init->SPI_FirstBit;
  cr1.write(static_cast<u16>((cr1.read() & kCr1Kept) | settings));
  spi::reg(base, spi::I2SCFGR).clear(spi::i2scfgr::I2SMOD);
  spi::reg(base, spi::CRCPR).write(init->SPI_CRCPolynomial);
}

void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState) {
  const auto cr1 = spi::reg(instance(SPIx), spi::CR1);
  if (NewState != DISABLE)
    cr1.set(spi::cr1::SPE);
  else
    cr1.clear(spi::cr1::SPE);
}

// Returns SET when any of the bits in SPI_I2S_FLAG is set in SR.
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t SPI_I2S_FLAG) {
  return spi::reg(instance(SPIx), spi::SR).any(SPI_I2S_FLAG) ? SET : RESET;
}

// Both directions use the same DR address: this write queues a frame to send, and
// SPI_I2S_ReceiveData reads the received frame.
void SPI_I2S_SendData(SPI_TypeDef* SPIx, uint16_t Data) { spi::reg(instance(SPIx), spi::DR).write(Data); }

uint16_t SPI_I2S_ReceiveData(SPI_TypeDef* SPIx) { return spi::reg(instance(SPIx), spi::DR).read(); }

}  // extern "C"
