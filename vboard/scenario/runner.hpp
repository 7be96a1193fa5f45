// Runs a scenario's steps, or the command line's checks, on a session, and says how
// each went. Exit statuses: 0 every step passed, 3 a step failed, 1 the firmware
// failed (misused the hardware or took a fault).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "scenario/scenario.hpp"
#include "scenario/session.hpp"

namespace vboard::scenario {

inline constexpr int kPassed = 0, kFirmwareFailed = 1, kBadScenario = 2, kStepFailed = 3;

struct StepResult {
  enum class Status { Passed, Failed, Error, Skipped };
  std::string name;  // "line 5: wait-screen /23\.0/ within 3 s"
  Status status = Status::Skipped;
  double at = 0;        // simulated seconds when it ended
  double wall = 0;      // wall seconds it took
  std::string message;  // failed or error: the first line of the report
  std::string report;   // failed or error: what was expected, the screen, the console's tail
};

struct Outcome {
  int status = kPassed;
  std::vector<StepResult> steps;
  double seconds = 0, wall = 0;  // simulated and wall time of the whole run
};

// Runs every step (those after a failure are skipped) and prints a line a step to `log`
// (may be null) and the failure's report to stderr.
Outcome run_scenario(const Scenario& scenario, Session& session, std::FILE* log);

// --expect-screen, --expect-console, --fail-console, --timeout.
struct Checks {
  std::vector<Pattern> expect_screen, expect_console, fail_console;
  std::optional<double> timeout;
  bool any() const { return !expect_screen.empty() || !expect_console.empty() || !fail_console.empty() || timeout; }
};
// Runs until every expectation holds (ending the run there), a --fail-console line comes,
// or the time-out (else --seconds) passes.
Outcome run_checks(const Checks& checks, double seconds, Session& session, std::FILE* log);

// What the board shows now: its screen and its console's last lines, indented.
std::string board_state(Session& session);

}  // namespace vboard::scenario
