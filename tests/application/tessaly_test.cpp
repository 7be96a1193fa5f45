// Start-up and single passes of Tessaly's main loop against recording fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_fakes.hpp"

extern "C" {
void Tessaly_Startup(void);
void Tessaly_Pass(DHT11_Data_TypeDef* DHT11_Data, uint8_t* tergoole);
}
extern uint8_t oldday, oldminute, oldhour;

namespace {

using Log = std::vector<std::string>;

// The load values, read before any test changes them.
const Calendar_TypeDef kLoad = app::calendar();
const uint8_t kOld[] = {oldday, oldminute, oldhour};

constexpr app::Reading kGood{SUCCESS, {45, 0, 23, 0, 68}};
constexpr app::Reading kBad{ERROR, {45, 0, 23, 0, 69}};

constexpr Calendar_TypeDef at(uint8_t h, uint8_t m, uint8_t s, uint8_t d = 18) { return {2021, 10, d, h, m, s}; }

class Tessaly : public ::testing::Test {
 protected:
  // Runs the start-up with the calendar synchronised to `now`, then forgets its calls.
  void start(const Calendar_TypeDef& now) {
    app::fakes().reset();
    app::fakes().after_sync = now;
    Tessaly_Startup();
    tergoole = 1;  // main after its first pass: the sensor's power-on second is over
    app::fakes().log.clear();
  }
  // One pass at `now` (the tick has moved the calendar there), with the sensor's answer if any.
  Log pass(const Calendar_TypeDef& now, const std::vector<app::Reading>& readings = {}) {
    app::set_calendar(now);
    app::fakes().readings.assign(readings.begin(), readings.end());
    app::fakes().log.clear();
    Tessaly_Pass(&reading, &tergoole);
    EXPECT_TRUE(app::fakes().readings.empty()) << "scripted sensor answers left unused";
    return app::fakes().log;
  }
  static std::string line(const Log& log, int y) {
    const std::string prefix = "Line " + std::to_string(y) + ": ";
    for (const auto& entry : log)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    return "<not drawn>";
  }
  static bool has(const Log& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  DHT11_Data_TypeDef reading{};
  uint8_t tergoole = 1;
};

TEST_F(Tessaly, LoadValuesOfTheCalendar) {
  EXPECT_EQ(kLoad.year, 2021);
  EXPECT_EQ(kLoad.month, 10);
  EXPECT_EQ(kLoad.day, 16);
  EXPECT_EQ(kLoad.hour, 0);
  EXPECT_EQ(kLoad.minute, 0);
  EXPECT_EQ(kLoad.sec, 0);
  EXPECT_EQ(kOld[0] | kOld[1] | kOld[2], 0);
}

TEST_F(Tessaly, StartUpOrderAndTheHeldTick) {
  app::fakes().reset();
  app::fakes().counter = 3307;
  app::fakes().after_sync = at(20, 0, 7);
  Tessaly_Startup();

  EXPECT_EQ(app::fakes().log,
            (Log{"RTC_Init()", "ILI9341_Init()", "SysTick_Init()", "DHT11_Init()", "ILI9341_GramScan(6)",
                 "ILI9341_Clear(0,0,240,320)", "Calendar_HoldTick()", "DateChanged(2021,10,18)",
                 "TimeModificatiopn(19,5,0)", "Calendar_ReadCounter()", "dateSync(3307)", "Calendar_ReleaseTick()"}));
  // the last-drawn values follow the synchronised calendar, not the base time
  EXPECT_EQ(oldday, 18);
  EXPECT_EQ(oldhour, 20);
  EXPECT_EQ(oldminute, 0);
}

// An RTC still waiting for its crystal counts nothing and may not be read: the clock
// starts from the seconds counted on the core clock before a reset, and every pass lets
// the RTC module count and take the crystal.
TEST_F(Tessaly, WhileTheCrystalStartsTheClockGoesOnFromTheSecondsCountedAndEveryPassServicesTheRtc) {
  app::fakes().reset();
  app::fakes().rtc_awaiting = true;
  app::fakes().rtc_counted = 12;
  app::fakes().counter = 3307;
  app::fakes().after_sync = at(19, 5, 0);
  Tessaly_Startup();
  EXPECT_EQ(app::fakes().log,
            (Log{"RTC_Init()", "ILI9341_Init()", "SysTick_Init()", "DHT11_Init()", "ILI9341_GramScan(6)",
                 "ILI9341_Clear(0,0,240,320)", "Calendar_HoldTick()", "DateChanged(2021,10,18)",
                 "TimeModificatiopn(19,5,0)", "dateSync(12)", "Calendar_ReleaseTick()"}));
  pass(at(19, 5, 0), {kGood});
  pass(at(19, 5, 1), {});
  EXPECT_EQ(app::fakes().rtc_services, 2);
}

// main's first pass comes within the sensor's power-on second: the date, the time and the
// waiting texts, no start signal; the next pass reads whatever its second.
TEST_F(Tessaly, TheFirstPassShowsTheWaitingTextsAndTheNextReadsOnAnOddSecond) {
  start(at(19, 5, 0));
  tergoole = 2;  // as main starts
  EXPECT_EQ(pass(at(19, 5, 0)),
            (Log{"Calendar_Snapshot()", "Line 0: 当前日期 : 2021年10月18日 ", "ILI9341_Clear(160,16,32,16)",
                 "Line 16: 当前时间 : 19 ：05 ：0", "LCD_ClearLine(48)", "LCD_ClearLine(64)", "Line 48: 等待温度计启动",
                 "Line 64: 等待湿度计启动", "Delay_us(1000000)"}));
  const Log second = pass(at(19, 5, 1), {kGood});
  EXPECT_TRUE(has(second, "DHT11_Read_TempAndHumidity()"));
  EXPECT_EQ(line(second, 48), "当前温度 : 23.0℃");
  EXPECT_FALSE(has(pass(at(19, 5, 3)), "DHT11_Read_TempAndHumidity()")) << "then even seconds only";
}

TEST_F(Tessaly, FirstReadingPassDrawsEverythingAndErasesOnlyTheSeconds) {
  start(at(19, 5, 7));
  EXPECT_EQ(pass(at(19, 5, 7), {kGood}),
            (Log{"Calendar_Snapshot()", "Line 0: 当前日期 : 2021年10月18日 ", "ILI9341_Clear(160,16,32,16)",
                 "Line 16: 当前时间 : 19 ：05 ：7",
                 "DHT11_Read_TempAndHumidity()",  // odd second, but the first reading
                 "Line 32: Tessaly：", "ILI9341_Clear(80,48,40,16)", "Line 48: 当前温度 : 23.0℃",
                 "ILI9341_Clear(80,64,40,16)", "Line 64: 当前湿度 : 45.0% ", "Delay_us(1000000)"}));
}

TEST_F(Tessaly, TimeFormats) {
  struct Case {
    Calendar_TypeDef now;
    const char* text;
  };
  const Case cases[] = {
      {at(19, 5, 7), "当前时间 : 19 ：05 ：7"},   // minutes padded, seconds not
      {at(19, 10, 0), "当前时间 : 19 ：10 ：0"},  // plain
      {at(9, 0, 59), "当前时间 : 9 ：00 ：59"},   // hours never padded
      {at(23, 59, 10), "当前时间 : 23 ：59 ：10"},
  };
  for (const auto& c : cases) {
    start(c.now);
    EXPECT_EQ(line(pass(c.now, {kGood}), 16), c.text);
  }
}

TEST_F(Tessaly, ErasesTheFieldsThatChanged) {
  struct Case {
    const char* name;
    Calendar_TypeDef before, after;
    Log log;  // of the second pass (odd second: no reading)
  };
  const Case cases[] = {
      {"second",
       at(19, 5, 7),
       at(19, 5, 9),
       {"Calendar_Snapshot()", "Line 0: 当前日期 : 2021年10月18日 ", "ILI9341_Clear(160,16,32,16)",
        "Line 16: 当前时间 : 19 ：05 ：9", "Delay_us(1000000)"}},
      {"minute",
       at(19, 9, 59),
       at(19, 10, 1),
       {"Calendar_Snapshot()", "Line 0: 当前日期 : 2021年10月18日 ", "ILI9341_Clear(160,16,32,16)",
        "ILI9341_Clear(120,16,32,16)", "Line 16: 当前时间 : 19 ：10 ：1", "Delay_us(1000000)"}},
      {"hour 23 to 0 on a new day",
       at(23, 59, 59),
       at(0, 0, 1, 19),
       {"Calendar_Snapshot()", "ILI9341_Clear(80,0,160,16)", "Line 0: 当前日期 : 2021年10月19日 ",
        "ILI9341_Clear(160,16,32,16)", "ILI9341_Clear(120,16,32,16)", "ILI9341_Clear(80,16,32,16)",
        "Line 16: 当前时间 : 0 ：00 ：1", "Delay_us(1000000)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.before);
    pass(c.before, {kGood});
    EXPECT_EQ(pass(c.after), c.log);
  }
}

TEST_F(Tessaly, ReadsOnTheFirstPassAndThenOnEvenSecondsOnly) {
  start(at(19, 5, 7));
  const uint8_t seconds[] = {7, 8, 9, 11, 12, 13, 14};
  const bool reads[] = {true, true, false, false, true, false, true};
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    SCOPED_TRACE(seconds[i]);
    const Log log = pass(at(19, 5, seconds[i]), reads[i] ? std::vector{kGood} : std::vector<app::Reading>{});
    EXPECT_EQ(has(log, "DHT11_Read_TempAndHumidity()"), reads[i]);
    // without a reading lines 2 to 4 are left alone
    EXPECT_EQ(line(log, 32) != "<not drawn>", reads[i]);
    EXPECT_EQ(line(log, 48) != "<not drawn>", reads[i]);
    EXPECT_EQ(log.back(), "Delay_us(1000000)");
  }
}

TEST_F(Tessaly, FailedReadingShowsTheWaitingTextsAndNoTitle) {
  start(at(19, 5, 8));
  const Log failed = pass(at(19, 5, 8), {kBad});
  const Log tail(failed.begin() + 4, failed.end());
  EXPECT_EQ(tail, (Log{"DHT11_Read_TempAndHumidity()", "LCD_ClearLine(48)", "LCD_ClearLine(64)",
                       "Line 48: 等待温度计启动", "Line 64: 等待湿度计启动", "Delay_us(1000000)"}));

  // a good reading brings the title and the values; a later failure leaves the title alone
  const Log good = pass(at(19, 5, 10), {kGood});
  EXPECT_EQ(line(good, 32), "Tessaly：");
  EXPECT_EQ(line(good, 48), "当前温度 : 23.0℃");
  const Log again = pass(at(19, 5, 12), {kBad});
  EXPECT_EQ(line(again, 32), "<not drawn>");
  EXPECT_EQ(line(again, 48), "等待温度计启动");
}

TEST_F(Tessaly, ValuesWithDecimals) {
  start(at(19, 5, 8));
  const Log log = pass(at(19, 5, 8), {{SUCCESS, {87, 3, 4, 9, 103}}});
  EXPECT_EQ(line(log, 48), "当前温度 : 4.9℃");
  EXPECT_EQ(line(log, 64), "当前湿度 : 87.3% ");
}

TEST_F(Tessaly, OnePassShowsOneSecondEvenWhenTheTickRunsMidway) {
  start(at(19, 59, 59));
  pass(at(19, 59, 58), {kGood});
  // the second interrupt moves the calendar on right after the date line is drawn
  app::fakes().on_draw = [](std::uint16_t y) {
    if (y == 0) app::set_calendar(at(20, 0, 0));
  };
  const Log log = pass(at(19, 59, 59));
  EXPECT_EQ(line(log, 16), "当前时间 : 19 ：59 ：59");
  EXPECT_FALSE(has(log, "DHT11_Read_TempAndHumidity()"));  // 59 is odd, whatever the tick did
  EXPECT_FALSE(has(log, "ILI9341_Clear(80,16,32,16)"));
}

}  // namespace
