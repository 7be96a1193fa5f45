// Start-up and single passes of Brinmor's main loop against recording fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fakes.hpp"

extern "C" {
void Brinmor_Startup(void);
void Brinmor_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* firstPass);
}

namespace {

using Log = std::vector<std::string>;

// Taken at static initialisation, before any test calls set_calendar, so it holds the initial
// values that the first test checks.
const Calendar_TypeDef kLoad = app::calendar();  // before any test changes it

// The expected lines below show 45 as the humidity and 23 as the temperature.
constexpr app::Reading kGood{SUCCESS, {45, 0, 23, 0, 68}};
constexpr app::Reading kBad{ERROR, {0, 0, 0, 0, 0}};

constexpr Calendar_TypeDef at(uint8_t h, uint8_t m, uint8_t s) { return {2021, 10, 15, h, m, s}; }

class Brinmor : public ::testing::Test {
 protected:
  void SetUp() override { app::fakes().reset(); }
  // Queues exactly one reading, so a second sensor read in the pass throws. The pass must also
  // clear first to 0.
  Log pass(const Calendar_TypeDef& now, app::Reading answer, uint8_t first = 0) {
    app::set_calendar(now);
    app::fakes().readings = {answer};
    app::fakes().log.clear();
    Brinmor_Pass(&reading, &first);
    EXPECT_EQ(first, 0);
    return app::fakes().log;
  }
  DHT11_Data_TypeDef reading{};
};

TEST_F(Brinmor, StartsFromItsLoadValuesWithAFreshRtc) {
  EXPECT_EQ(kLoad.year, 2021);
  EXPECT_EQ(kLoad.month, 10);
  EXPECT_EQ(kLoad.day, 15);
  EXPECT_EQ(kLoad.hour, 21);
  EXPECT_EQ(kLoad.minute, 0);
  EXPECT_EQ(kLoad.sec, 0);

  Brinmor_Startup();
  EXPECT_EQ(app::fakes().log, (Log{"ILI9341_Init()", "SysTick_Init()", "DHT11_Init()", "RTC_Config()",
                                   "ILI9341_GramScan(6)", "ILI9341_Clear(0,0,240,320)"}));
}

TEST_F(Brinmor, PassRedrawsWholeLines) {
  EXPECT_EQ(pass(kLoad, kGood),
            (Log{"Calendar_Snapshot()", "LCD_ClearLine(0)", "Line 0: 当前日期 : 2021年10月15日 ", "LCD_ClearLine(16)",
                 "Line 16: 当前时间 : 21 ：0 ：0", "DHT11_Read_TempAndHumidity()", "Line 32: 液晶Tessaly：",
                 "LCD_ClearLine(48)", "Line 48: 当前温度 : 23.0℃", "LCD_ClearLine(64)", "Line 64: 当前湿度 : 45.0% ",
                 "Delay_us(2000000)"}));
}

// main's first pass comes within the sensor's power-on second: it shows the time at once
// and reads one second into its pause, which stays 2 s in all.
TEST_F(Brinmor, TheFirstPassReadsOnceTheSensorsPowerOnSecondIsOver) {
  const Log log = pass(kLoad, kGood, 1);
  // Skipping four entries (the snapshot and the date line's clear and draw, plus the time line's
  // clear) starts the comparison at the time line.
  EXPECT_EQ(Log(log.begin() + 4, log.end()),
            (Log{"Line 16: 当前时间 : 21 ：0 ：0", "Delay_us(1000000)", "DHT11_Read_TempAndHumidity()",
                 "Line 32: 液晶Tessaly：", "LCD_ClearLine(48)", "Line 48: 当前温度 : 23.0℃", "LCD_ClearLine(64)",
                 "Line 64: 当前湿度 : 45.0% ", "Delay_us(1000000)"}));
}

TEST_F(Brinmor, ReadsOnEveryPassAndNeverPadsTheMinutes) {
  for (uint8_t s : {7, 8, 9}) {
    const Log log = pass(at(21, 5, s), kGood);
    EXPECT_EQ(log[4], "Line 16: 当前时间 : 21 ：5 ：" + std::to_string(s));
    EXPECT_EQ(log[5], "DHT11_Read_TempAndHumidity()");
  }
}

TEST_F(Brinmor, FailedReadingShowsTheErrorOnBothLinesAndNoTitle) {
  const Log log = pass(at(21, 0, 2), kBad);
  // Skipping five entries starts the comparison just after the time line is drawn.
  EXPECT_EQ(Log(log.begin() + 5, log.end()),
            (Log{"DHT11_Read_TempAndHumidity()", "LCD_ClearLine(48)", "LCD_ClearLine(64)", "Line 48: Read DHT11 ERROR",
                 "Line 64: Read DHT11 ERROR", "Delay_us(2000000)"}));
}

TEST_F(Brinmor, OnePassShowsOneSecondEvenWhenTheTickRunsMidway) {
  app::fakes().on_draw = [](std::uint16_t y) {
    if (y == 0) app::set_calendar(at(22, 0, 0));
  };
  EXPECT_EQ(pass(at(21, 59, 59), kGood)[4], "Line 16: 当前时间 : 21 ：59 ：59");
}

}  // namespace
