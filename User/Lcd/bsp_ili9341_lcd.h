// 240 x 320 TFT panel with an ILI9341 or ST7789V controller on the FSMC (bank 1, region 4,
// 16-bit): bus primitives, bring-up, scan modes, windows, fills and text.
#pragma once

#include <cstdint>

#include "fonts.h"
#include "platform/mmio.hpp"
#include "platform/registers.hpp"
#include "stm32f10x.h"

// ---------------------------------------------------------------- FSMC bus
#define ILI9341_FSMC_REGION 4u
#define FSMC_Bank1_NORSRAMx FSMC_Bank1_NORSRAM4

// D/C sits on A23. On a 16-bit bus the FSMC drives bus-address bits 25..1 onto A24..A0,
// so A23 follows bus-address bit 24.
#define ILI9341_DC_ADDRESS_BIT (std::uintptr_t{1} << 24)
#define FSMC_Addr_ILI9341_CMD (stm32::fsmc::region_base(ILI9341_FSMC_REGION))
#define FSMC_Addr_ILI9341_DATA (stm32::fsmc::region_base(ILI9341_FSMC_REGION) | ILI9341_DC_ADDRESS_BIT)

static_assert(FSMC_Addr_ILI9341_CMD == 0x6C000000);
static_assert(FSMC_Addr_ILI9341_DATA == 0x6D000000);

// ---------------------------------------------------------------- pins (clock, port, pin)
#define ILI9341_CS_CLK RCC_APB2Periph_GPIOG
#define ILI9341_CS_PORT GPIOG
#define ILI9341_CS_PIN GPIO_Pin_12

#define ILI9341_DC_CLK RCC_APB2Periph_GPIOE
#define ILI9341_DC_PORT GPIOE
#define ILI9341_DC_PIN GPIO_Pin_2

#define ILI9341_WR_CLK RCC_APB2Periph_GPIOD
#define ILI9341_WR_PORT GPIOD
#define ILI9341_WR_PIN GPIO_Pin_5

#define ILI9341_RD_CLK RCC_APB2Periph_GPIOD
#define ILI9341_RD_PORT GPIOD
#define ILI9341_RD_PIN GPIO_Pin_4

#define ILI9341_RST_CLK RCC_APB2Periph_GPIOG
#define ILI9341_RST_PORT GPIOG
#define ILI9341_RST_PIN GPIO_Pin_11

#define ILI9341_BK_CLK RCC_APB2Periph_GPIOG
#define ILI9341_BK_PORT GPIOG
#define ILI9341_BK_PIN GPIO_Pin_6

#define ILI9341_D0_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D0_PORT GPIOD
#define ILI9341_D0_PIN GPIO_Pin_14

#define ILI9341_D1_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D1_PORT GPIOD
#define ILI9341_D1_PIN GPIO_Pin_15

#define ILI9341_D2_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D2_PORT GPIOD
#define ILI9341_D2_PIN GPIO_Pin_0

#define ILI9341_D3_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D3_PORT GPIOD
#define ILI9341_D3_PIN GPIO_Pin_1

#define ILI9341_D4_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D4_PORT GPIOE
#define ILI9341_D4_PIN GPIO_Pin_7

#define ILI9341_D5_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D5_PORT GPIOE
#define ILI9341_D5_PIN GPIO_Pin_8

#define ILI9341_D6_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D6_PORT GPIOE
#define ILI9341_D6_PIN GPIO_Pin_9

#define ILI9341_D7_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D7_PORT GPIOE
#define ILI9341_D7_PIN GPIO_Pin_10

#define ILI9341_D8_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D8_PORT GPIOE
#define ILI9341_D8_PIN GPIO_Pin_11

#define ILI9341_D9_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D9_PORT GPIOE
#define ILI9341_D9_PIN GPIO_Pin_12

#define ILI9341_D10_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D10_PORT GPIOE
#define ILI9341_D10_PIN GPIO_Pin_13

#define ILI9341_D11_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D11_PORT GPIOE
#define ILI9341_D11_PIN GPIO_Pin_14

#define ILI9341_D12_CLK RCC_APB2Periph_GPIOE
#define ILI9341_D12_PORT GPIOE
#define ILI9341_D12_PIN GPIO_Pin_15

#define ILI9341_D13_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D13_PORT GPIOD
#define ILI9341_D13_PIN GPIO_Pin_8

#define ILI9341_D14_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D14_PORT GPIOD
#define ILI9341_D14_PIN GPIO_Pin_9

#define ILI9341_D15_CLK RCC_APB2Periph_GPIOD
#define ILI9341_D15_PORT GPIOD
#define ILI9341_D15_PIN GPIO_Pin_10

// ---------------------------------------------------------------- controller
#define LCDID_UNKNOWN 0
#define LCDID_ILI9341 0x9341
#define LCDID_ST7789V 0x8552

#define ILI9341_LESS_PIXEL 240  // short side of the panel
#define ILI9341_MORE_PIXEL 320  // long side of the panel

#define CMD_SetCoordinateX 0x2A  // column address set
#define CMD_SetCoordinateY 0x2B  // page address set
#define CMD_SetPixel 0x2C        // memory write

// ---------------------------------------------------------------- RGB565 palette
#define BACKGROUND BLACK
#define WHITE 0xFFFF
#define BLACK 0x0000
#define GREY 0xF7DE
#define BLUE 0x001F
#define BLUE2 0x051F
#define RED 0xF800
#define MAGENTA 0xF81F
#define GREEN 0x07E0
#define CYAN 0x7FFF
#define YELLOW 0xFFE0
#define BRED 0xF81F
#define GRED 0xFFE0
#define GBLUE 0x07FF

// ---------------------------------------------------------------- bus primitives
// One halfword access each. Every includer gets them inlined (a pixel is one store with no
// call); bsp_ili9341_lcd.cpp also emits them out of line so the names exist as symbols.
#define ILI9341_BUS_INLINE extern inline __attribute__((gnu_inline, always_inline))

extern "C" {

ILI9341_BUS_INLINE void ILI9341_Write_Cmd(uint16_t usCmd) { mmio::store<uint16_t>(FSMC_Addr_ILI9341_CMD, usCmd); }

ILI9341_BUS_INLINE void ILI9341_Write_Data(uint16_t usData) { mmio::store<uint16_t>(FSMC_Addr_ILI9341_DATA, usData); }

ILI9341_BUS_INLINE uint16_t ILI9341_Read_Data(void) { return mmio::load<uint16_t>(FSMC_Addr_ILI9341_DATA); }

// ---------------------------------------------------------------- screen state
extern uint16_t LCD_X_LENGTH;  // width of the current scan mode
extern uint16_t LCD_Y_LENGTH;  // height of the current scan mode
extern uint8_t LCD_SCAN_MODE;  // 0..7
extern uint16_t lcdid;         // LCDID_*

// ---------------------------------------------------------------- operations
void ILI9341_Init(void);
void ILI9341_BackLed_Control(FunctionalState enumState);
void ILI9341_Rst(void);
uint16_t ILI9341_ReadID(void);

void ILI9341_GramScan(uint8_t ucOption);
void ILI9341_OpenWindow(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight);
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight);
void LCD_ClearLine(uint16_t Line);
sFONT* LCD_GetFont(void);

void ILI9341_DispChar_EN(uint16_t usX, uint16_t usY, const char cChar);
void ILI9341_DispChar_CH(uint16_t usX, uint16_t usY, uint16_t usChar);
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char* pStr);

}  // extern "C"
