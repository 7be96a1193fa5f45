// Brinmor: the simpler clock and climate display. Its clock starts from the load values
// below at every reset (the RTC is set up afresh each time and only supplies the second
// interrupt), and every pass redraws whole lines and reads the sensor.
#include <cstdint>
#include <cstdio>

#include "bsp_SysTick.h"
#include "bsp_dht11.h"
#include "bsp_ili9341_lcd.h"
#include "bsp_rtc.h"
#include "calendar.h"
#include "fonts.h"

// The calendar at every start: 2021-10-15 21:00:00.
extern "C" {
volatile uint16_t year = 2021;
volatile uint8_t month = 10;
volatile uint8_t day = 15;
volatile uint8_t hour = 21;
volatile uint8_t minute = 0;
volatile uint8_t sec = 0;
}

extern "C" {
void Brinmor_Startup(void);
void Brinmor_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* firstPass);
}

namespace {

// Screen texts, GBK-encoded (each double-byte character is one 16 px glyph).
// "当前日期 : %d年%d月%d日 "
constexpr char kDateFormat[] = "\xB5\xB1\xC7\xB0\xC8\xD5\xC6\xDA : %d\xC4\xEA%d\xD4\xC2%d\xC8\xD5 ";
// "当前时间 : %d ：%d ：%d"
constexpr char kTimeFormat[] = "\xB5\xB1\xC7\xB0\xCA\xB1\xBC\xE4 : %d \xA3\xBA%d \xA3\xBA%d";
// "液晶Tessaly："
constexpr char kTitle[] = "\xD2\xBA\xBE\xA7Tessaly\xA3\xBA";
// "当前温度 : %d.%d℃"
constexpr char kTemperatureFormat[] = "\xB5\xB1\xC7\xB0\xCE\xC2\xB6\xC8 : %d.%d\xA1\xE6";
// "当前湿度 : %d.%d%% "
constexpr char kHumidityFormat[] = "\xB5\xB1\xC7\xB0\xCA\xAA\xB6\xC8 : %d.%d%% ";
constexpr char kReadError[] = "Read DHT11 ERROR";

// The pause between two passes, and the sensor's first second after power-on, in which
// it takes no start signal (DHT11 datasheet: "about 1 s").
constexpr uint32_t kPassPauseMs = 2000;
constexpr uint32_t kSensorWakingMs = 1000;

// One reading, and the title and the two reading lines for it, formatted in the pass's
// line buffer (one on the stack, which is 1 KiB).
void ShowReading(DHT11_Data_TypeDef* DHT11_Data, char (&dispBuff)[100]) {
  if (DHT11_Read_TempAndHumidity(DHT11_Data) == SUCCESS) {
    ILI9341_DispStringLine_EN_CH(LINE(2), kTitle);
    snprintf(dispBuff, sizeof dispBuff, kTemperatureFormat, DHT11_Data->temp_int, DHT11_Data->temp_deci);
    LCD_ClearLine(LINE(3));
    ILI9341_DispStringLine_EN_CH(LINE(3), dispBuff);
    snprintf(dispBuff, sizeof dispBuff, kHumidityFormat, DHT11_Data->humi_int, DHT11_Data->humi_deci);
    LCD_ClearLine(LINE(4));
    ILI9341_DispStringLine_EN_CH(LINE(4), dispBuff);
  } else {
    LCD_ClearLine(LINE(3));
    LCD_ClearLine(LINE(4));
    ILI9341_DispStringLine_EN_CH(LINE(3), kReadError);
    ILI9341_DispStringLine_EN_CH(LINE(4), kReadError);
  }
}

}  // namespace

extern "C" {

void Brinmor_Startup(void) {
  ILI9341_Init();
  SysTick_Init();
  DHT11_Init();
  RTC_Config();  // the calendar ticks from its load values from about a second later
  ILI9341_GramScan(6);
  ILI9341_Clear(0, 0, LCD_X_LENGTH, LCD_Y_LENGTH);
}

// One refresh of the screen, then the two-second pause. The first pass comes within the
// sensor's power-on second: it reads once that second is over, one second into its pause,
// and the reading lines stay blank until then.
void Brinmor_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* firstPass) {
  char dispBuff[100];
  Calendar_TypeDef now;
  RTC_Service();            // counts the seconds while a slow crystal starts, then puts the RTC on it
  Calendar_Snapshot(&now);  // one second throughout the pass

  snprintf(dispBuff, sizeof dispBuff, kDateFormat, now.year, now.month, now.day);
  LCD_ClearLine(LINE(0));
  ILI9341_DispStringLine_EN_CH(LINE(0), dispBuff);

  snprintf(dispBuff, sizeof dispBuff, kTimeFormat, now.hour, now.minute, now.sec);
  LCD_ClearLine(LINE(1));
  ILI9341_DispStringLine_EN_CH(LINE(1), dispBuff);

  if (*firstPass != 0) {
    *firstPass = 0;
    Delay_ms(kSensorWakingMs);
    ShowReading(DHT11_Data, dispBuff);
    Delay_ms(kPassPauseMs - kSensorWakingMs);
    return;
  }
  ShowReading(DHT11_Data, dispBuff);
  Delay_ms(kPassPauseMs);
}

}  // extern "C"

int main(void) {
  DHT11_Data_TypeDef DHT11_Data;
  uint8_t firstPass = 1;

  Brinmor_Startup();
  for (;;) Brinmor_Pass(&DHT11_Data, &firstPass);
}
