// Recording stand-ins for everything the two main programs call, so one start-up or one
// pass of a main loop can run on the host. Every call lands in a log as a readable line;
// drawn text is decoded from GBK (glibc iconv) so expectations are written in UTF-8.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bsp_dht11.h"
#include "calendar.h"

namespace app {

struct Reading {
  std::uint8_t result;  // SUCCESS or ERROR
  DHT11_Data_TypeDef data;
};

struct Fakes {
  std::vector<std::string> log;
  std::deque<Reading> readings;                     // answers of the sensor, in order
  std::uint32_t counter = 0;                        // what the RTC count read returns
  bool rtc_awaiting = false;                        // the RTC waits for its crystal
  std::uint32_t rtc_counted = 0;                    // seconds counted meanwhile, across resets
  int rtc_services = 0;                             // RTC_Service calls (not logged: one per pass)
  Calendar_TypeDef after_sync{};                    // the calendar dateSync leaves behind
  std::function<void(std::uint16_t line)> on_draw;  // runs after each line is drawn

  void reset();
};

Fakes& fakes();

// The calendar globals as one value, and a setter for all six.
Calendar_TypeDef calendar();
void set_calendar(const Calendar_TypeDef& c);

// UTF-8 text of a GBK byte string.
std::string from_gbk(const std::string& gbk);

}  // namespace app
