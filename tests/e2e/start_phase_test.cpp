// Both clocks started at evenly spread phases of the RTC's second: a new board (the
// crystal ready at 50 moments spread over one second of the main loop), a warm start
// (the backup domain's divider put at 50 points of the second) and a warm start after
// power-off (the same, 100 s later). Wherever a second boundary falls in the start-up,
// the first screens show the date and time the RTC says. And a warm start with the
// boundary swept across the few microseconds where the start-up holds the tick off.
#include <algorithm>
#include <cmath>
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

// A warm start holds the RTC's tick off for a few microseconds, from the base date to the
// synchronisation with the count, between the full-screen clear and the first pass. Early
// in its start-up the firmware waits for the RTC's registers to resynchronise, i.e. for a
// crystal edge, so from then on a second boundary falls only on the crystal's 30.5 us
// grid, whatever the divider: the crystal's frequency error (--lse-ppm, -200 to +20 ppm,
// as a cold or hot crystal runs) moves it in between. The sweep finds the first pass's
// read of the calendar by probing runs, then puts the boundary at every 0.5 us over the
// 24 us before it, the hold-off and the writes it guards within.
constexpr double kEdgeUs = 1e6 / 32768;  // one crystal period
constexpr double kEarlierUs = 2.7;       // how much earlier +20 ppm brings a boundary at 0.135 s
constexpr double kSweepStepUs = 0.5;
constexpr double kSweepBeforeUs = 24, kSweepAfterUs = 2;
constexpr double kProbeSeconds = 0.5;  // the first pass drawn, the next boundary not yet come

// A second boundary `edges` crystal periods after power-on, on a crystal `ppm` off.
struct Boundary {
  std::uint32_t edges;
  double ppm;
};

// The boundary `us` microseconds after that of `edges` periods on a true crystal: the
// nearest edge at or before, moved on by the crystal's error (the reach of +20 to -200 ppm
// at 0.135 s is a little under one period: a point beyond it takes the nearest reachable).
Boundary boundary_at(std::uint32_t edges, double us) {
  const double periods = std::floor((us + kEarlierUs) / kEdgeUs);
  const auto e = static_cast<std::uint32_t>(edges + periods);
  const double rest = us - periods * kEdgeUs;
  return {e, std::clamp(-rest / (e / 32768.0), -200.0, 20.0)};
}

class TessalyHoldOffPhases : public testing::Test {
 protected:
  static Result start_at(const std::string& tag, Boundary b, double seconds) {
    const std::string path = (scratch / (tag + "-backup.txt")).string();
    std::ofstream(path) << "dr1 0xa5a5\nlseon 1\nrtcsel 1\nrtcen 1\nrtc_prl 32767\nrtc_div " << b.edges - 1
                        << "\nrtc_cnt " << kWarmCount << "\n";
    Result r = run(*scratch, tag, {"Tessaly", seconds, {"--backup", path, "--lse-ppm", std::to_string(b.ppm)}});
    ends.push_back(read_backup(path));
    return r;
  }
  // The first pass read the calendar after the boundary: its screen is no longer the start.
  static bool first_pass_after(Boundary b) {
    const Result r = start_at("probe" + std::to_string(probes++), b, kProbeSeconds);
    return r.lines.size() < 2 || r.lines[1] != tessaly_time_line(later(kTessalyBase, kWarmCount));
  }
  static void SetUpTestSuite() {
    scratch.open("tessaly_hold_off_phases");
    // whole periods, then fractions: the last boundary that comes before the first pass
    std::uint32_t before = 1638, after = 16384;  // 0.05 s, 0.5 s
    probes_ok = first_pass_after({before, 0}) && !first_pass_after({after, 0});
    if (!probes_ok) return;
    while (after - before > 1) {
      const std::uint32_t mid = before + (after - before) / 2;
      (first_pass_after({mid, 0}) ? before : after) = mid;
    }
    double early = 0, late = kEdgeUs;
    while (late - early > 0.25) {
      const double mid = (early + late) / 2;
      (first_pass_after(boundary_at(before, mid)) ? early : late) = mid;
    }
    first_read = before / 32768.0 + early * 1e-6;
    ends.clear();
    const int steps = static_cast<int>(std::lround((kSweepBeforeUs + kSweepAfterUs) / kSweepStepUs));
    for (int i = 0; i <= steps; ++i) {
      offsets.push_back(i * kSweepStepUs - kSweepBeforeUs);
      sweep.push_back(
          start_at("sweep" + std::to_string(i), boundary_at(before, early + offsets.back()), kFirstPassSeconds));
    }
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline bool probes_ok = false;
  static inline int probes = 0;
  static inline double first_read = 0;        // seconds after power-on, about
  static inline std::vector<double> offsets;  // us from the first pass's read
  static inline std::vector<Result> sweep;
  static inline std::vector<Backup> ends;
};

// Both boundaries (the swept one and the next, a second later) before the second pass:
// its screen and the count at the end are two seconds on, each second counted once.
TEST_F(TessalyHoldOffPhases, EachSecondIsCountedOnceWhereverTheBoundaryFallsInTheHoldOff) {
  ASSERT_TRUE(probes_ok) << "the probing runs did not find the first pass between 0.05 s and 0.5 s";
  ASSERT_EQ(sweep.size(), ends.size());
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    SCOPED_TRACE("boundary " + std::to_string(offsets[i]) + " us from the first pass's read at about " +
                 std::to_string(first_read) + " s");
    ASSERT_TRUE(clean(sweep[i]));
    EXPECT_EQ(ends[i].rtc_cnt, kWarmCount + 2);
    EXPECT_TRUE(shows(sweep[i], tessaly_screen(later(kTessalyBase, kWarmCount + 2))));
  }
}

// `image` started on a new board with its crystal ready at each phase, the backup domain
// it leaves read back.
std::vector<Start> cold_sweep(const SuiteScratch& scratch, const char* image) {
  std::vector<Start> cold;
  for (int k = 0; k < kPhases; ++k) {
    const std::string tag = "phase" + std::to_string(k);
    const std::string backup = (scratch / (tag + "-backup.txt")).string();
    cold.push_back(
        {k, run(*scratch, tag, {image, kColdSeconds, {"--backup", backup, "--lse-startup", lse_startup(k)}}), {}});
    cold.back().after = read_backup(backup);
  }
  return cold;
}

class TessalyColdStartPhases : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("tessaly_cold_phases");
    cold = cold_sweep(scratch, "Tessaly");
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
    cold = cold_sweep(scratch, "Brinmor");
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
