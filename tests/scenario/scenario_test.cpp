// Scenario files and the command line's checks, through the vboard program as a user runs
// them: every step kind passing and failing once, a bad scenario for each kind of error,
// and the exit statuses.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace {

using vboard_run::Request;
using vboard_run::Result;
using vboard_run::ScratchDir;

// Writes `options` and `steps` as a scenario; the first step is on line options.size() + 2.
std::string write_scenario(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& options,
                           const std::vector<std::string>& steps) {
  // The scenario file is named after the case inside the scratch folder, so each case's file is
  // its own.
  const std::string path = (dir / (name + ".yaml")).string();
  std::ofstream out(path);
  // Options are top-level keys, one per line, before "steps:". That puts "steps:" on line
  // options.size() + 1 and the first step on the line after.
  for (const std::string& o : options) out << o << "\n";
  out << "steps:\n";
  for (const std::string& s : steps) out << "  - " << s << "\n";
  return path;
}

// Extra arguments are appended after "--scenario path", so they come later on the command line
// than the scenario.
Result run_scenario(const ScratchDir& dir, const std::string& name, const std::string& path,
                    std::vector<std::string> args = {}) {
  Request request{"Tessaly", 1.0, {"--scenario", path}};
  request.args.insert(request.args.end(), args.begin(), args.end());
  return vboard_run::run(dir, name, request);
}

// The command, stdout and stderr are all attached to a failure so a failed run can be read without
// rerunning it.
std::string describe(const Result& r) { return "\n" + r.command + "\nstdout:\n" + r.screen + "stderr:\n" + r.err; }

struct StepCase {
  const char* name;
  std::vector<std::string> options;
  // Only the first "DIR" in a step is replaced.
  std::vector<std::string> steps;  // "DIR" stands for the scratch folder
  int failing_step;                // index into steps, -1: the scenario passes
};

// Before and after a reset or power-off this waits for the screen to be drawn again, so the next
// step sees a fresh boot.
const std::string kReading = "wait-screen: {match: '当前湿度 : 45\\.0%', timeout: 3}";  // the first pass drawn whole

// Each step kind passing, and failing (or, for the steps that act, failing the check that
// shows their effect).
const StepCase kStepCases[] = {
    {"run", {}, {"run: 1.5", "expect-screen: '当前温度 : 23\\.0℃'"}, -1},
    {"run_too_short", {}, {"run: 0.5", "expect-screen: '当前温度'"}, 1},
    {"wait_screen", {}, {"wait-screen: {match: '当前温度 : 23\\.0℃', timeout: 3}"}, -1},
    {"wait_screen_times_out", {}, {"wait-screen: {match: '当前温度 : 99', timeout: 2}"}, 0},
    {"wait_console", {"spi: dead"}, {"wait-console: {match: 'FLASH-ERROR.*errorCode', timeout: 1}"}, -1},
    {"wait_console_times_out", {}, {"wait-console: {match: 'FLASH-ERROR', timeout: 1}"}, 0},
    {"expect_console", {"spi: dead"}, {"run: 0.5", "expect-console: 'errorCode = 0'"}, -1},
    {"expect_console_missing", {}, {"run: 0.5", "expect-console: 'FLASH-ERROR'"}, 1},
    {"expect_no_console", {}, {"run: 0.5", "expect-no-console: 'FLASH-ERROR'"}, -1},
    {"expect_no_console_printed", {"spi: dead"}, {"run: 0.5", "expect-no-console: 'FLASH-ERROR'"}, 1},
    {"expect_pin", {}, {"run: 0.5", "expect-pin: {pin: PD6, level: 1}"}, -1},
    {"expect_pin_other_level", {}, {"run: 0.5", "expect-pin: {pin: PD6, level: 0}"}, 1},
    {"sensor", {}, {"sensor: '30.5,50.0'", "wait-screen: {match: '当前温度 : 30\\.5℃', timeout: 3}"}, -1},
    {"sensor_absent", {}, {"sensor: absent", "wait-screen: {match: '当前温度 : 23', timeout: 3}"}, 1},
    {"reset", {}, {kReading, "reset: true", kReading}, -1},
    {"reset_clears_the_screen", {}, {kReading, "reset: true", "run: 0.3", "expect-screen: '当前湿度'"}, 3},
    {"power_off", {}, {kReading, "power-off: 10", kReading}, -1},
    {"power_off_blanks_the_screen", {}, {kReading, "power-off: 10", "expect-screen: '当前湿度'"}, 2},
    {"battery_lost", {}, {"run: 4", "battery-lost: true", "wait-screen: {match: '19 ：05 ：[01]$', timeout: 1}"}, -1},
    {"battery_kept", {}, {"run: 4", "power-off: 0", "wait-screen: {match: '19 ：05 ：[01]$', timeout: 1}"}, 2},
    {"screenshot", {}, {kReading, "screenshot: DIR/same.png", "compare-screenshot: DIR/same.png"}, -1},
    {"compare_screenshot_differs",
     {},
     {kReading, "screenshot: DIR/before.png", "sensor: '30.0,50.0'",
      "wait-screen: {match: '当前温度 : 30\\.0℃', timeout: 3}", "compare-screenshot: DIR/before.png"},
     4},
};

