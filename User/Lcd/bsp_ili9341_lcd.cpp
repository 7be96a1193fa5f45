#include "bsp_ili9341_lcd.h"

#include "core_delay.h"

#include <array>
#include <initializer_list>
#include <span>

extern "C" {

uint16_t LCD_X_LENGTH = ILI9341_LESS_PIXEL;
uint16_t LCD_Y_LENGTH = ILI9341_MORE_PIXEL;
uint8_t LCD_SCAN_MODE = 6;
uint16_t lcdid = LCDID_UNKNOWN;

// Private operations stay out of line so the image keeps their names for debugging.
[[gnu::noinline]] static void ILI9341_Delay(uint32_t nCount);
[[gnu::noinline]] static void ILI9341_FillColor(uint32_t ulAmout_Point, uint16_t usColor);

}  // extern "C"

namespace {

sFONT* LCD_Currentfonts = &Font8x16;
uint16_t CurrentTextColor = WHITE;
uint16_t CurrentBackColor = BLACK;

// The module's own bus path: inlined here, since the out-of-line definitions of the public
// primitives below replace the header's inline ones in this file.
inline void bus_cmd(uint16_t usCmd) { mmio::store<uint16_t>(FSMC_Addr_ILI9341_CMD, usCmd); }
inline void bus_data(uint16_t usData) { mmio::store<uint16_t>(FSMC_Addr_ILI9341_DATA, usData); }
inline uint16_t bus_read() { return mmio::load<uint16_t>(FSMC_Addr_ILI9341_DATA); }

constexpr uint8_t kCmdReadDisplayId = 0x04;  // ST7789V answers dummy, 0x85, 0x85, 0x52
constexpr uint8_t kCmdReadId4 = 0xD3;        // ILI9341 answers dummy, 0x00, 0x93, 0x41
constexpr uint8_t kCmdMemoryAccessControl = 0x36;
constexpr uint8_t kMadctlBgr = 0x08;  // the ILI9341 panel is wired BGR

// The waits both controllers' datasheets ask for, in microseconds: a reset pulse of at
// least 10 us, 5 ms from its release to the first command, Sleep Out no sooner than
// 120 ms after the release, and 5 ms from Sleep Out to the next command.
constexpr uint32_t kResetPulseUs = 20;
constexpr uint32_t kAfterResetUs = 5000;
constexpr uint32_t kBeforeSleepOutUs = 120000;  // counted from after the 5 ms, so 125 ms in all
constexpr uint32_t kAfterSleepOutUs = 5000;

// One row of a controller register sequence: a command and its parameters, or a wait.
struct RegStep {
  uint32_t waitUs;  // a wait when not 0
  uint8_t cmd;
  uint8_t count;
  uint8_t param[15];
};

constexpr RegStep cmd(uint8_t code, std::initializer_list<uint8_t> params = {}) {
  RegStep step{0, code, static_cast<uint8_t>(params.size()), {}};
  uint8_t i = 0;
  for (uint8_t p : params) step.param[i++] = p;  // a 16th parameter fails to compile
  return step;
}
constexpr RegStep wait_before_sleep_out() { return RegStep{kBeforeSleepOutUs, 0, 0, {}}; }
constexpr RegStep wait_after_sleep_out() { return RegStep{kAfterSleepOutUs, 0, 0, {}}; }

constexpr std::array<RegStep, 24> kSequenceIli9341 = {
    cmd(0xCF, {0x00, 0x81, 0x30}),
    cmd(0xED, {0x64, 0x03, 0x12, 0x81}),
    cmd(0xE8, {0x85, 0x10, 0x78}),
    cmd(0xCB, {0x39, 0x2C, 0x00, 0x34, 0x06}),
    cmd(0xF7, {0x20}),
    cmd(0xEA, {0x00, 0x00}),
    cmd(0xB1, {0x00, 0x1B}),
    cmd(0xB6, {0x0A, 0xA2}),
    cmd(0xC0, {0x35}),
    cmd(0xC1, {0x11}),
    cmd(0xC5, {0x45, 0x45}),
    cmd(0xC7, {0xA2}),
    cmd(0xF2, {0x00}),
    cmd(0x26, {0x01}),
    cmd(0xE0, {0x0F, 0x26, 0x24, 0x0B, 0x0E, 0x09, 0x54, 0xA8, 0x46, 0x0C, 0x17, 0x09, 0x0F, 0x07, 0x00}),
    cmd(0xE1, {0x00, 0x19, 0x1B, 0x04, 0x10, 0x07, 0x2A, 0x47, 0x39, 0x03, 0x06, 0x06, 0x30, 0x38, 0x0F}),
    cmd(kCmdMemoryAccessControl, {0xC8}),
    cmd(CMD_SetCoordinateX, {0x00, 0x00, 0x00, 0xEF}),
    cmd(CMD_SetCoordinateY, {0x00, 0x00, 0x01, 0x3F}),
    cmd(0x3A, {0x55}),  // 16 bits per pixel
    wait_before_sleep_out(),
    cmd(0x11),  // sleep out
    wait_after_sleep_out(),
    cmd(0x29),  // display on
};

constexpr std::array<RegStep, 23> kSequenceSt7789v = {
    cmd(0xCF, {0x00, 0xC1, 0x30}),
    cmd(0xED, {0x64, 0x03, 0x12, 0x81}),
    cmd(0xE8, {0x85, 0x10, 0x78}),
    cmd(0xCB, {0x39, 0x2C, 0x00, 0x34, 0x06}),
    cmd(0xF7, {0x20}),
    cmd(0xEA, {0x00, 0x00}),
    cmd(0xC0, {0x21}),
    cmd(0xC1, {0x11}),
    cmd(0xC5, {0x2D, 0x33}),
    cmd(kCmdMemoryAccessControl, {0x00}),
    cmd(0x3A, {0x55}),  // 16 bits per pixel
    cmd(0xB1, {0x00, 0x17}),
    cmd(0xB6, {0x0A, 0xA2}),
    cmd(0xF6, {0x01, 0x30}),
    cmd(0xF2, {0x00}),
    cmd(0x26, {0x01}),
    cmd(0xE0, {0xD0, 0x00, 0x02, 0x07, 0x0B, 0x1A, 0x31, 0x54, 0x40, 0x29, 0x12, 0x12, 0x12, 0x17}),
    cmd(0xE1, {0xD0, 0x00, 0x02, 0x07, 0x05, 0x25, 0x2D, 0x44, 0x45, 0x1C, 0x18, 0x16, 0x1C, 0x1D}),
    wait_before_sleep_out(),
    cmd(0x11),  // sleep out
    wait_after_sleep_out(),
    cmd(0x29),  // display on
    cmd(CMD_SetPixel),
};

void send_sequence(std::span<const RegStep> sequence) {
  for (const RegStep& step : sequence) {
    if (step.waitUs != 0) {
      ILI9341_Delay(step.waitUs);
      continue;
    }
    bus_cmd(step.cmd);
    for (uint8_t i = 0; i < step.count; ++i) bus_data(step.param[i]);
  }
}

// Sends a read command and builds the identity from its third and fourth parameters.
// The fourth read goes in whole, so a controller driving the upper data lines is not taken.
uint16_t query_id(uint8_t usCmd) {
  bus_cmd(usCmd);
  bus_read();
  bus_read();
  uint16_t id = bus_read();
  id = static_cast<uint16_t>(id << 8);
  id = static_cast<uint16_t>(id | bus_read());
  return id;
}

// Column or page address set: start and end, high byte first, one byte per store.
void send_range(uint8_t command, uint16_t first, uint16_t size) {
  const uint16_t last = static_cast<uint16_t>(first + size - 1);
  bus_cmd(command);
  bus_data(first >> 8);
  bus_data(first & 0xFF);
  bus_data(last >> 8);
  bus_data(last & 0xFF);
}

void init_pin(GPIO_InitTypeDef& init, GPIO_TypeDef* port, uint16_t pin) {
  init.GPIO_Pin = pin;
  GPIO_Init(port, &init);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- bus primitives, out of line
// GCC lets these follow the header's gnu_inline definitions; clang (the analysers and the
// fuzz build only, never the image) takes those as the sole definitions.
#ifndef __clang__
void ILI9341_Write_Cmd(uint16_t usCmd) { bus_cmd(usCmd); }
void ILI9341_Write_Data(uint16_t usData) { bus_data(usData); }
uint16_t ILI9341_Read_Data(void) { return bus_read(); }
#endif

// ---------------------------------------------------------------- bring-up
// nCount microseconds at least, on the cycle counter: the same at any core clock, and
// ready before SysTick is set up.
static void ILI9341_Delay(uint32_t nCount) { CPU_TS_Tmr_Delay_US(nCount); }

[[gnu::noinline]] static void ILI9341_GPIO_Config(void) {
  // each line's clock is named, even where ports repeat
  // NOLINTBEGIN(misc-redundant-expression): the repeats are the wiring, not a slip
  RCC_APB2PeriphClockCmd(ILI9341_CS_CLK | ILI9341_DC_CLK | ILI9341_WR_CLK | ILI9341_RD_CLK | ILI9341_BK_CLK |
                             ILI9341_RST_CLK | ILI9341_D0_CLK | ILI9341_D1_CLK | ILI9341_D2_CLK | ILI9341_D3_CLK |
                             ILI9341_D4_CLK | ILI9341_D5_CLK | ILI9341_D6_CLK | ILI9341_D7_CLK | ILI9341_D8_CLK |
                             ILI9341_D9_CLK | ILI9341_D10_CLK | ILI9341_D11_CLK | ILI9341_D12_CLK | ILI9341_D13_CLK |
                             ILI9341_D14_CLK | ILI9341_D15_CLK,
                         ENABLE);
  // NOLINTEND(misc-redundant-expression)

  GPIO_InitTypeDef GPIO_InitStructure;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;

  // data lines, strobes, chip select and D/C belong to the FSMC
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
  init_pin(GPIO_InitStructure, ILI9341_D0_PORT, ILI9341_D0_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D1_PORT, ILI9341_D1_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D2_PORT, ILI9341_D2_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D3_PORT, ILI9341_D3_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D4_PORT, ILI9341_D4_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D5_PORT, ILI9341_D5_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D6_PORT, ILI9341_D6_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D7_PORT, ILI9341_D7_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D8_PORT, ILI9341_D8_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D9_PORT, ILI9341_D9_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D10_PORT, ILI9341_D10_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D11_PORT, ILI9341_D11_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D12_PORT, ILI9341_D12_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D13_PORT, ILI9341_D13_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D14_PORT, ILI9341_D14_PIN);
  init_pin(GPIO_InitStructure, ILI9341_D15_PORT, ILI9341_D15_PIN);
  init_pin(GPIO_InitStructure, ILI9341_RD_PORT, ILI9341_RD_PIN);
  init_pin(GPIO_InitStructure, ILI9341_WR_PORT, ILI9341_WR_PIN);
  init_pin(GPIO_InitStructure, ILI9341_CS_PORT, ILI9341_CS_PIN);
  init_pin(GPIO_InitStructure, ILI9341_DC_PORT, ILI9341_DC_PIN);

  // reset and backlight are plain outputs
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  init_pin(GPIO_InitStructure, ILI9341_RST_PORT, ILI9341_RST_PIN);
  init_pin(GPIO_InitStructure, ILI9341_BK_PORT, ILI9341_BK_PIN);
}

[[gnu::noinline]] static void ILI9341_FSMC_Config(void) {
  FSMC_NORSRAMInitTypeDef FSMC_NORSRAMInitStructure = {};
  FSMC_NORSRAMTimingInitTypeDef readTiming = {};
  FSMC_NORSRAMTimingInitTypeDef writeTiming = {};

  RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);

  // Reads are only the identification reads, which both controllers want slow (a cycle of
  // 160 ns, RD low 45 ns and high 90 ns at least): 15 + 15 HCLK, about 420 ns at 72 MHz.
  readTiming.FSMC_AddressSetupTime = 0x0F;
  readTiming.FSMC_AddressHoldTime = 0x00;
  readTiming.FSMC_DataSetupTime = 0x0F;
  readTiming.FSMC_BusTurnAroundDuration = 0x00;
  readTiming.FSMC_CLKDivision = 0x00;
  readTiming.FSMC_DataLatency = 0x00;
  readTiming.FSMC_AccessMode = FSMC_AccessMode_B;

  // Writes carry every pixel: 1 + 4 (+ 2) HCLK, 97 ns at 72 MHz, above the 66 ns write cycle.
  writeTiming.FSMC_AddressSetupTime = 0x01;
  writeTiming.FSMC_AddressHoldTime = 0x00;
  writeTiming.FSMC_DataSetupTime = 0x04;
  writeTiming.FSMC_BusTurnAroundDuration = 0x00;
  writeTiming.FSMC_CLKDivision = 0x00;
  writeTiming.FSMC_DataLatency = 0x00;
  writeTiming.FSMC_AccessMode = FSMC_AccessMode_B;

  FSMC_NORSRAMInitStructure.FSMC_Bank = FSMC_Bank1_NORSRAMx;
  FSMC_NORSRAMInitStructure.FSMC_DataAddressMux = FSMC_DataAddressMux_Disable;
  FSMC_NORSRAMInitStructure.FSMC_MemoryType = FSMC_MemoryType_NOR;
  FSMC_NORSRAMInitStructure.FSMC_MemoryDataWidth = FSMC_MemoryDataWidth_16b;
  FSMC_NORSRAMInitStructure.FSMC_BurstAccessMode = FSMC_BurstAccessMode_Disable;
  FSMC_NORSRAMInitStructure.FSMC_WaitSignalPolarity = FSMC_WaitSignalPolarity_Low;
  FSMC_NORSRAMInitStructure.FSMC_WrapMode = FSMC_WrapMode_Disable;
  FSMC_NORSRAMInitStructure.FSMC_WaitSignalActive = FSMC_WaitSignalActive_BeforeWaitState;
  FSMC_NORSRAMInitStructure.FSMC_WriteOperation = FSMC_WriteOperation_Enable;
  FSMC_NORSRAMInitStructure.FSMC_WaitSignal = FSMC_WaitSignal_Disable;
  FSMC_NORSRAMInitStructure.FSMC_ExtendedMode = FSMC_ExtendedMode_Enable;  // separate write timing
  FSMC_NORSRAMInitStructure.FSMC_WriteBurst = FSMC_WriteBurst_Disable;
  FSMC_NORSRAMInitStructure.FSMC_ReadWriteTimingStruct = &readTiming;
  FSMC_NORSRAMInitStructure.FSMC_WriteTimingStruct = &writeTiming;

  FSMC_NORSRAMInit(&FSMC_NORSRAMInitStructure);
  FSMC_NORSRAMCmd(FSMC_Bank1_NORSRAMx, ENABLE);
}

[[gnu::noinline]] static void ILI9341_REG_Config(void) {
  lcdid = ILI9341_ReadID();
  if (lcdid == LCDID_ILI9341)
    send_sequence(kSequenceIli9341);
  else if (lcdid == LCDID_ST7789V)
    send_sequence(kSequenceSt7789v);
  // an unknown controller gets nothing: no sleep out, no display on
}

void ILI9341_Init(void) {
  ILI9341_GPIO_Config();
  ILI9341_FSMC_Config();
  ILI9341_BackLed_Control(ENABLE);
  ILI9341_Rst();
  ILI9341_REG_Config();
  ILI9341_GramScan(LCD_SCAN_MODE);
}

// The backlight line is active low.
[[gnu::noinline]] void ILI9341_BackLed_Control(FunctionalState enumState) {
  if (enumState)
    GPIO_ResetBits(ILI9341_BK_PORT, ILI9341_BK_PIN);
  else
    GPIO_SetBits(ILI9341_BK_PORT, ILI9341_BK_PIN);
}

[[gnu::noinline]] void ILI9341_Rst(void) {
  GPIO_ResetBits(ILI9341_RST_PORT, ILI9341_RST_PIN);
  ILI9341_Delay(kResetPulseUs);
  GPIO_SetBits(ILI9341_RST_PORT, ILI9341_RST_PIN);
  ILI9341_Delay(kAfterResetUs);
}

uint16_t ILI9341_ReadID(void) {
  if (query_id(kCmdReadDisplayId) == LCDID_ST7789V) return LCDID_ST7789V;
  if (query_id(kCmdReadId4) == LCDID_ILI9341) return LCDID_ILI9341;
  return LCDID_UNKNOWN;
}

// ---------------------------------------------------------------- scan modes, windows, fills
void ILI9341_GramScan(uint8_t ucOption) {
  if (ucOption > 7) return;

  LCD_SCAN_MODE = ucOption;
  if (ucOption % 2 == 0) {
    LCD_X_LENGTH = ILI9341_LESS_PIXEL;
    LCD_Y_LENGTH = ILI9341_MORE_PIXEL;
  } else {
    LCD_X_LENGTH = ILI9341_MORE_PIXEL;
    LCD_Y_LENGTH = ILI9341_LESS_PIXEL;
  }

  // mode bits 2..0 are MY, MX, MV: bits 7..5 of the memory-access-control value
  bus_cmd(kCmdMemoryAccessControl);
  if (lcdid == LCDID_ILI9341)
    bus_data(static_cast<uint16_t>(kMadctlBgr | (ucOption << 5)));
  else if (lcdid == LCDID_ST7789V)
    bus_data(static_cast<uint16_t>(ucOption << 5));

  send_range(CMD_SetCoordinateX, 0, LCD_X_LENGTH);
  send_range(CMD_SetCoordinateY, 0, LCD_Y_LENGTH);
  bus_cmd(CMD_SetPixel);
}

void ILI9341_OpenWindow(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
  send_range(CMD_SetCoordinateX, usX, usWidth);
  send_range(CMD_SetCoordinateY, usY, usHeight);
}

namespace {

// Eight pixels, inlined where the fill needs them.
[[gnu::always_inline]] inline void bus_data8(uint16_t usColor) {
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
  bus_data(usColor);
}

// The eight pixels of a glyph byte, its most significant bit first: unrolled and without
// branches, each pixel's select right before its store, so that the select runs while the
// FSMC writes the pixel before (it takes fewer cycles than the write) and the panel bus
// sets the pace of the text as it does of the fill.
[[gnu::always_inline]] inline void bus_bits8(uint32_t bits, uint16_t usText, uint16_t usBack) {
  uint32_t next = bits << 24;  // the next pixel's bit in bit 31
#pragma GCC unroll 8
  for (int pixel = 0; pixel < 8; ++pixel) {
    bus_data(static_cast<int32_t>(next) < 0 ? usText : usBack);
    next <<= 1;
    __asm__ volatile("" : "+r"(next));  // keeps the compiler from gathering the selects ahead of the stores
  }
}

}  // namespace

// 32 pixels a pass: the loop's count, compare and branch back (whose refill waits for
// flash) cost a few cycles once a pass, while the FSMC writes 32 pixels of 7 cycles each,
// so the panel bus sets the pace wherever the loop lies in flash.
static void ILI9341_FillColor(uint32_t ulAmout_Point, uint16_t usColor) {
  bus_cmd(CMD_SetPixel);
  uint32_t left = ulAmout_Point;
  for (; left >= 32; left -= 32) {
    bus_data8(usColor);
    bus_data8(usColor);
    bus_data8(usColor);
    bus_data8(usColor);
  }
  for (; left != 0; --left) bus_data(usColor);
}

void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
  ILI9341_OpenWindow(usX, usY, usWidth, usHeight);
  ILI9341_FillColor(static_cast<uint32_t>(usWidth) * usHeight, CurrentBackColor);
}

