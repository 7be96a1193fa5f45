// The DHT11 as the two images use it, watched on the sensor's wire (the start signals
// vboard's --stats lists) and on the screen: Tessaly reads it on the first pass and then
// on passes with an even second, Brinmor on every pass; an absent sensor, a wrong
// checksum and a sensor that stalls in mid-frame give the images' failure texts, no
// title, and a clock that runs on.
#include <cmath>
#include <cstdint>
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

// ---------------------------------------------------------------- when the sensor is read

class TessalySensorSchedule : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 7.4;       // the first pass and six more
  static constexpr std::uint32_t kOddCount = 101;  // 19:06:41 on the first pass

  static void SetUpTestSuite() {
    scratch.open("tessaly_sensor_schedule");
    const std::string backup = (scratch / "backup.txt").string();
    new_board = run(*scratch, "new-board", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    const std::string off = seconds_arg(off_to_reach(read_backup(backup), kOddCount));
    passes = run(*scratch, "passes", {"Tessaly", kRunSeconds, {"--backup", backup, "--off", off}});
    after = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result new_board, passes;
  static inline Backup after;
};

TEST_F(TessalySensorSchedule, TheFirstPassReadsTheSensorEvenOnAnOddSecond) {
  ASSERT_TRUE(clean(new_board));
  ASSERT_TRUE(clean(passes));
  const auto& starts = passes.stats.sensor_starts;
  ASSERT_FALSE(starts.empty()) << describe(passes);
  const RtcTrace rtc(after, kRunSeconds);
  // the first reading waits out the sensor's power-on second; the pass took its second
  // from the calendar when it began, about 0.15 s after power-on
  const double first_pass = starts[0] - 1.0;
  EXPECT_LT(first_pass, 0.3) << "the first pass follows the warm start at once";
  EXPECT_EQ(rtc.counter_at(first_pass), kOddCount);
}

TEST_F(TessalySensorSchedule, LaterPassesReadItOnEvenSecondsOnly) {
  // Passes are the 1 s pause plus the drawing apart; a read pass also takes the 18 ms
  // start signal and the frame. Between two reads lie only passes with an odd second.
  const auto& starts = passes.stats.sensor_starts;
  ASSERT_GE(starts.size(), 4u) << describe(passes);
  EXPECT_EQ(passes.stats.sensor_answers, static_cast<long long>(starts.size()));
  const RtcTrace rtc(after, kRunSeconds);
  constexpr double kPass = 1.015, kMargin = 0.06;
  for (std::size_t k = 1; k < starts.size(); ++k) {
    ASSERT_GT(rtc.distance_to_step(starts[k]), kMargin) << "too close to a step to tell its second";
    EXPECT_EQ(rtc.counter_at(starts[k]) % 2, 0u) << "read at " << starts[k] << " s";
    const double gap = starts[k] - starts[k - 1];
    const int passes_apart = static_cast<int>(std::lround(gap / kPass));
    ASSERT_GE(passes_apart, 1) << gap;
    EXPECT_LE(passes_apart, 3) << "no more than two odd seconds in a row between reads";
    for (int j = 1; j < passes_apart; ++j) {
      const double pass = starts[k - 1] + gap * j / passes_apart;
      if (rtc.distance_to_step(pass) > kMargin) {
        EXPECT_EQ(rtc.counter_at(pass) % 2, 1u) << "a pass at about " << pass << " s did not read on an even second";
      }
    }
  }
  for (double pass = starts.back() + kPass; pass < kRunSeconds; pass += kPass) {
    if (rtc.distance_to_step(pass) > kMargin) {
      EXPECT_EQ(rtc.counter_at(pass) % 2, 1u) << "a pass at about " << pass << " s did not read on an even second";
    }
  }
}

class BrinmorSensorSchedule : public testing::Test {
 protected:
  static constexpr double kRunSeconds = 4.5;

  static void SetUpTestSuite() {
    scratch.open("brinmor_sensor_schedule");
    const std::string backup = (scratch / "backup.txt").string();
    passes = run(*scratch, "passes", {"Brinmor", kRunSeconds, {"--backup", backup}});
    after = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result passes;
  static inline Backup after;
};

TEST_F(BrinmorSensorSchedule, EveryPassReadsTheSensor) {
  ASSERT_TRUE(clean(passes));
  const auto& starts = passes.stats.sensor_starts;
  ASSERT_FALSE(starts.empty()) << describe(passes);
  EXPECT_LT(starts[0], 1.3) << "the first pass, once the sensor's power-on second is over";
  // a pass is the 2 s pause plus the drawing and the reading
  for (std::size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GT(starts[k] - starts[k - 1], 2.0);
    EXPECT_LT(starts[k] - starts[k - 1], 2.1);
  }
  EXPECT_LT(kRunSeconds - starts.back(), 2.0) << "the last pass read too";
  // the clock counts from the RTC's set-up: the screen shows the load values plus its count
  const RtcTrace rtc(after, kRunSeconds);
  EXPECT_TRUE(shows(passes, brinmor_screen(later(kBrinmorStart, rtc.counter_at(starts.back())))));
}

// ---------------------------------------------------------------- sensor failures

struct FailureRuns {
  Result absent, bad_checksum, stall;
  Backup after_stall;
};

FailureRuns failure_runs(const SuiteScratch& scratch, const std::string& image, double stall_seconds) {
  FailureRuns f;
  f.absent = run(*scratch, "absent", {image, kFirstPassSeconds, {"--sensor", "absent"}});
  f.bad_checksum = run(*scratch, "bad-checksum", {image, kFirstPassSeconds, {"--sensor", "bad-checksum"}});
  const std::string backup = (scratch / "stall-backup.txt").string();
  f.stall = run(*scratch, "stall", {image, stall_seconds, {"--sensor", "stall", "--backup", backup}});
  f.after_stall = read_backup(backup);
  return f;
}

constexpr char kTessaly[] = "Tessaly", kBrinmor[] = "Brinmor";

// One image's failure runs, made once for its suite.
template <const char* kImage>
class SensorFailures : public testing::Test {
 protected:
  // the first reading at about 1.15 s, the next two seconds later
  static constexpr double kStallSeconds = 3.5;
  static void SetUpTestSuite() {
    scratch.open(std::string(kImage) + "_sensor_failures");
    runs = failure_runs(scratch, kImage, kStallSeconds);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline FailureRuns runs;
};

class TessalySensorFailures : public SensorFailures<kTessaly> {
 protected:
  static std::vector<std::string> waiting(const DateTime& t) {
    return {date_line(t), tessaly_time_line(t), "", kWaitTemperature, kWaitHumidity};
  }
};

TEST_F(TessalySensorFailures, WithoutASensorTheWaitingTextsShowAndNoTitle) {
  ASSERT_TRUE(clean(runs.absent));
  EXPECT_TRUE(shows(runs.absent, waiting(kTessalyBase)));
  EXPECT_EQ(runs.absent.stats.sensor_start_count, 1);
  EXPECT_EQ(runs.absent.stats.sensor_answers, 0);
}

TEST_F(TessalySensorFailures, AWrongChecksumIsNotShown) {
  ASSERT_TRUE(clean(runs.bad_checksum));
  EXPECT_TRUE(shows(runs.bad_checksum, waiting(kTessalyBase)));
  EXPECT_EQ(runs.bad_checksum.stats.sensor_answers, 1) << "the sensor answered; its frame did not add up";
}

TEST_F(TessalySensorFailures, ASensorThatStallsMidFrameDoesNotStopTheClock) {
  ASSERT_TRUE(clean(runs.stall));
  const auto& starts = runs.stall.stats.sensor_starts;
  ASSERT_EQ(starts.size(), 2u) << "read on the first pass and again on the next even second" << describe(runs.stall);
  const RtcTrace rtc(runs.after_stall, kStallSeconds);
  EXPECT_TRUE(shows(runs.stall, waiting(later(kTessalyBase, rtc.counter_at(starts.back())))));
  EXPECT_EQ(rtc.counter_at(starts.back()), 2u);
}

class BrinmorSensorFailures : public SensorFailures<kBrinmor> {
 protected:
  static std::vector<std::string> error(const DateTime& t) {
    return {date_line(t), brinmor_time_line(t), "", kReadError, kReadError};
  }
};

TEST_F(BrinmorSensorFailures, WithoutASensorBothReadingLinesSayReadError) {
  ASSERT_TRUE(clean(runs.absent));
  EXPECT_TRUE(shows(runs.absent, error(kBrinmorStart)));
  EXPECT_EQ(runs.absent.stats.sensor_answers, 0);
}

TEST_F(BrinmorSensorFailures, AWrongChecksumIsNotShown) {
  ASSERT_TRUE(clean(runs.bad_checksum));
  EXPECT_TRUE(shows(runs.bad_checksum, error(kBrinmorStart)));
  EXPECT_EQ(runs.bad_checksum.stats.sensor_answers, 1);
}

TEST_F(BrinmorSensorFailures, ASensorThatStallsMidFrameDoesNotStopTheClock) {
  ASSERT_TRUE(clean(runs.stall));
  const auto& starts = runs.stall.stats.sensor_starts;
  ASSERT_EQ(starts.size(), 2u) << "read on both passes" << describe(runs.stall);
  const RtcTrace rtc(runs.after_stall, kStallSeconds);
  EXPECT_TRUE(shows(runs.stall, error(later(kBrinmorStart, rtc.counter_at(starts.back())))));
  EXPECT_EQ(rtc.counter_at(starts.back()), 2u);
}

}  // namespace
}  // namespace e2e