// The cases' names in test names and messages, not their bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

// Each case writes its own scenario and runs it in its own scratch folder.
class StepKind : public testing::TestWithParam<StepCase> {};

TEST_P(StepKind, PassesOrFailsNamingItsLine) {
  const StepCase& c = GetParam();
  const ScratchDir dir(std::string("scenario-") + c.name);
  std::vector<std::string> steps;
  for (std::string s : c.steps) {
    // find locates only the first occurrence, so a step may mention DIR at most once.
    if (const auto at = s.find("DIR"); at != std::string::npos) s.replace(at, 3, dir.path().string());
    steps.push_back(s);
  }
  const std::string path = write_scenario(dir, c.name, c.options, steps);
  const Result r = run_scenario(dir, c.name, path);
  if (c.failing_step < 0) {
    EXPECT_EQ(r.status, 0) << describe(r);
    return;
  }
  const int line = static_cast<int>(c.options.size()) + 2 + c.failing_step;
  // Status 3 marks a step that failed. It is kept apart from 2 for a bad scenario and 1 for a
  // firmware fault.
  EXPECT_EQ(r.status, 3) << describe(r);
  EXPECT_NE(r.err.find(path + ":" + std::to_string(line) + ": step failed at "), std::string::npos) << describe(r);
  // A failing step must report both the screen and the console's last lines.
  EXPECT_NE(r.err.find("  the screen:\n"), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find("  the console's last lines:\n"), std::string::npos) << describe(r);
  // A differing comparison must leave the actual capture and a diff image beside the reference,
  // named from its stem.
  if (std::string(c.name) == "compare_screenshot_differs") {
    EXPECT_TRUE(std::filesystem::exists(dir / "before.actual.png")) << describe(r);
    EXPECT_TRUE(std::filesystem::exists(dir / "before.diff.png")) << describe(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenario, StepKind, testing::ValuesIn(kStepCases),
                         [](const testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

struct BadCase {
  const char* name;
  // The text is written verbatim, so line is counted from the file's first line.
  const char* text;  // the whole file
  int line;
  const char* says;
};

const BadCase kBadCases[] = {
    {"unknown_step", "steps:\n  - wait-scren: {match: x, timeout: 1}\n", 2, "unknown step 'wait-scren'"},
    {"bad_regex", "steps:\n  - run: 1\n  - expect-screen: '(23'\n", 3, "bad regular expression '(23'"},
    {"negative_time", "steps:\n  - run: -1\n", 2, "run wants a number of seconds from 0"},
    {"negative_timeout", "steps:\n  - wait-screen: {match: x, timeout: -2}\n", 2, "timeout wants a number of seconds"},
    {"missing_member", "steps:\n  - wait-console: {match: x}\n", 2, "wait-console needs 'timeout'"},
    {"bad_pin", "steps:\n  - expect-pin: {pin: PZ9, level: 1}\n", 2, "expect-pin wants a pin PA0..PG15"},
    {"bad_sensor", "steps:\n  - sensor: warm\n", 2, "sensor wants"},
    {"reset_not_true", "steps:\n  - reset: 1\n", 2, "reset takes only true"},
    {"two_keys", "steps:\n  - run: 1\n    reset: true\n", 2, "a step is a map with one key"},
    {"unknown_option", "timng: slow\nsteps:\n  - run: 1\n", 1, "unknown option --timng"},
    {"bad_option_value", "timing: sloow\nsteps:\n  - run: 1\n", 1, "--timing wants"},
    {"command_line_only", "seconds: 3\nsteps:\n  - run: 1\n", 1, "'seconds' is given on the command line"},
    {"no_steps", "timing: slow\n", 1, "the scenario has no 'steps:'"},
    {"not_yaml", "steps:\n  - run: [1\n", 3, "not valid YAML"},
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadScenario : public testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, ExitsTwoNamingItsLine) {
  const BadCase& c = GetParam();
  const ScratchDir dir(std::string("bad-scenario-") + c.name);
  const std::string path = (dir / "bad.yaml").string();
  // The temporary stream is flushed and closed at the end of this statement, before the run reads
  // the file.
  std::ofstream(path) << c.text;
  const Result r = run_scenario(dir, "bad", path);
  EXPECT_EQ(r.status, 2) << describe(r);
  EXPECT_NE(r.err.find(path + ":" + std::to_string(c.line) + ":"), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Scenario, BadScenario, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The file's "sensor: absent" makes the wait fail with 3. The same file run with --sensor on the
// command line passes, so the command line wins.
TEST(Scenario, OptionsAtTheTopGiveWayToTheCommandLine) {
  const ScratchDir dir("scenario-options");
  const std::string path =
      write_scenario(dir, "absent", {"sensor: absent"}, {"wait-screen: {match: '当前温度 : 23\\.0℃', timeout: 3}"});
  EXPECT_EQ(run_scenario(dir, "as-written", path).status, 3);
  const Result r = run_scenario(dir, "overridden", path, {"--sensor", "23.0,45.0"});
  EXPECT_EQ(r.status, 0) << describe(r);
}

TEST(Scenario, FirmwareFaultExitsOne) {
  const ScratchDir dir("scenario-fault");
  const std::string path = write_scenario(dir, "fault", {}, {"run: 0.1"});
  const Result r = vboard_run::run(
      dir, "fault", Request{std::string(FW_OUTPUT_DIR) + "/vboard-testfw/vbtest_fault.elf", 1.0, {"--scenario", path}});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find(path + ":2: the firmware failed at "), std::string::npos) << describe(r);
}

struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // On success this text is sought on stdout, otherwise on stderr.
  const char* says;  // on stdout (passed) or stderr (failed)
};

// --timeout 1.5 is echoed with three decimals as "1.500 s".
const CheckCase kCheckCases[] = {
    {"expect_screen", {"--expect-screen", "当前温度 : 23\\.0℃", "--timeout", "4"}, 0, "vboard: checks passed at 1."},
    {"expect_screen_times_out",
     {"--expect-screen", "当前温度 : 99", "--timeout", "1.5"},
     3,
     "not seen within 1.500 s: --expect-screen /当前温度 : 99/"},
    {"expect_console",
     {"--spi", "dead", "--expect-console", "FLASH-ERROR", "--timeout", "1"},
     0,
     "checks passed at 0."},
    {"fail_console",
     {"--spi", "dead", "--fail-console", "FLASH-ERROR", "--timeout", "3"},
     3,
     "matches --fail-console /FLASH-ERROR/"},
    {"fail_console_quiet", {"--fail-console", "FLASH-ERROR", "--seconds", "1"}, 0, "checks passed at 1.000 s"},
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CommandLineCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(CommandLineCheck, EndsAsSoonAsItIsDecided) {
  const CheckCase& c = GetParam();
  const ScratchDir dir(std::string("checks-") + c.name);
  const Result r = vboard_run::run(dir, c.name, Request{"Tessaly", 5.0, c.args});
  EXPECT_EQ(r.status, c.status) << describe(r);
  // A passing run reports on stdout and a failing one on stderr, so the text is sought in the
  // stream matching the status.
  EXPECT_NE((c.status == 0 ? r.screen : r.err).find(c.says), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Scenario, CommandLineCheck, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

}  // namespace
