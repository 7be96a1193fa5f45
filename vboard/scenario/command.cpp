/*
 * Pulls the testing arguments out of argv into a Command and leaves the rest for parse_options. It
 * then runs either a sweep, one set of checks, or the scenario files in turn. Each run gets a
 * fresh Session, and its Outcome is printed, folded into one exit status by worse(), and turned
 * into a JunitSuite. The report is written only after every run has ended.
 */
#include "scenario/command.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "scenario/junit.hpp"
#include "scenario/runner.hpp"
#include "scenario/sweep.hpp"
#include "stm32f103ze.hpp"

namespace vboard::scenario {

namespace {

// At most six digits and nothing but digits, so stoul cannot overflow and signs or spaces are
// refused. "0" fails the lower bound, and "300" fails for -j, whose ceiling is 256.
unsigned count_value(const std::string& option, const std::string& text, unsigned most) {
  if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long v = std::stoul(text);
    if (v >= 1 && v <= most) return static_cast<unsigned>(v);
  }
  throw std::invalid_argument(option + " wants a whole number from 1 to " + std::to_string(most) + ", not '" + text +
                              "'");
}

// A bare argument ending in .yaml or .yml that does not start with a dash.
bool is_scenario_file(const std::string& arg) {
  return !arg.starts_with("-") && (arg.ends_with(".yaml") || arg.ends_with(".yml"));
}

// N is parsed first because it is I's upper bound: "2/4" gives count 4 and index 2, while "5/4"
// and "/4" are refused.
void shard_value(Command& c, const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("--shard wants I/N (e.g. 1/4), not '" + text + "'");
  c.shard_count = count_value("--shard's N", text.substr(slash + 1), 100000);
  c.shard_index = count_value("--shard's I", text.substr(0, slash), c.shard_count);
}

// `used` must cover the whole text, so "5s" fails. isfinite refuses inf and nan, and stod's own
// exceptions fall through to the same message.
double timeout_value(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v) && v > 0 && v <= kMaxRunSeconds) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("--timeout wants a number of seconds above 0 and at most 360000, not '" + text + "'");
}

void check_pattern(const std::string& option, const std::string& text) {
  try {
    // The pattern is compiled only to test it, so a bad regular expression fails while the
    // arguments are parsed, before any board starts.
    make_pattern(text);
  } catch (const std::regex_error& e) {
    throw std::invalid_argument(option + ": bad regular expression '" + text + "': " + e.what());
  }
}

std::vector<Pattern> patterns(const std::vector<std::string>& sources) {
  std::vector<Pattern> out;
  for (const std::string& s : sources) out.push_back(make_pattern(s));
  return out;
}

// The scenario's own options first: the command line's, after them, win.
Options options_for(const Scenario& scenario, const Command& command) {
  // Keeps argv[0], then the scenario's arguments, then the command line's. Scenario "--timing
  // slow" with command line "--timing fast" gives "vboard --timing slow --timing fast".
  std::vector<const char*> argv = {command.rest[0].c_str()};
  for (const std::string& a : scenario.args) argv.push_back(a.c_str());
  for (std::size_t i = 1; i < command.rest.size(); ++i) argv.push_back(command.rest[i].c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

JunitCase::Result junit_result(StepResult::Status s) {
  switch (s) {
    case StepResult::Status::Passed: return JunitCase::Result::Passed;
    case StepResult::Status::Failed: return JunitCase::Result::Failed;
    case StepResult::Status::Error: return JunitCase::Result::Error;
    case StepResult::Status::Skipped: return JunitCase::Result::Skipped;
  }
  // Reached only for a value outside the four enumerators.
  return JunitCase::Result::Error;
}

JunitSuite suite_of(const std::string& name, const Options& options, const Outcome& outcome) {
  JunitSuite suite{name, outcome.wall, {{"image", options.image}, {"timing", options.timing.name()}}, {}};
  // The class name is the file's stem: "tests/boot.yaml" gives "boot".
  const std::string classname = std::filesystem::path(name).stem().string();
  for (const StepResult& r : outcome.steps)
    suite.cases.push_back({r.name, classname, r.wall, junit_result(r.status), r.message, r.report});
  return suite;
}

// The worse of two statuses: a firmware failure over a failed step over a pass.
int worse(int a, int b) {
  // Ranks are 0 for a pass, 1 for a failed step and 2 for a firmware failure; any other status
  // ranks 3, above them all. On a tie the first argument is kept.
  const auto rank = [](int s) { return s == kPassed ? 0 : s == kStepFailed ? 1 : s == kFirmwareFailed ? 2 : 3; };
  return rank(a) >= rank(b) ? a : b;
}

int run_scenarios(const Command& command, std::vector<JunitSuite>& suites) {
  std::vector<Scenario> scenarios;
  std::vector<Options> options;
  // Loading and option parsing throw on a bad file or option, and that happens before any session
  // exists.
  for (const std::string& path : command.scenarios) {  // every file checked before anything runs
    scenarios.push_back(load_scenario(path));
    options.push_back(options_for(scenarios.back(), command));
  }
  int status = kPassed;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    std::printf("vboard: scenario %s (timing %s)\n", scenarios[i].path.c_str(), options[i].timing.name().c_str());
    std::fflush(stdout);
    Outcome outcome;
    {
      // The session lives only in this block, so it is destroyed before the summary prints and
      // before the next scenario's session starts.
      Session session(options[i]);
      outcome = run_scenario(scenarios[i], session, stdout);
    }
    std::size_t passed = 0;
    for (const StepResult& r : outcome.steps) passed += r.status == StepResult::Status::Passed;
    std::printf("vboard: %s: %zu of %zu steps passed, %.3f simulated s in %.3f s wall\n", scenarios[i].path.c_str(),
                passed, outcome.steps.size(), outcome.seconds, outcome.wall);
    std::fflush(stdout);
    status = worse(status, outcome.status);
    suites.push_back(suite_of(scenarios[i].path, options[i], outcome));
  }
  return status;
}

int run_checks(const Command& command, const Options& options, std::vector<JunitSuite>& suites) {
  const Checks checks{patterns(command.expect_screen), patterns(command.expect_console), patterns(command.fail_console),
                      command.timeout};
  Outcome outcome;
  {
    Session session(options);
    // The checks are bounded by the run length in options.seconds, with the checks' own timeout
    // carried in `checks`.
    outcome = run_checks(checks, options.seconds, session, stdout);
  }
  suites.push_back(suite_of("checks", options, outcome));
  return outcome.status;
}

}  // namespace

