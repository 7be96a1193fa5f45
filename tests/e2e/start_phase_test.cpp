// Both clocks started at evenly spread phases of the RTC's second: a new board (the
// crystal ready at 50 moments spread over one second of the main loop), a warm start
// (the backup domain's divider put at 50 points of the second) and a warm start after
// power-off (the same, 100 s later). Wherever a second boundary falls in the start-up,
// the first screens show the date and time the RTC says.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

constexpr int kPhases = 50;
constexpr std::uint32_t kWarmCount = 1000;  // a warm board's RTC counter at the start
constexpr double kOffSeconds = 100;         // whole seconds: the phase is kept across them
// A new board: the crystal's typical start-up, then up to a second later; the RTC takes
// it on the next pass, which has been drawn by then.
constexpr double kColdSeconds = 4.5;
constexpr double kBrinmorWarmSeconds = 2.5;  // Brinmor's first two passes

// The phase of run k: the fraction of a second, in the middle of its 1/50.
double phase(int k) { return (k + 0.5) / kPhases; }

// A warm board's backup domain whose next second comes phase(k) seconds after power-on.
std::string write_warm_backup(const SuiteScratch& scratch, const std::string& tag, int k, bool marker) {
  std::string path = (scratch / (tag + "-backup.txt")).string();
  std::ofstream out(path);
  if (marker) out << "dr1 0xa5a5\n";
  const auto edges = static_cast<std::uint32_t>(phase(k) * 32768.0 + 0.5);
  out << "lseon 1\nrtcsel 1\nrtcen 1\nrtc_prl 32767\nrtc_div " << edges - 1 << "\nrtc_cnt " << kWarmCount << "\n";
  return path;
}

struct Start {
  int phase;
  Result run;
  Backup after;
};

std::string lse_startup(int k) { return seconds_arg(2.5 + phase(k)); }

// The seconds past `start` that a Tessaly screen shows (after a reading), if 0, 1 or 2.
std::optional<std::uint32_t> seconds_shown(const Result& r, std::uint32_t start) {
  for (std::uint32_t n = 0; n <= 2; ++n)
    if (r.lines == tessaly_screen(later(kTessalyBase, start + n))) return n;
  return std::nullopt;
}

// A warm start's second pass, about 1.15 s after power-on, shows the RTC's count as it
// stood then: one second on when the phase is later than the pass (the next second not
// yet come), two when it is earlier. So across the phases, in order, the screen shows 2
// up to one cut and 1 after it, the cut being where the passes run (the first pass comes
// once the start-up is done, about 0.14 s after power-on, the second a second and a few
// ms later). A second counted twice or lost in the start-up shows as a run out of step.
testing::AssertionResult one_cut(const std::vector<Start>& starts, std::uint32_t start) {
  std::optional<double> cut;
  for (const Start& s : starts) {
    const std::optional<std::uint32_t> n = seconds_shown(s.run, start);
    if (!n || *n == 0)
      return testing::AssertionFailure() << "phase " << phase(s.phase) << ": not " << start + 1 << " or " << start + 2
                                         << describe(s.run);
    if (*n == 2 && cut)
      return testing::AssertionFailure() << "phase " << phase(s.phase) << " shows two seconds on, after phase " << *cut
                                         << " showed one" << describe(s.run);
    if (*n == 1 && !cut) cut = phase(s.phase);
  }
  if (!cut || *cut < 0.1 || *cut > 0.2)
    return testing::AssertionFailure() << "the passes are not where a warm start puts them (cut at "
                                       << (cut ? *cut : 1.0) << ")";
  return testing::AssertionSuccess();
}

class TessalyWarmStartPhases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_warm_phases");
    for (int k = 0; k < kPhases; ++k) {
      const std::string tag = "phase" + std::to_string(k);
      std::string backup = write_warm_backup(scratch, tag + "-warm", k, true);
      warm.push_back({k, run(*scratch, tag + "-warm", {"Tessaly", kFirstPassSeconds, {"--backup", backup}}), {}});
      warm.back().after = read_backup(backup);
      backup = write_warm_backup(scratch, tag + "-off", k, true);
      off.push_back({k,
                     run(*scratch, tag + "-off",
                         {"Tessaly", kFirstPassSeconds, {"--backup", backup, "--off", seconds_arg(kOffSeconds)}}),
                     {}});
      off.back().after = read_backup(backup);
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline std::vector<Start> warm, off;
};

// The RTC's count at the end of a run that started with `start` and the given phase.
std::uint32_t count_after(std::uint32_t start, int k, double seconds) {
  // steps at phase(k), phase(k) + 1, ... up to `seconds`
  return start + (phase(k) <= seconds ? 1 + static_cast<std::uint32_t>(seconds - phase(k)) : 0);
}

