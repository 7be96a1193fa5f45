// GlyphLoader: copies the GBK glyph image it carries into the SPI flash, where the clock
// images read their double-byte glyphs, reports the outcome on the console, then idles.
// Flash it, wait for "done", then flash the clock.
#include <cstdio>

#include "bsp_spi_flash.h"
#include "bsp_usart.h"
#include "fonts.h"
#include "glyph_loader.h"

extern "C" {
// glyph_image.S
extern const u8 GlyphImage[];
extern const u8 GlyphImageEnd[];
}

int main(void) {
  Debug_USART_Config();
  // cppcheck-suppress comparePointers ; glyph_image.S puts both labels around the one image
  const u32 size = static_cast<u32>(GlyphImageEnd - GlyphImage);
  printf("GlyphLoader: %lu-byte GBK glyph image for the SPI flash at 0x%06lX\n", static_cast<unsigned long>(size),
         static_cast<unsigned long>(GBKCODE_START_ADDRESS));

  SPI_FLASH_Init();
  GlyphLoader_Load(GlyphImage, size, GBKCODE_START_ADDRESS);

  // The outcome stays on the console; nothing more to do until the clock is flashed.
  for (;;) {
    __asm volatile("");
  }
}
