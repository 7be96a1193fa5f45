/*
 * Defines, in C, the functions the firmware calls, so a start-up or a loop pass runs on the host
 * with each call appended as one line to the log in the shared fakes() object. The sensor, RTC and
 * counter fakes take their answers from that same object, which a test fills before the pass. The
 * calendar fakes write the year, month, day, hour, minute and sec globals, which calendar() and
 * set_calendar read and write as one value. Drawn text passes through from_gbk, so log lines are
 * UTF-8.
 */
#include "app_fakes.hpp"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "bsp_SysTick.h"
#include "bsp_ili9341_lcd.h"
#include "bsp_rtc.h"
#include "fonts.h"

namespace app {
namespace {

// Builds "name(a,b)" with the arguments joined by commas and no spaces; call("Delay_us",
// {2000000}) gives "Delay_us(2000000)".
std::string call(const char* name, std::initializer_list<long> args = {}) {
  std::string s = std::string(name) + "(";
  bool first = true;
  for (long a : args) {
    if (!first) s += ",";
    s += std::to_string(a);
    first = false;
  }
  return s + ")";
}

void record(std::string line) { fakes().log.push_back(std::move(line)); }

// A single static font, so LCD_GetFont returns the same address every time.
sFONT font8x16{nullptr, 8, 16};

}  // namespace

// Assigning a fresh Fakes clears the log, the queued readings, the counters and on_draw in one
// step.
void Fakes::reset() { *this = Fakes{}; }

Fakes& fakes() {
  static Fakes f;
  return f;
}

Calendar_TypeDef calendar() { return {year, month, day, hour, minute, sec}; }

void set_calendar(const Calendar_TypeDef& c) {
  year = c.year;
  month = c.month;
  day = c.day;
  hour = c.hour;
  minute = c.minute;
  sec = c.sec;
}

std::string from_gbk(const std::string& gbk) {
  struct Closer {
    void operator()(iconv_t cd) const { iconv_close(cd); }
  };
  // unique_ptr with Closer closes the conversion descriptor on return and when an exception is
  // thrown.
  std::unique_ptr<std::remove_pointer_t<iconv_t>, Closer> cd(iconv_open("UTF-8", "GBK"));
  if (cd.get() == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert GBK");
  // Four output bytes per input byte, plus four, is more than any GBK character needs in UTF-8.
  std::string in = gbk, out(4 * gbk.size() + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  // iconv advances src and dst and lowers left and room as it converts; an invalid or incomplete
  // sequence returns -1.
  if (iconv(cd.get(), &src, &left, &dst, &room) == static_cast<std::size_t>(-1))
    throw std::runtime_error("not GBK text: errno " + std::to_string(errno));
  // room is the unused tail of out, so this trims out to the bytes actually written.
  out.resize(out.size() - room);
  return out;
}

}  // namespace app

using app::fakes;
using app::record;

extern "C" {

// ---------------------------------------------------------------- LCD
uint16_t LCD_X_LENGTH = 240;
uint16_t LCD_Y_LENGTH = 320;

void ILI9341_Init(void) { record("ILI9341_Init()"); }
void ILI9341_GramScan(uint8_t ucOption) { record(app::call("ILI9341_GramScan", {ucOption})); }
void ILI9341_Clear(uint16_t usX, uint16_t usY, uint16_t usWidth, uint16_t usHeight) {
  record(app::call("ILI9341_Clear", {usX, usY, usWidth, usHeight}));
}
void LCD_ClearLine(uint16_t Line) { record(app::call("LCD_ClearLine", {Line})); }
sFONT* LCD_GetFont(void) { return &app::font8x16; }
void ILI9341_DispStringLine_EN_CH(uint16_t line, const char* pStr) {
  // on_draw runs after the line is logged, so a test can change state between two draws of one
  // pass.
  record("Line " + std::to_string(line) + ": " + app::from_gbk(pStr));
  if (fakes().on_draw) fakes().on_draw(line);
}

// ---------------------------------------------------------------- sensor
void DHT11_Init(void) { record("DHT11_Init()"); }
uint8_t DHT11_Read_TempAndHumidity(DHT11_Data_TypeDef* DHT11_Data) {
  record("DHT11_Read_TempAndHumidity()");
  auto& queue = fakes().readings;
  // An unscripted read throws, so a test must queue exactly one answer per read it expects.
  if (queue.empty()) throw std::logic_error("sensor read with no scripted answer");
  const app::Reading r = queue.front();
  queue.pop_front();
  *DHT11_Data = r.data;
  return r.result;
}

// ---------------------------------------------------------------- delays and RTC
void SysTick_Init(void) { record("SysTick_Init()"); }
void Delay_us(uint32_t nTime) { record(app::call("Delay_us", {static_cast<long>(nTime)})); }
void RTC_Init(void) { record("RTC_Init()"); }
void RTC_Config(void) { record("RTC_Config()"); }
uint8_t RTC_AwaitingCrystal(void) { return fakes().rtc_awaiting ? 1 : 0; }
uint32_t RTC_SecondsCounted(void) { return fakes().rtc_counted; }
// Only counted, not logged, since it runs once on every pass.
void RTC_Service(void) { ++fakes().rtc_services; }

// ---------------------------------------------------------------- calendar
void DateChanged(uint16_t newyear, uint8_t newmonth, uint8_t newday) {
  record(app::call("DateChanged", {newyear, newmonth, newday}));
  year = newyear;
  month = newmonth;
  day = newday;
}
void TimeModificatiopn(uint8_t newhour, uint8_t newminute, uint8_t newsec) {
  record(app::call("TimeModificatiopn", {newhour, newminute, newsec}));
  hour = newhour;
  minute = newminute;
  sec = newsec;
}
void dateSync(uint32_t temp) {
  record(app::call("dateSync", {static_cast<long>(temp)}));
  // temp is only logged; the globals are set from after_sync.
  app::set_calendar(fakes().after_sync);
}
uint32_t Calendar_ReadCounter(void) {
  record("Calendar_ReadCounter()");
  return fakes().counter;
}
void Calendar_HoldTick(void) { record("Calendar_HoldTick()"); }
void Calendar_ReleaseTick(void) { record("Calendar_ReleaseTick()"); }
void Calendar_Snapshot(Calendar_TypeDef* pNow) {
  record("Calendar_Snapshot()");
  *pNow = app::calendar();
}

}  // extern "C"
