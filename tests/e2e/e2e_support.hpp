// What the end-to-end suites share: the clock's calendar as a person reads it off
// the screen, the RTC counter reconstructed from the backup domain a run left behind,
// the texts of the two images, and checks on runs and pictures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace e2e {

using vboard_run::Backup;
using vboard_run::Picture;
using vboard_run::Request;
using vboard_run::Result;
using vboard_run::ScratchDir;
namespace fs = std::filesystem;

struct DateTime {
  int year, month, day, hour, minute, second;
};
inline constexpr DateTime kTessalyBase{2021, 10, 18, 19, 5, 0};
inline constexpr DateTime kBrinmorStart{2021, 10, 15, 21, 0, 0};

// `seconds` after `from`, by the clock's rules (every year divisible by 4 is a leap year).
DateTime later(DateTime from, std::uint64_t seconds);

// The screen's lines as --screen-text gives them (trailing blanks are not shown).
std::string date_line(const DateTime& t);          // "当前日期 : 2021年10月18日"
std::string tessaly_time_line(const DateTime& t);  // minutes padded to two digits
std::string brinmor_time_line(const DateTime& t);  // nothing padded
inline const std::string kTessalyTitle = "Tessaly：";
inline const std::string kBrinmorTitle = "液晶Tessaly：";
inline const std::string kTemperature = "当前温度 : 23.0℃";  // the board's sensor: 23.0 °C, 45.0 %
inline const std::string kHumidity = "当前湿度 : 45.0%";
inline const std::string kWaitTemperature = "等待温度计启动";
inline const std::string kWaitHumidity = "等待湿度计启动";
inline const std::string kReadError = "Read DHT11 ERROR";

std::vector<std::string> tessaly_screen(const DateTime& t);  // after a good reading
std::vector<std::string> brinmor_screen(const DateTime& t);

// The flash driver's time-out report, byte for byte as it leaves USART1 (GBK).
std::string flash_timeout_report(int error_code);

// Width in pixels of a line of screen text: 8 per ASCII character, 16 per other.
unsigned text_width(const std::string& utf8);

// The RTC counter at any moment of a finished run, from the state the run left in
// the backup domain (counter, divider, prescaler, clock source) and the run's length.
class RtcTrace {
 public:
  RtcTrace(const Backup& end, double run_seconds);  // RTC on the LSE (32768 Hz) or the LSI (40 kHz)
  std::uint32_t counter_at(double t) const;
  double distance_to_step(double t) const;  // seconds to the nearest counter step

 private:
  double last_step_, period_;
  std::uint32_t end_count_;
};

// Seconds of power-off after which an LSE-clocked RTC that stands as in `now`
// reads `target`, with half a second to its next step.
double off_to_reach(const Backup& now, std::uint32_t target);
std::string seconds_arg(double s);

// `r` shows `screen(later(start, n))` for a count n at most two below `count`: the
// clock as it stood on the last pass, `count` being the RTC counter at the end.
testing::AssertionResult shows_counted_clock(const Result& r, const DateTime& start, std::uint32_t count,
                                             std::vector<std::string> (*screen)(const DateTime&));

// Long enough for the first reading to be on the screen, and no pass after it begun. The
// first pass draws the date and time at about 0.15 s, within the sensor's power-on
// second; Tessaly reads on its second pass (about 1.17 s), which shows the next second,
// Brinmor one second into its first pass's pause (about 1.16 s).
inline constexpr double kFirstPassSeconds = 1.4;

// Long enough for a new board's RTC to be on its crystal: the crystal's start-up, then
// the next pass of the main loop (Brinmor's last 2 s) puts the RTC on it.
inline constexpr double kOnCrystalSeconds = 5.0;

// The run ended normally: exit status 0, no misuse or fault reported by the board.
testing::AssertionResult completed(const Result& r);
// ... and the console said nothing: it carries fault reports only.
testing::AssertionResult clean(const Result& r);
// Brinmor's clock is its calendar alone, counted from the load values: a pass that began
// `t` seconds after power-on shows `screen` at about the whole seconds since the first
// pass's pause began (about 0.15 s): floor(t), or up to two less (the RTC's seconds, once
// it is on its crystal, fall where its set-up put them).
testing::AssertionResult shows_brinmor_at(const Result& r, double t,
                                          std::vector<std::string> (*screen)(const DateTime&) = brinmor_screen);
// `r` shows exactly `lines`.
testing::AssertionResult shows(const Result& r, const std::vector<std::string>& lines);
// Every pixel of the rectangle has `colour`.
testing::AssertionResult region_is(const Picture& p, unsigned x, unsigned y, unsigned w, unsigned h,
                                   std::uint16_t colour);
// The two pictures are equal pixel for pixel.
testing::AssertionResult same_picture(const Picture& a, const Picture& b);

std::string describe(const Result& r);

// One scenario's scratch folder, kept when a test of the suite failed.
class SuiteScratch {
 public:
  void open(const std::string& name) { dir_ = std::make_unique<ScratchDir>(name); }
  void close();
  const ScratchDir& operator*() const { return *dir_; }
  fs::path operator/(const std::string& leaf) const { return *dir_ / leaf; }

 private:
  std::unique_ptr<ScratchDir> dir_;
};

}  // namespace e2e
