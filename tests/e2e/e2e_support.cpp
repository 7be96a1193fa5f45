/*
 * Helpers shared by the end-to-end suites. They rebuild the clock's expected screen lines from a
 * calendar time advanced by `later`. `RtcTrace` and `off_to_reach` turn the backup-domain
 * registers a run left behind into counter values and power-off lengths. The gtest assertions
 * compare a run's `Result` or `Picture` against those expectations and attach `describe`'s dump
 * when they fail. `SuiteScratch` ties a suite's scratch folder to the overall pass or fail of the
 * test program.
 */
#include "e2e_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace e2e {

namespace {

// Leap years follow the clock's rule: 2 and a year divisible by 4 give 29. `month` must be 1 to 12
// to index the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}

std::string format(const char* pattern, int a, int b, int c) {
  char buffer[128];
  // A result longer than 127 bytes is truncated by snprintf rather than overflowing.
  std::snprintf(buffer, sizeof buffer, pattern, a, b, c);
  return buffer;
}

// Shared by `RtcTrace`, which picks between the two by `rtcsel`, and by `off_to_reach`, which uses
// the LSE alone.
constexpr double kLseHz = 32768.0, kLsiHz = 40000.0;

}  // namespace

DateTime later(DateTime t, std::uint64_t seconds) {
  std::uint64_t of_day =
      std::uint64_t(t.hour) * 3600 + std::uint64_t(t.minute) * 60 + std::uint64_t(t.second) + seconds;
  // Advances the date one day for every 86400 seconds of `of_day`, rolling month and year. For
  // example, Oct 31 23:59:30 plus 45 s gives of_day 86415, which is one day on to Nov 1, with 15 s
  // left, so 00:00:15.
  for (std::uint64_t days = of_day / 86400; days > 0; --days) {
    if (++t.day > days_in_month(t.year, t.month)) {
      t.day = 1;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    }
  }
  of_day %= 86400;
  t.hour = static_cast<int>(of_day / 3600);
  t.minute = static_cast<int>(of_day / 60 % 60);
  t.second = static_cast<int>(of_day % 60);
  return t;
}

std::string date_line(const DateTime& t) { return format("当前日期 : %d年%d月%d日", t.year, t.month, t.day); }

std::string tessaly_time_line(const DateTime& t) {
  // Only minutes below 10 get a leading 0, so 19:05:00 gives "当前时间 : 19 ：05 ：0"; hours and seconds
  // stay unpadded.
  return format(t.minute < 10 ? "当前时间 : %d ：0%d ：%d" : "当前时间 : %d ：%d ：%d", t.hour, t.minute, t.second);
}

std::string brinmor_time_line(const DateTime& t) {
  return format("当前时间 : %d ：%d ：%d", t.hour, t.minute, t.second);
}

std::vector<std::string> tessaly_screen(const DateTime& t) {
  return {date_line(t), tessaly_time_line(t), kTessalyTitle, kTemperature, kHumidity};
}

std::vector<std::string> brinmor_screen(const DateTime& t) {
  return {date_line(t), brinmor_time_line(t), kBrinmorTitle, kTemperature, kHumidity};
}

std::string flash_timeout_report(int error_code) {
  // "等待超时" in GBK: B5C8 B4FD B3AC CAB1
  return "<<-FLASH-ERROR->> SPI \xB5\xC8\xB4\xFD\xB3\xAC\xCA\xB1!errorCode = " + std::to_string(error_code) + "\n";
}

unsigned text_width(const std::string& utf8) {
  unsigned width = 0;
  // Continuation bytes (0x80 to 0xBF) add nothing, so a three-byte character such as "年" counts 16
  // once.
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      width += 8;
    else if (byte >= 0xC0)  // the first byte of a multi-byte character
      width += 16;
  }
  return width;
}

// The divider counts down from `rtc_prl`, so `prl - div` clock edges have passed since the last
// step. With the LSE, prl 32767 and div 16383, the last step was 0.5 s before the run ended, and
// the period is 1 s.
RtcTrace::RtcTrace(const Backup& end, double run_seconds)
    : last_step_(run_seconds - (end.rtc_prl - end.rtc_div) / (end.rtcsel == 2 ? kLsiHz : kLseHz)),
      period_((end.rtc_prl + 1) / (end.rtcsel == 2 ? kLsiHz : kLseHz)),
      end_count_(end.rtc_cnt) {}

std::uint32_t RtcTrace::counter_at(double t) const {
  if (t >= last_step_) return end_count_;
  // With last_step_ 4.3, period 1 and t 2.0, this gives floor(2.3) + 1 = 3 steps (at 4.3, 3.3 and
  // 2.3) still to come, so end_count_ - 3.
  return end_count_ - static_cast<std::uint32_t>(std::floor((last_step_ - t) / period_) + 1);
}

double RtcTrace::distance_to_step(double t) const {
  double d = std::fmod(std::fabs(last_step_ - t), period_);
  // Steps repeat every period_ back from last_step_, so the remainder measures the distance to the
  // previous step and period_ - d the distance to the next.
  return std::min(d, period_ - d);
}

