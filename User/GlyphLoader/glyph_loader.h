// Puts an image into the SPI NOR flash: identify the chip, erase and program the 4 KiB
// sectors the image covers (keeping whatever else those sectors hold), read it all back.
#pragma once

#include <cstdint>

#include "stm32f10x.h"

extern "C" {

// Programs ulSize bytes of pImage at flash address ulFlashAddr and reports progress and
// the outcome on the console. SPI_FLASH_Init must have run. Returns SUCCESS once every
// byte reads back as written; ERROR when the chip is not the expected one (nothing is
// then written), an erase or program never finished, or a byte reads back wrong.
uint8_t GlyphLoader_Load(const u8* pImage, u32 ulSize, u32 ulFlashAddr);

}  // extern "C"
