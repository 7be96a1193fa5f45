#include "fonts.h"

#include "bsp_spi_flash.h"

namespace {
constexpr unsigned kAsciiGlyphs = 0x7E - 0x20 + 1;
constexpr unsigned glyph_bytes(unsigned width, unsigned height) { return width * height / 8; }

static_assert(sizeof(ASCII8x16_Table) == kAsciiGlyphs * glyph_bytes(8, 16));
static_assert(sizeof(ASCII16x24_Table) == kAsciiGlyphs * glyph_bytes(16, 24));
static_assert(sizeof(ASCII24x32_Table) == kAsciiGlyphs * glyph_bytes(24, 32));

// Record of one double-byte glyph: 16 x 16 pixels at one bit each.
constexpr int kGlyphRecordBytes = WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8;
constexpr int kGridSide = 94;  // GB2312 rows and cells, 0xA1..0xFE
constexpr int kGridFirst = 0xA1;

static_assert(kGlyphRecordBytes == 32);
static_assert(GBKCODE_START_ADDRESS == 0x183000);
}  // namespace

extern "C" {

sFONT Font8x16 = {ASCII8x16_Table, 8, 16};
sFONT Font16x24 = {ASCII16x24_Table, 16, 24};
sFONT Font24x32 = {ASCII24x32_Table, 24, 32};

int GetGBKCode_from_EXFlash(uint8_t* pBuffer, uint16_t c) {
  // The flash is only needed once a double-byte character is drawn, so set it up then.
  static uint8_t everRead = 0;
  if (everRead == 0) {
    SPI_FLASH_Init();
    everRead = 1;
  }

  const int High8bit = c >> 8;
  const int Low8bit = c & 0xFF;
  // Signed on purpose: codes outside the grid give negative differences and land on
  // earlier records (or below the base) instead of being refused.
  const int pos = ((High8bit - kGridFirst) * kGridSide + Low8bit - kGridFirst) * kGlyphRecordBytes;

  SPI_FLASH_BufferRead(pBuffer, static_cast<u32>(GBKCODE_START_ADDRESS + pos), kGlyphRecordBytes);
  return 0;
}

}  // extern "C"