void LCD_ClearLine(uint16_t Line) { ILI9341_Clear(0, Line, LCD_X_LENGTH, LCD_GetFont()->Height); }

sFONT* LCD_GetFont(void) { return LCD_Currentfonts; }

// ---------------------------------------------------------------- text
void ILI9341_DispChar_EN(uint16_t usX, uint16_t usY, const char cChar) {
  const sFONT* font = LCD_GetFont();
  const uint8_t code = static_cast<uint8_t>(cChar);
  const uint8_t fontLength = static_cast<uint8_t>(font->Width * font->Height / 8);

  ILI9341_OpenWindow(usX, usY, font->Width, font->Height);
  bus_cmd(CMD_SetPixel);

  // The tables hold 0x20..0x7E only; anything else is drawn as an empty cell.
  if (code < ' ' || code > '~') {
    for (uint32_t i = 0; i < fontLength * 8u; i++) bus_data(CurrentBackColor);
    return;
  }

  const uint16_t ucRelativePositon = static_cast<uint16_t>(code - ' ');
  const uint8_t* Pfont = font->table + ucRelativePositon * fontLength;
  const uint16_t text = CurrentTextColor, back = CurrentBackColor;
  for (uint8_t byteCount = 0; byteCount < fontLength; byteCount++) bus_bits8(Pfont[byteCount], text, back);
}

