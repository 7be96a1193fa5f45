// Tessaly: a clock and climate display whose date survives resets. The RTC counter keeps
// running in the battery-backed domain; every start adds it to a fixed base date and time,
// and from then on the RTC second interrupt ticks the calendar.
#include <cstdint>
#include <cstdio>

#include "bsp_SysTick.h"
#include "bsp_dht11.h"
#include "bsp_ili9341_lcd.h"
#include "bsp_rtc.h"
#include "calendar.h"
#include "fonts.h"

// The calendar, as loaded at reset; the base date below replaces it at start-up.
extern "C" {
volatile uint16_t year = 2021;
volatile uint8_t month = 10;
volatile uint8_t day = 16;
volatile uint8_t hour = 0;
volatile uint8_t minute = 0;
volatile uint8_t sec = 0;
}

// What the screen last showed, to know which fields must be erased before a redraw.
uint8_t oldday = 0;
uint8_t oldminute = 0;
uint8_t oldhour = 0;

extern "C" {
void Tessaly_Startup(void);
void Tessaly_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* tergoole);
}

namespace {

// Screen texts, GBK-encoded (each double-byte character is one 16 px glyph).
// "当前日期 : %d年%d月%d日 "
constexpr char kDateFormat[] = "\xB5\xB1\xC7\xB0\xC8\xD5\xC6\xDA : %d\xC4\xEA%d\xD4\xC2%d\xC8\xD5 ";
// "当前时间 : %d ：0%d ：%d"  (minutes below 10)
constexpr char kTimeFormatPadded[] =
    "\xB5\xB1\xC7\xB0\xCA\xB1\xBC\xE4 : %d \xA3\xBA"
    "0%d \xA3\xBA%d";
// "当前时间 : %d ：%d ：%d"
constexpr char kTimeFormat[] = "\xB5\xB1\xC7\xB0\xCA\xB1\xBC\xE4 : %d \xA3\xBA%d \xA3\xBA%d";
// "Tessaly："
constexpr char kTitle[] = "Tessaly\xA3\xBA";
// "当前温度 : %d.%d℃"
constexpr char kTemperatureFormat[] = "\xB5\xB1\xC7\xB0\xCE\xC2\xB6\xC8 : %d.%d\xA1\xE6";
// "当前湿度 : %d.%d%% "
constexpr char kHumidityFormat[] = "\xB5\xB1\xC7\xB0\xCA\xAA\xB6\xC8 : %d.%d%% ";
// "等待温度计启动"
constexpr char kWaitTemperature[] = "\xB5\xC8\xB4\xFD\xCE\xC2\xB6\xC8\xBC\xC6\xC6\xF4\xB6\xAF";
// "等待湿度计启动"
constexpr char kWaitHumidity[] = "\xB5\xC8\xB4\xFD\xCA\xAA\xB6\xC8\xBC\xC6\xC6\xF4\xB6\xAF";

// The first-pass flag at start: the sensor is still in its power-on second.
constexpr uint8_t kSensorWaking = 2;

// No reading to show: lines 3 and 4 say the sensor is waited for.
void ShowWaitingTexts() {
  LCD_ClearLine(LINE(3));
  LCD_ClearLine(LINE(4));
  ILI9341_DispStringLine_EN_CH(LINE(3), kWaitTemperature);
  ILI9341_DispStringLine_EN_CH(LINE(4), kWaitHumidity);
}

}  // namespace

extern "C" {

void Tessaly_Startup(void) {
  RTC_Init();  // from here on the second interrupt may tick the calendar
  ILI9341_Init();
  SysTick_Init();
  DHT11_Init();
  ILI9341_GramScan(6);
  ILI9341_Clear(0, 0, LCD_X_LENGTH, LCD_Y_LENGTH);

  // No tick may land between the base date, the count read and the synchronisation; a
  // second that passes meanwhile stays pending and is applied at the release.
  Calendar_HoldTick();
  DateChanged(2021, 10, 18);
  TimeModificatiopn(19, 5, 0);
  // an RTC still waiting for its crystal counts nothing: the seconds counted meanwhile stand in
  const uint32_t temp = RTC_AwaitingCrystal() ? RTC_SecondsCounted() : Calendar_ReadCounter();
  dateSync(temp);
  oldday = day;
  oldminute = minute;
  oldhour = hour;
  Calendar_ReleaseTick();
}

// One refresh of the screen, then the one-second pause.
void Tessaly_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* tergoole) {
  char dispBuff[100];
  Calendar_TypeDef now;
  RTC_Service();            // counts the seconds while a slow crystal starts, then puts the RTC on it
  Calendar_Snapshot(&now);  // one second throughout the pass

  snprintf(dispBuff, sizeof dispBuff, kDateFormat, now.year, now.month, now.day);
  if (oldday != now.day) {
    oldday = now.day;
    ILI9341_Clear(80, 0, 160, 16);
  }
  ILI9341_DispStringLine_EN_CH(LINE(0), dispBuff);

  snprintf(dispBuff, sizeof dispBuff, now.minute < 10 ? kTimeFormatPadded : kTimeFormat, now.hour, now.minute, now.sec);
  ILI9341_Clear(160, 16, 32, 16);
  if (oldminute != now.minute) {
    oldminute = now.minute;
    ILI9341_Clear(120, 16, 32, 16);
  }
  if (oldhour != now.hour) {
    oldhour = now.hour;
    ILI9341_Clear(80, 16, 32, 16);
  }
  ILI9341_DispStringLine_EN_CH(LINE(1), dispBuff);

  if (*tergoole == kSensorWaking) {
    // The first pass comes within the sensor's first second after power-on, when it takes
    // no start signal: the waiting texts show until the next pass, a second later, reads.
    *tergoole = 1;
    ShowWaitingTexts();
  } else if (*tergoole == 1 || now.sec % 2 == 0) {
    // the first reading whatever the second; after that every even second
    *tergoole = 0;
    if (DHT11_Read_TempAndHumidity(DHT11_Data) == SUCCESS) {
      ILI9341_DispStringLine_EN_CH(LINE(2), kTitle);
      snprintf(dispBuff, sizeof dispBuff, kTemperatureFormat, DHT11_Data->temp_int, DHT11_Data->temp_deci);
      ILI9341_Clear(80, 48, 40, 16);
      ILI9341_DispStringLine_EN_CH(LINE(3), dispBuff);
      snprintf(dispBuff, sizeof dispBuff, kHumidityFormat, DHT11_Data->humi_int, DHT11_Data->humi_deci);
      ILI9341_Clear(80, 64, 40, 16);
      ILI9341_DispStringLine_EN_CH(LINE(4), dispBuff);
    } else {
      ShowWaitingTexts();
    }
  }

  Delay_ms(1000);
}

}  // extern "C"

int main(void) {
  uint8_t tergoole = kSensorWaking;  // no reading on the first pass, a forced one on the second
  DHT11_Data_TypeDef DHT11_Data;

  Tessaly_Startup();
  for (;;) Tessaly_Pass(&DHT11_Data, &tergoole);
}
