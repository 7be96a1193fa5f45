// The testing side of the vboard command line: --scenario, the checks without a file
// (--expect-screen, --expect-console, --fail-console, --timeout), --junit, and corner
// sweeps (--sweep, -j, --shard). main() takes these arguments out first; the rest is the
// ordinary command line (options.hpp).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.hpp"

namespace vboard::scenario {

struct Command {
  std::vector<std::string> scenarios;         // --scenario FILE, one or more
  std::optional<std::string> junit;           // --junit FILE.xml
  std::optional<unsigned> sweep;              // --sweep N: seeds random:1 .. random:N
  unsigned jobs = 1;                          // -j J: runs of a sweep at once
  unsigned shard_index = 1, shard_count = 1;  // --shard I/N: seeds I, I+N, I+2N, ...
  std::vector<std::string> expect_screen, expect_console, fail_console;
  std::optional<double> timeout;
  std::vector<std::string> check_args;  // the checks as given, for the runs of a sweep
  std::vector<std::string> rest;        // every other argument, argv[0] first

  bool active() const;  // anything of this kind was asked for
};

// Takes the testing arguments out of argv; throws std::invalid_argument on a bad one.
Command take_arguments(int argc, const char* const argv[]);
// Their lines of --help.
std::string usage();

// Runs the scenarios (each with its own options before the command line's), the
// checks, or the sweep; returns the exit status (0, 1, 2 or 3, runner.hpp).
int run(const Command& command, const Options& options);

}  // namespace vboard::scenario