void ILI9341_DispChar_CH(uint16_t usX, uint16_t usY, uint16_t usChar) {
  ILI9341_OpenWindow(usX, usY, WIDTH_CH_CHAR, HEIGHT_CH_CHAR);
  bus_cmd(CMD_SetPixel);

  // The controller waits for its pixels while the glyph comes from the flash.
  uint8_t ucBuffer[WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8];
  GetGBKCode(ucBuffer, usChar);

  // a row is two bytes, the left half first
  static_assert(WIDTH_CH_CHAR == 16, "a glyph row of two bytes");
  const uint16_t text = CurrentTextColor, back = CurrentBackColor;
  for (unsigned byteCount = 0; byteCount < WIDTH_CH_CHAR * HEIGHT_CH_CHAR / 8; byteCount++)
    bus_bits8(ucBuffer[byteCount], text, back);
}

void ILI9341_DispStringLine_EN_CH(uint16_t line, const char* pStr) {
  const auto* text = reinterpret_cast<const uint8_t*>(pStr);
  // 32 bits so that no sum below can wrap
  uint32_t usX = 0;
  uint32_t row = line;

  while (*text != '\0') {
    if (*text <= 0x7E) {
      const sFONT* font = LCD_GetFont();
      if (usX + font->Width > LCD_X_LENGTH) {
        usX = 0;
        row += font->Height;
      }
      if (row + font->Height > LCD_Y_LENGTH) {
        usX = 0;
        row = 0;
      }
      ILI9341_DispChar_EN(static_cast<uint16_t>(usX), static_cast<uint16_t>(row), static_cast<char>(*text));
      usX += font->Width;
      text += 1;
    } else {
      // a lead byte with nothing after it is dropped rather than read past the end
      if (text[1] == '\0') break;
      if (usX + WIDTH_CH_CHAR > LCD_X_LENGTH) {
        usX = 0;
        row += HEIGHT_CH_CHAR;
      }
      if (row + HEIGHT_CH_CHAR > LCD_Y_LENGTH) {
        usX = 0;
        row = 0;
      }
      const uint16_t usCh = static_cast<uint16_t>(text[0] << 8 | text[1]);
      ILI9341_DispChar_CH(static_cast<uint16_t>(usX), static_cast<uint16_t>(row), usCh);
      usX += WIDTH_CH_CHAR;
      text += 2;
    }
  }
}

}  // extern "C"