TEST_F(TessalyWarmStartPhases, TheFirstScreensShowTheRtcTimeAndTheCounterIsLeftAlone) {
  for (const std::vector<Start>* kind : {&warm, &off}) {
    const std::uint32_t start = kWarmCount + (kind == &off ? static_cast<std::uint32_t>(kOffSeconds) : 0);
    for (const Start& s : *kind) {
      SCOPED_TRACE((kind == &off ? "after power-off, phase " : "warm, phase ") + std::to_string(phase(s.phase)));
      ASSERT_TRUE(clean(s.run));
      EXPECT_EQ(s.after.dr[0], 0xA5A5);
      EXPECT_EQ(s.after.rtc_cnt, count_after(start, s.phase, kFirstPassSeconds));
    }
    EXPECT_TRUE(one_cut(*kind, start)) << (kind == &off ? "after power-off" : "warm");
  }
}

class TessalyColdStartPhases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_cold_phases");
    for (int k = 0; k < kPhases; ++k) {
      const std::string tag = "phase" + std::to_string(k);
      const std::string backup = (scratch / (tag + "-backup.txt")).string();
      cold.push_back(
          {k,
           run(*scratch, tag, {"Tessaly", kColdSeconds, {"--backup", backup, "--lse-startup", lse_startup(k)}}),
           {}});
      cold.back().after = read_backup(backup);
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline std::vector<Start> cold;
};

// Counted on the core clock from the first pause (about 0.15 s), then on the crystal: by
// the end, the seconds since the first pause, or one less (where the crystal's set-up put
// its second).
TEST_F(TessalyColdStartPhases, TheClockCountsOnThroughTheCrystalsStart) {
  for (const Start& s : cold) {
    SCOPED_TRACE("crystal ready at " + lse_startup(s.phase) + " s");
    ASSERT_TRUE(clean(s.run));
    EXPECT_EQ(s.after.rtcsel, 1u) << "on the crystal";
    EXPECT_EQ(s.after.dr[0], 0xA5A5);
    EXPECT_GE(s.after.rtc_cnt, 3u);
    EXPECT_LE(s.after.rtc_cnt, 4u);
    EXPECT_TRUE(shows_counted_clock(s.run, kTessalyBase, s.after.rtc_cnt, tessaly_screen));
  }
}

// Brinmor sets its RTC up afresh at every start (a backup-domain reset, the crystal
// started again), so a warm board's divider must not show through.
testing::AssertionResult shows_brinmor_load_time(const Start& s) {
  if (const auto c = clean(s.run); !c) return c;
  if (s.run.stats.sensor_starts.empty()) return testing::AssertionFailure() << "no reading" << describe(s.run);
  // the last pass read about 20 ms after it began
  return shows_brinmor_at(s.run, s.run.stats.sensor_starts.back() - 0.02);
}

class BrinmorColdStartPhases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("brinmor_cold_phases");
    for (int k = 0; k < kPhases; ++k) {
      const std::string tag = "phase" + std::to_string(k);
      const std::string backup = (scratch / (tag + "-backup.txt")).string();
      cold.push_back(
          {k,
           run(*scratch, tag, {"Brinmor", kColdSeconds, {"--backup", backup, "--lse-startup", lse_startup(k)}}),
           {}});
      cold.back().after = read_backup(backup);
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline std::vector<Start> cold;
};

TEST_F(BrinmorColdStartPhases, TheClockCountsOnThroughTheCrystalsStart) {
  for (const Start& s : cold) {
    SCOPED_TRACE("crystal ready at " + lse_startup(s.phase) + " s");
    EXPECT_TRUE(shows_brinmor_load_time(s));
    EXPECT_EQ(s.after.rtcsel, 1u) << "on the crystal";
  }
}

class BrinmorWarmStartPhases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("brinmor_warm_phases");
    for (int k = 0; k < kPhases; ++k) {
      const std::string tag = "phase" + std::to_string(k);
      for (const bool after_off : {false, true}) {
        const std::string name = tag + (after_off ? "-off" : "-warm");
        const std::string backup = write_warm_backup(scratch, name, k, false);
        std::vector<std::string> args = {"--backup", backup, "--lse-startup", lse_startup(k)};
        if (after_off) args.insert(args.end(), {"--off", seconds_arg(kOffSeconds)});
        (after_off ? off : warm).push_back({k, run(*scratch, name, {"Brinmor", kBrinmorWarmSeconds, args}), {}});
      }
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline std::vector<Start> warm, off;
};

TEST_F(BrinmorWarmStartPhases, TheFirstScreensShowTheLoadTimeCountedOn) {
  for (const std::vector<Start>* kind : {&warm, &off}) {
    for (const Start& s : *kind) {
      SCOPED_TRACE(std::string(kind == &off ? "after power-off" : "warm") + ", divider at phase " +
                   std::to_string(phase(s.phase)));
      EXPECT_TRUE(shows_brinmor_load_time(s));
    }
  }
}

}  // namespace
}  // namespace e2e