bool Command::active() const {
  return !scenarios.empty() || junit || sweep || !expect_screen.empty() || !expect_console.empty() ||
         !fail_console.empty() || timeout;
}

Command take_arguments(int argc, const char* const argv[]) {
  Command c;
  // `rest` begins with a program name so it can go to parse_options as a complete argv.
  c.rest.emplace_back(argc > 0 ? argv[0] : "vboard");
  bool jobs_given = false, shard_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances `i` past the value it returns, so the loop never reads the value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    auto check = [&](std::vector<std::string>& list) {
      list.push_back(value());
      check_pattern(arg, list.back());
      // Records the option and its value exactly as given, so a sweep can repeat them on each
      // seed's run.
      c.check_args.insert(c.check_args.end(), {arg, list.back()});
    };
    if (arg == "--scenario") {  // FILE, and the scenario files after it (a shell's *.yaml)
      c.scenarios.push_back(value());
      while (i + 1 < argc && is_scenario_file(argv[i + 1])) c.scenarios.emplace_back(argv[++i]);
    } else if (arg == "--junit") {
      c.junit = value();
    } else if (arg == "--sweep") {
      c.sweep = count_value(arg, value(), 100000);
    } else if (arg == "-j" || arg == "--jobs") {
      c.jobs = count_value(arg, value(), 256);
      jobs_given = true;
    } else if (arg.starts_with("-j") && arg.size() > 2 && arg[2] != '-') {
      c.jobs = count_value("-j", arg.substr(2), 256);
      jobs_given = true;
    } else if (arg == "--shard") {
      shard_value(c, value());
      shard_given = true;
    } else if (arg == "--expect-screen") {
      check(c.expect_screen);
    } else if (arg == "--expect-console") {
      check(c.expect_console);
    } else if (arg == "--fail-console") {
      check(c.fail_console);
    } else if (arg == "--timeout") {
      c.timeout = timeout_value(value());
      // `argv[i]` is the value here, because value() has already advanced `i`.
      c.check_args.insert(c.check_args.end(), {arg, argv[i]});
    } else {
      c.rest.push_back(arg);
    }
  }
  if ((jobs_given || shard_given) && !c.sweep) throw std::invalid_argument("-j and --shard go with --sweep");
  // An index past the sweep's count would select no seed, for example --sweep 3 --shard 5/8.
  if (c.sweep && c.shard_index > *c.sweep) throw std::invalid_argument("--shard's I is past the last seed of --sweep");
  const bool checks = !c.expect_screen.empty() || !c.expect_console.empty() || !c.fail_console.empty() || c.timeout;
  if (checks && !c.scenarios.empty())
    throw std::invalid_argument(
        "--expect-*, --fail-console and --timeout go without --scenario (a scenario has steps)");
  return c;
}

std::string usage() {
  return "\nTesting (exit status 0 passed, 3 a check or step failed, 1 the firmware failed, 2 bad input):\n"
         "  --scenario FILE...  run the steps of scenario files (YAML; vboard/README.md)\n"
         "  --expect-screen RE  end the run when a line of the screen matches RE (repeatable)\n"
         "  --expect-console RE end the run when a line of the console matches RE (repeatable)\n"
         "  --fail-console RE   fail as soon as a line of the console matches RE (repeatable)\n"
         "  --timeout S         give the expectations S simulated seconds (default --seconds)\n"
         "  --junit FILE        write a JUnit XML report\n"
         "  --sweep N           run at the timing corners random:1 .. random:N\n"
         "  -j J                with --sweep, J runs at once\n"
         "  --shard I/N         with --sweep, only the seeds I, I+N, I+2N, ...\n";
}

int run(const Command& command, const Options& options) {
  // Serving and debugging are refused before anything runs.
  if (options.serve || options.gdb_port)
    throw std::invalid_argument("--serve and --gdb do not go with testing options");
  if (command.sweep) return run_sweep(command);
  std::vector<JunitSuite> suites;
  // Without scenario files the checks run once on the command line's options.
  const int status = command.scenarios.empty() ? run_checks(command, options, suites) : run_scenarios(command, suites);
  if (command.junit) write_junit(*command.junit, suites);
  return status;
}

}  // namespace vboard::scenario