double off_to_reach(const Backup& now, std::uint32_t target) {
  // the first step comes after div + 1 edges, each further one after prl + 1
  const double period = now.rtc_prl + 1.0;
  // With prl 32767, div 100, cnt 10 and target 12, this is 101 + 1 * 32768 + 16384 = 49253 edges,
  // about 1.503 s.
  const double edges = (now.rtc_div + 1.0) + (double(target) - now.rtc_cnt - 1.0) * period + period / 2;
  return edges / kLseHz;
}

std::string seconds_arg(double s) {
  char buffer[64];
  // Nine decimals keep sub-microsecond fractions when the value is passed as text.
  std::snprintf(buffer, sizeof buffer, "%.9f", s);
  return buffer;
}

std::string describe(const Result& r) {
  std::ostringstream s;
  // Only the first 400 console bytes are printed, while the size reported is the whole console's.
  s << "\n  command: " << r.command << "\n  status: " << r.status << "\n  stderr:\n"
    << r.err << "  screen:\n"
    << r.screen << "  console (" << r.console.size() << " bytes):\n"
    << r.console.substr(0, 400) << "\n";
  return s.str();
}

testing::AssertionResult completed(const Result& r) {
  if (r.status != 0) return testing::AssertionFailure() << "the run did not end cleanly" << describe(r);
  // Any occurrence of "error" on stderr fails the run, even with status 0.
  if (r.err.find("error") != std::string::npos)
    return testing::AssertionFailure() << "vboard reported an error" << describe(r);
  return testing::AssertionSuccess();
}

testing::AssertionResult clean(const Result& r) {
  if (const auto c = completed(r); !c) return c;
  if (!r.console.empty()) return testing::AssertionFailure() << "the console reported something" << describe(r);
  return testing::AssertionSuccess();
}

testing::AssertionResult shows_brinmor_at(const Result& r, double t,
                                          std::vector<std::string> (*screen)(const DateTime&)) {
  const auto whole = static_cast<std::uint64_t>(t);
  // Tries floor(t), then one and two seconds less. `behind <= whole` stops the unsigned
  // subtraction from wrapping when t is under 2 s.
  for (std::uint64_t behind = 0; behind <= 2 && behind <= whole; ++behind)
    if (r.lines == screen(later(kBrinmorStart, whole - behind))) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the screen is not Brinmor's at " << t << " s (" << whole
                                     << " seconds on, or up to 2 less)" << describe(r);
}

testing::AssertionResult shows_counted_clock(const Result& r, const DateTime& start, std::uint32_t count,
                                             std::vector<std::string> (*screen)(const DateTime&)) {
  for (std::uint32_t behind = 0; behind <= 2 && behind <= count; ++behind)
    if (r.lines == screen(later(start, count - behind))) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the screen is not the start plus the counter " << count << " (or up to 2 less)"
                                     << describe(r);
}

testing::AssertionResult shows(const Result& r, const std::vector<std::string>& lines) {
  if (r.lines == lines) return testing::AssertionSuccess();
  std::ostringstream want;
  for (const std::string& l : lines) want << l << "\n";
  return testing::AssertionFailure() << "the screen shows\n" << r.screen << "instead of\n" << want.str() << describe(r);
}

testing::AssertionResult region_is(const Picture& p, unsigned x, unsigned y, unsigned w, unsigned h,
                                   std::uint16_t colour) {
  unsigned wrong = 0, first_x = 0, first_y = 0;
  for (unsigned row = y; row < y + h; ++row)
    for (unsigned col = x; col < x + w; ++col)
      if (p.at(col, row) != colour && wrong++ == 0) {
        first_x = col;
        first_y = row;
      }
  if (wrong == 0) return testing::AssertionSuccess();
  char colours[64];
  std::snprintf(colours, sizeof colours, "0x%04X instead of 0x%04X", p.at(first_x, first_y), colour);
  return testing::AssertionFailure() << wrong << " pixels of (" << x << ", " << y << ", " << w << " x " << h
                                     << ") differ; the first at (" << first_x << ", " << first_y << ") is " << colours;
}

testing::AssertionResult same_picture(const Picture& a, const Picture& b) {
  // The sizes are checked first so the pixel indices below stay in range for both pictures.
  if (a.width != b.width || a.height != b.height)
    return testing::AssertionFailure() << "sizes differ: " << a.width << " x " << a.height << " and " << b.width
                                       << " x " << b.height;
  unsigned wrong = 0, first = 0;
  for (unsigned i = 0; i < a.pixels.size(); ++i)
    if (a.pixels[i] != b.pixels[i] && wrong++ == 0) first = i;
  if (wrong == 0) return testing::AssertionSuccess();
  // The flat index becomes (x, y) by width; for example, index 650 at width 320 is (10, 2).
  return testing::AssertionFailure() << wrong << " pixels differ; the first at (" << first % a.width << ", "
                                     << first / a.width << ")";
}

void SuiteScratch::close() {
  // Failed() covers every test run so far in the program, not just this suite.
  if (dir_ && testing::UnitTest::GetInstance()->Failed()) {
    dir_->keep();
    std::printf("the runs' files are kept in %s\n", dir_->path().c_str());
  }
  // After this, operator* and operator/ must not be used until `open` is called again.
  dir_.reset();
}

}  // namespace e2e
