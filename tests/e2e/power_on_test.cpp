// What a person watching a new board sees in its first five seconds, read off the panel
// every 0.1 s of simulated time, at the fast, typical and slow ends of every part's
// timing: the clock ticks from the first pass on (a second apart in Tessaly, two in
// Brinmor), neither stalling nor skipping; the first reading is on the screen once the
// sensor has passed its power-on second, with what the image shows for a reading not yet
// taken until then; and the console stays silent, since nothing is wrong.
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board.hpp"
#include "console.hpp"
#include "e2e_support.hpp"
#include "models/panel.hpp"
#include "options.hpp"
#include "stm32f103ze.hpp"

namespace e2e {
namespace {

constexpr double kStep = 0.1, kWatchSeconds = 5.0;
// The sensor takes its first start signal a second after power-on; a pass that reads
// ends about 25 ms after it begins.
constexpr double kFirstReadingBy = 1.3;
constexpr double kTimeLineBy = 0.5;  // the first pass, after the panel's bring-up

struct Case {
  const char* image;
  const char* corner;
  int seconds_per_pass;  // how far the time line moves from one pass to the next
  std::string (*time_line)(const DateTime&);
  DateTime start;
  std::vector<std::string> before_reading;  // lines 2 to 4 until the first reading (blank ones at the end not shown)
  std::string title;
};

std::vector<std::string> waiting() { return {"", kWaitTemperature, kWaitHumidity}; }

std::string name_of(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.image) + "_" + info.param.corner;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* corner : {"fast", "typ", "slow"}) {
    out.push_back({"Tessaly", corner, 1, tessaly_time_line, kTessalyBase, waiting(), kTessalyTitle});
    out.push_back({"Brinmor", corner, 2, brinmor_time_line, kBrinmorStart, {}, kBrinmorTitle});
  }
  return out;
}

struct Sample {
  double t;
  std::vector<std::string> lines;
};

struct Watch {
  std::vector<Sample> samples;
  std::string console;
  std::string failure;
};

// A new board (no backup file: the crystal starts from cold) run in steps of kStep.
Watch watch(const Case& c) {
  const std::string elf = vboard_run::image(c.image).string();
  const std::vector<const char*> argv = {"vboard", elf.c_str(), "--timing", c.corner, "--console", "/dev/null"};
  const vboard::Options o = vboard::parse_options(static_cast<int>(argv.size()), argv.data());
  vboard::Board board(o);
  Watch w;
  for (int k = 1; k <= static_cast<int>(std::lround(kWatchSeconds / kStep)); ++k) {
    const double t = k * kStep;
    if (board.run_until(vboard::Board::ticks_of(t)) != vboard::Board::RunEnd::Time) {
      w.failure = board.failed() ? board.failure() : "the run stopped";
      break;
    }
    Sample s{t, {}};
    std::istringstream text(vboard::screen_text(board.parts().panel.visible()));
    for (std::string l; std::getline(text, l);) s.lines.push_back(l);
    w.samples.push_back(s);
  }
  const auto& raw = board.console().raw();
  w.console.assign(raw.begin(), raw.end());
  return w;
}

// The seconds after `c.start` that the time line shows, if it shows one of the first 20.
std::optional<int> shown_second(const Case& c, const Sample& s) {
  if (s.lines.size() < 2) return std::nullopt;
  for (int n = 0; n < 20; ++n)
    if (s.lines[1] == c.time_line(later(c.start, static_cast<std::uint64_t>(n)))) return n;
  return std::nullopt;
}

bool has_reading(const Case& c, const Sample& s) {
  return s.lines.size() == 5 && s.lines[2] == c.title && s.lines[3] == kTemperature && s.lines[4] == kHumidity;
}

std::string screen_at(const Sample& s) {
  std::string out = "\n  the screen at " + std::to_string(s.t) + " s:\n";
  for (const std::string& l : s.lines) out += "    " + l + "\n";
  return out;
}

class PowerOn : public testing::TestWithParam<Case> {};

TEST_P(PowerOn, TheClockTicksFromTheFirstPassTheReadingComesAfterTheSensorsFirstSecondAndTheConsoleIsSilent) {
  const Case& c = GetParam();
  const Watch w = watch(c);
  ASSERT_EQ(w.failure, "");
  EXPECT_EQ(w.console, "") << "a sound board has nothing to report";

  std::optional<int> last;  // the second on the time line, and since when
  int held = 0;
  const Sample* first_reading = nullptr;
  for (const Sample& s : w.samples) {
    const std::optional<int> n = shown_second(c, s);
    if (!n) {
      EXPECT_LT(s.t, kTimeLineBy) << "no time line" << screen_at(s);
      continue;
    }
    ASSERT_EQ(s.lines.at(0), date_line(c.start)) << screen_at(s);
    if (last && *n == *last) {
      ++held;
      EXPECT_LE(held * kStep, c.seconds_per_pass + 0.1 + 1e-9) << "second " << *n << " stays" << screen_at(s);
    } else {
      EXPECT_EQ(*n, last ? *last + c.seconds_per_pass : 0) << "the time line moved on wrongly" << screen_at(s);
      last = n;
      held = 1;
    }
    if (!first_reading && has_reading(c, s)) first_reading = &s;
    if (!first_reading) {
      EXPECT_EQ(std::vector<std::string>(s.lines.begin() + 2, s.lines.end()), c.before_reading)
          << "before the first reading" << screen_at(s);
    }
  }
  ASSERT_NE(first_reading, nullptr) << "no reading in " << kWatchSeconds << " s";
  EXPECT_LE(first_reading->t, kFirstReadingBy + 1e-9) << screen_at(*first_reading);
  ASSERT_TRUE(last);
  EXPECT_GE(*last, static_cast<int>(kWatchSeconds) - 1 - c.seconds_per_pass) << "the clock ran on to the end";
}

INSTANTIATE_TEST_SUITE_P(NewBoards, PowerOn, testing::ValuesIn(cases()), name_of);

}  // namespace
}  // namespace e2e
