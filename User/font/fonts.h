// Font descriptors, text-row macros and the GBK glyph lookup.
//
// ASCII glyphs live in program memory (ascii_tables.cpp); the 16 x 16 glyphs of the
// double-byte characters are fetched from the external SPI flash on every use.
#pragma once

#include <cstdint>

typedef struct _tFont {
  const uint8_t* table;  // 95 glyphs, codes 0x20..0x7E, rows top first, bit 7 leftmost
  uint16_t Width;        // pixels, a multiple of 8
  uint16_t Height;       // pixels
} sFONT;

extern "C" {

extern const uint8_t ASCII8x16_Table[1520];
extern const uint8_t ASCII16x24_Table[4560];
extern const uint8_t ASCII24x32_Table[9120];

extern sFONT Font8x16;
extern sFONT Font16x24;
extern sFONT Font24x32;

// Owned by the LCD module; repeated here so LINE() works for anyone including only this header.
sFONT* LCD_GetFont(void);

int GetGBKCode_from_EXFlash(uint8_t* pBuffer, uint16_t c);

}  // extern "C"

// Double-byte character cell.
#define WIDTH_CH_CHAR 16
#define HEIGHT_CH_CHAR 16

// Pixel row where text line x begins, in rows of the current ASCII font ...
#define LINE(x) ((x) * (((sFONT*)LCD_GetFont())->Height))
// ... and in rows of double-byte characters.
#define LINEY(x) ((x) * (WIDTH_CH_CHAR))

// The external flash is the only glyph source for double-byte characters.
#define GBKCODE_FLASH 1

#if GBKCODE_FLASH
// First byte of 4-KiB sector 387: a 94 x 94 grid of 32-byte records in GB2312 row/cell order.
#define GBKCODE_START_ADDRESS (387 * 4096)
#define GetGBKCode(ucBuffer, usChar) GetGBKCode_from_EXFlash(ucBuffer, usChar)
#endif
