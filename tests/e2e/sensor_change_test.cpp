// A sensor that changes during a run (vboard's --sensor-after): after a good reading a
// later failed one leaves the title on line 2 and puts the image's failure texts on
// lines 3 and 4; a sensor that answers only later brings the title and its values.
// Both images take their first reading at about 1.17 s, once the sensor's power-on
// second is over (Tessaly on its second pass, Brinmor one second into its first pass's
// pause), and the next at about 2.2 s, so a change at 2 s falls between the two reads
// and 3.5 s cover both.
#include <cstdint>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

// The values the sensor reads once it is back: not the default ones, so the screen
// shows the later setting.
const std::string kLaterReading = "21.5,40.0";
const std::string kLaterTemperature = "当前温度 : 21.5℃";
const std::string kLaterHumidity = "当前湿度 : 40.0%";

struct ChangeRun {
  Result result;
  Backup after;
};

class SensorChangesDuringARun : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 3.5;
  static constexpr double kChangeAt = 2.0;

  static void SetUpTestSuite() {
    scratch.open("sensor_changes_during_a_run");
    const std::string fails = seconds_arg(kChangeAt) + ":absent";
    const std::string returns = seconds_arg(kChangeAt) + ":" + kLaterReading;
    tessaly_fails = change_run("tessaly-fails", "Tessaly", {"--sensor-after", fails});
    brinmor_fails = change_run("brinmor-fails", "Brinmor", {"--sensor-after", fails});
    tessaly_returns = change_run("tessaly-returns", "Tessaly", {"--sensor", "absent", "--sensor-after", returns});
    brinmor_returns = change_run("brinmor-returns", "Brinmor", {"--sensor", "absent", "--sensor-after", returns});
  }
  static void TearDownTestSuite() { scratch.close(); }

  static ChangeRun change_run(const std::string& tag, const std::string& image, std::vector<std::string> args) {
    const std::string backup = (scratch / (tag + "-backup.txt")).string();
    args.insert(args.end(), {"--backup", backup});
    ChangeRun r;
    r.result = run(*scratch, tag, {image, kRunSeconds, args});
    r.after = read_backup(backup);
    return r;
  }

  // Two reads, one before the change and one after it, and only one of them answered.
  static testing::AssertionResult read_across_the_change(const Result& r) {
    const auto& starts = r.stats.sensor_starts;
    if (starts.size() != 2 || starts[0] >= kChangeAt || starts[1] <= kChangeAt)
      return testing::AssertionFailure() << "wanted one read before " << kChangeAt << " s and one after" << describe(r);
    if (r.stats.sensor_answers != 1)
      return testing::AssertionFailure() << r.stats.sensor_answers << " answers instead of 1" << describe(r);
    return testing::AssertionSuccess();
  }

  // The clock as the last pass drew it: Tessaly's passes come a second apart from about
  // 0.15 s on, the fourth showing 3 s; Brinmor's two seconds apart, the second showing 2 s.
  static DateTime tessaly_last_pass() { return later(kTessalyBase, 3); }
  static DateTime brinmor_last_pass() { return later(kBrinmorStart, 2); }

  static inline SuiteScratch scratch;
  static inline ChangeRun tessaly_fails, brinmor_fails, tessaly_returns, brinmor_returns;
};

TEST_F(SensorChangesDuringARun, TessalyKeepsTheTitleWhenALaterReadingFails) {
  const ChangeRun& r = tessaly_fails;
  ASSERT_TRUE(clean(r.result));
  ASSERT_TRUE(read_across_the_change(r.result));
  const DateTime t = tessaly_last_pass();
  EXPECT_TRUE(shows(r.result, {date_line(t), tessaly_time_line(t), kTessalyTitle, kWaitTemperature, kWaitHumidity}));
}

TEST_F(SensorChangesDuringARun, BrinmorKeepsTheTitleWhenALaterReadingFails) {
  const ChangeRun& r = brinmor_fails;
  ASSERT_TRUE(clean(r.result));
  ASSERT_TRUE(read_across_the_change(r.result));
  const DateTime t = brinmor_last_pass();
  EXPECT_TRUE(shows(r.result, {date_line(t), brinmor_time_line(t), kBrinmorTitle, kReadError, kReadError}));
}

TEST_F(SensorChangesDuringARun, TessalyShowsTheTitleAndValuesOnceTheSensorAnswers) {
  const ChangeRun& r = tessaly_returns;
  ASSERT_TRUE(clean(r.result));
  ASSERT_TRUE(read_across_the_change(r.result));
  const DateTime t = tessaly_last_pass();
  EXPECT_TRUE(shows(r.result, {date_line(t), tessaly_time_line(t), kTessalyTitle, kLaterTemperature, kLaterHumidity}));
}

TEST_F(SensorChangesDuringARun, BrinmorShowsTheTitleAndValuesOnceTheSensorAnswers) {
  const ChangeRun& r = brinmor_returns;
  ASSERT_TRUE(clean(r.result));
  ASSERT_TRUE(read_across_the_change(r.result));
  const DateTime t = brinmor_last_pass();
  EXPECT_TRUE(shows(r.result, {date_line(t), brinmor_time_line(t), kBrinmorTitle, kLaterTemperature, kLaterHumidity}));
}

}  // namespace
}  // namespace e2e
