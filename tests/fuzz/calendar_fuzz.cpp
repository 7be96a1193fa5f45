// The calendar on any start date and count: ticking it second by second and
// synchronising it with dateSync both agree with an independent calendar.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "timekeeping/calendar_support.hpp"

namespace {

fake::Platform& platform() {
  static fake::Platform p;
  return p;
}

cal::DateTime start_date(FuzzedDataProvider& in) {
  cal::DateTime t{};
  // years whose end lies within the 16-bit year after 136 years of seconds
  t.year = in.ConsumeIntegralInRange<int>(0, 65535 - 137);
  t.month = in.ConsumeIntegralInRange<int>(1, 12);
  t.day = in.ConsumeIntegralInRange<int>(1, cal::daysIn(t.year, t.month));
  t.hour = in.ConsumeIntegralInRange<int>(0, 23);
  t.minute = in.ConsumeIntegralInRange<int>(0, 59);
  t.sec = in.ConsumeIntegralInRange<int>(0, 59);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const cal::DateTime start = start_date(in);
  const bool ticking = in.ConsumeBool();
  // ticks one by one are many calls: up to three days of them
  const std::uint32_t count =
      ticking ? in.ConsumeIntegralInRange<std::uint32_t>(0, 3 * 86400) : in.ConsumeIntegral<std::uint32_t>();
  cal::set(start);
  if (ticking)
    cal::tick(platform(), count);
  else
    dateSync(count);
  const cal::DateTime got = cal::now(), want = cal::plus(start, count);
  FUZZ_CHECK(got == want, "%s %s %u s: %s, not %s", cal::text(start).c_str(), ticking ? "ticked" : "synchronised",
             count, cal::text(got).c_str(), cal::text(want).c_str());
  return 0;
}
