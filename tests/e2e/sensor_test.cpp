// The DHT11 as the two images use it, watched on the sensor's wire (the start signals
// vboard's --stats lists) and on the screen: Tessaly reads it on its second pass (the
// first comes within the sensor's power-on second) whatever the second, and then on
// passes with an even second; Brinmor on every pass, the first one second into its pause; an absent sensor, a wrong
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
  static constexpr std::uint32_t kOddCount = 101;  // 19:06:41 on the second pass

  static void SetUpTestSuite() {
    scratch.open("tessaly_sensor_schedule");
    const std::string backup = (scratch / "backup.txt").string();
    new_board = run(*scratch, "new-board", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    // the counter steps half a second after power-on, before the second pass
    const std::string off = seconds_arg(off_to_reach(read_backup(backup), kOddCount - 1));
    passes = run(*scratch, "passes", {"Tessaly", kRunSeconds, {"--backup", backup, "--off", off}});
    after = read_backup(backup);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result new_board, passes;
  static inline Backup after;
};

TEST_F(TessalySensorSchedule, TheFirstReadingComesOnTheSecondPassEvenOnAnOddSecond) {
  ASSERT_TRUE(clean(new_board));
  ASSERT_TRUE(clean(passes));
  const auto& starts = passes.stats.sensor_starts;
  ASSERT_FALSE(starts.empty()) << describe(passes);
  const RtcTrace rtc(after, kRunSeconds);
  // the first pass (about 0.15 s) leaves the sensor its power-on second; the second, a
  // second later, reads straight after drawing the time
  EXPECT_GT(starts[0], 1.0) << "no start signal in the sensor's power-on second";
  EXPECT_LT(starts[0], 1.3) << "the second pass follows the first a second later";
  EXPECT_EQ(rtc.counter_at(starts[0]), kOddCount);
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
  static constexpr double kRunSeconds = 4.5;  // three passes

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
  EXPECT_GT(starts[0], 1.0) << "no start signal in the sensor's power-on second";
  EXPECT_LT(starts[0], 1.3) << "one second into the first pass's pause, once that second is over";
  // the first pass's reading falls mid-pause; later ones straight after the time, a pass
  // being the 2 s pause plus the drawing and the reading
  ASSERT_GE(starts.size(), 3u) << describe(passes);
  EXPECT_GT(starts[1] - starts[0], 1.0);
  EXPECT_LT(starts[1] - starts[0], 1.1);
  for (std::size_t k = 2; k < starts.size(); ++k) {
    EXPECT_GT(starts[k] - starts[k - 1], 2.0);
    EXPECT_LT(starts[k] - starts[k - 1], 2.1);
  }
  EXPECT_LT(kRunSeconds - starts.back(), 2.0) << "the last pass read too";
  EXPECT_TRUE(shows_brinmor_at(passes, starts.back()));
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
  // the first reading at about 1.17 s, the next about a second later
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

// The first reading comes on the second pass, which shows the next second.
TEST_F(TessalySensorFailures, WithoutASensorTheWaitingTextsShowAndNoTitle) {
  ASSERT_TRUE(clean(runs.absent));
  EXPECT_TRUE(shows(runs.absent, waiting(later(kTessalyBase, 1))));
  EXPECT_EQ(runs.absent.stats.sensor_start_count, 1);
  EXPECT_EQ(runs.absent.stats.sensor_answers, 0);
}

TEST_F(TessalySensorFailures, AWrongChecksumIsNotShown) {
  ASSERT_TRUE(clean(runs.bad_checksum));
  EXPECT_TRUE(shows(runs.bad_checksum, waiting(later(kTessalyBase, 1))));
  EXPECT_EQ(runs.bad_checksum.stats.sensor_answers, 1) << "the sensor answered; its frame did not add up";
}

TEST_F(TessalySensorFailures, ASensorThatStallsMidFrameDoesNotStopTheClock) {
  ASSERT_TRUE(clean(runs.stall));
  const auto& starts = runs.stall.stats.sensor_starts;
  ASSERT_EQ(starts.size(), 2u) << "read on the second pass and again on the next even second" << describe(runs.stall);
  // the fourth pass, at about 3.2 s, shows 3 s and leaves the sensor alone
  EXPECT_TRUE(shows(runs.stall, waiting(later(kTessalyBase, 3))));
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
  // the second pass, at about 2.2 s, shows 2 s
  EXPECT_TRUE(shows(runs.stall, error(later(kBrinmorStart, 2))));
}

}  // namespace
}  // namespace e2e
