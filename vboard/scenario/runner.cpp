/*
 * Drives a session through a scenario's steps, or through the command line's checks, and records a
 * StepResult for each. perform turns a step into Session calls and returns the failure text.
 * run_scenario then classifies the step, letting a firmware failure reported by the session
 * outrank the step's own failure, and performs no further steps once one has not passed. report
 * adds the board's screen and console tail to the failure text. print writes the step line to the
 * log before the report goes to stderr. run_checks wraps a single watch loop, run in slices of
 * simulated time, in one result.
 */
#include "scenario/runner.hpp"

#include <chrono>
#include <sstream>

#include "models/screen.hpp"
#include "scenario/picture_compare.hpp"

namespace vboard::scenario {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Step::Kind;
using Source = Session::Source;

std::string indented(const std::string& text) {
  // Empty text still yields a line, so a report shows that the screen or console was blank.
  if (text.empty()) return "    (nothing)\n";
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out += "    | " + line + "\n";
  return out;
}

std::string seconds_text(double s) {
  char buffer[32];
  // Three decimals: 2.5 gives "2.500 s".
  std::snprintf(buffer, sizeof buffer, "%.3f s", s);
  return buffer;
}

// Why a step failed, or nothing when it passed.
std::optional<std::string> perform(const Step& s, Session& session) {
  const auto test = [&s](const std::string& line) { return s.pattern.matches(line); };
  switch (s.kind) {
    // The board's failure is not read here; run_scenario asks the session after every step.
    case Kind::Run: session.run(s.seconds); return std::nullopt;
    case Kind::WaitScreen:
      // session.wait keeps running the board in slices until a line matches or the time-out
      // passes; for the console it looks only at lines from the one being written when the wait
      // began.
      if (session.wait(Source::Screen, test, s.seconds)) return std::nullopt;
      return "no line of the screen matched /" + s.pattern.source + "/ within " + seconds_text(s.seconds);
    case Kind::WaitConsole:
      if (session.wait(Source::Console, test, s.seconds)) return std::nullopt;
      return "the console printed no line that matched /" + s.pattern.source + "/ within " + seconds_text(s.seconds);
    case Kind::ExpectScreen:
      // An expect step runs no time: it checks the screen as it is now, or the whole console
      // printed so far.
      if (session.holds(Source::Screen, test)) return std::nullopt;
      return "no line of the screen matches /" + s.pattern.source + "/";
    case Kind::ExpectConsole:
      if (session.holds(Source::Console, test)) return std::nullopt;
      return "no line of the console so far matches /" + s.pattern.source + "/";
    case Kind::ExpectNoConsole:
      if (!session.holds(Source::Console, test)) return std::nullopt;
      return "a line of the console matches /" + s.pattern.source + "/, which it should not";
    case Kind::ExpectPin: {
      const bool level = session.pin(s.pin);
      if (level == s.level) return std::nullopt;
      return std::string("P") + s.pin.port + std::to_string(s.pin.number) + " is " + (level ? "1" : "0") +
             ", expected " + (s.level ? "1" : "0");
    }
    case Kind::Sensor: session.set_sensor(s.sensor); return std::nullopt;
    case Kind::Reset: session.reset(); return std::nullopt;
    case Kind::PowerOff: session.power_off(s.seconds); return std::nullopt;
    case Kind::BatteryLost: session.battery_lost(); return std::nullopt;
    case Kind::Screenshot: write_png(s.file, session.frame()); return std::nullopt;
    case Kind::CompareScreenshot: {
      const PictureDifference d = compare_with_reference(session.frame(), s.file);
      if (d.same) return std::nullopt;
      return "the panel's picture is not " + s.file + ": " + d.summary;
    }
  }
  return std::nullopt;
}

const char* status_word(StepResult::Status s) {
  switch (s) {
    case StepResult::Status::Passed: return "ok";
    case StepResult::Status::Failed: return "FAILED";
    case StepResult::Status::Error: return "FIRMWARE FAILED";
    case StepResult::Status::Skipped: return "skipped";
  }
  return "";
}

// Fills in the result of a step that did not pass, and prints its report.
void report(StepResult& r, const std::string& where, const std::string& step, const std::string& what,
            Session& session) {
  r.message = what;
  r.report = where + ": " + (r.status == StepResult::Status::Error ? "the firmware failed" : "step failed") + " at " +
             seconds_text(r.at) + " (simulated): " + step + ": " + what + "\n" + board_state(session);
}

// The step's line on `log`, then its report on stderr, in that order on a terminal.
void print(const StepResult& r, std::FILE* log) {
  if (log) {
    // The status word is padded to 9 columns and the simulated time right-aligned in 10, so the
    // names line up.
    std::fprintf(log, "  %-9s %10s  %s\n", status_word(r.status), seconds_text(r.at).c_str(), r.name.c_str());
    // Flushing the log before writing to stderr keeps the step line above its report when both
    // reach one terminal.
    std::fflush(log);
  }
  if (!r.report.empty()) {
    std::fputs(r.report.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

std::string board_state(Session& session) {
  return "  the screen:\n" + indented(session.screen_text()) + "  the console's last lines:\n" +
         indented(session.console_tail());
}

Outcome run_scenario(const Scenario& scenario, Session& session, std::FILE* log) {
  Outcome out;
  const auto start = Clock::now();
  for (const Step& s : scenario.steps) {
    StepResult r;
    r.name = "line " + std::to_string(s.line) + ": " + s.describe();
    // After a step that did not pass, the rest are recorded with the default Skipped status and
    // are not performed.
    if (out.status != kPassed) {
      out.steps.push_back(r);
      continue;
    }
    const auto step_start = Clock::now();
    const std::optional<std::string> why = perform(s, session);
    // at is the session's simulated clock after the step; wall is host time measured around
    // perform alone.
    r.at = session.now();
    r.wall = std::chrono::duration<double>(Clock::now() - step_start).count();
    const std::string where = scenario.path + ":" + std::to_string(s.line);
    // The firmware failure is checked first, so it outranks the step's own failure text when both
    // happen.
    if (session.failed()) {
      r.status = StepResult::Status::Error;
      out.status = kFirmwareFailed;
      report(r, where, s.describe(), session.failure(), session);
    } else if (why) {
      r.status = StepResult::Status::Failed;
      out.status = kStepFailed;
      report(r, where, s.describe(), *why, session);
    } else {
      r.status = StepResult::Status::Passed;
    }
    print(r, log);
    out.steps.push_back(r);
  }
  out.seconds = session.now();
  out.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

namespace {

std::optional<std::string> watch(const Checks& checks, double limit, Session& session) {
  // One flag for each expectation: the screen patterns come first, then the console ones, so an
  // index below expect_screen.size() is a screen pattern.
  std::vector<bool> met(checks.expect_screen.size() + checks.expect_console.size(), false);
  const auto all_met = [&] {
    for (std::size_t i = 0; i < met.size(); ++i) {
      // A pattern once seen stays met, even if the screen later shows something else.
      if (met[i]) continue;
      const bool screen = i < checks.expect_screen.size();
      const Pattern& p = screen ? checks.expect_screen[i] : checks.expect_console[i - checks.expect_screen.size()];
      met[i] =
          session.holds(screen ? Source::Screen : Source::Console, [&p](const std::string& l) { return p.matches(l); });
    }
    return std::find(met.begin(), met.end(), false) == met.end();
  };
  for (;;) {
    // The fail-console patterns are tested before the expectations in each slice, so a forbidden
    // line wins over expectations met in the same slice.
    for (const Pattern& p : checks.fail_console)
      if (session.holds(Source::Console, [&p](const std::string& l) { return p.matches(l); }))
        return "the console printed a line that matches --fail-console /" + p.source + "/";
    // With no expectations, the loop runs until the limit, a firmware failure or a forbidden line.
    if (!met.empty() && all_met()) return std::nullopt;
    // A firmware failure ends the watch with no message; run_checks reads session.failed() to
    // report it.
    if (session.failed()) return std::nullopt;
    // limit is an absolute simulated time compared with now(); the 1e-12 margin keeps
    // floating-point rounding from leaving a last sliver to run.
    if (session.now() >= limit - 1e-12) break;
    session.run(std::min(Session::kSlice, limit - session.now()));
  }
  // Only fail-console patterns or a time-out were given, and no forbidden line came, so the checks
  // pass.
  if (met.empty()) return std::nullopt;
  std::string missing;
  for (std::size_t i = 0; i < met.size(); ++i) {
    if (met[i]) continue;
    const bool screen = i < checks.expect_screen.size();
    missing += std::string(missing.empty() ? "" : ", ") + (screen ? "--expect-screen /" : "--expect-console /") +
               (screen ? checks.expect_screen[i] : checks.expect_console[i - checks.expect_screen.size()]).source + "/";
  }
  return "not seen within " + seconds_text(limit) + ": " + missing;
}

}  // namespace

Outcome run_checks(const Checks& checks, double seconds, Session& session, std::FILE* log) {
  Outcome out;
  const auto start = Clock::now();
  // --timeout, when given, replaces the run's --seconds as the limit.
  const double limit = checks.timeout.value_or(seconds);
  StepResult r;
  r.name = "the command line's checks";
  const std::optional<std::string> why = watch(checks, limit, session);
  r.at = session.now();
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (session.failed()) {
    r.status = StepResult::Status::Error;
    out.status = kFirmwareFailed;
    report(r, "vboard", r.name, session.failure(), session);
  } else if (why) {
    r.status = StepResult::Status::Failed;
    out.status = kStepFailed;
    report(r, "vboard", r.name, *why, session);
  } else {
    r.status = StepResult::Status::Passed;
    if (log) std::fprintf(log, "vboard: checks passed at %s (simulated)\n", seconds_text(r.at).c_str());
  }
  // Unlike print, this writes no step line to the log on failure; only the report goes to stderr.
  if (!r.report.empty()) std::fputs(r.report.c_str(), stderr);
  out.steps.push_back(r);
  out.seconds = session.now();
  out.wall = r.wall;
  return out;
}

}  // namespace vboard::scenario
