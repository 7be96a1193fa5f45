// The command line of vboard: the core options, and the options each part of the board
// declares for itself (the board's wiring, stm32f103ze.hpp, gathers them and gives them
// to the parser: parse_options(argc, argv) there).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "timing.hpp"

namespace vboard {

// The longest run (--seconds) the simulation's tick counter holds with room to spare.
inline constexpr double kMaxRunSeconds = 100.0 * 3600;

// An option a part of the board adds to the command line.
struct OptionSpec {
  std::string name;        // without the leading dashes
  std::string value_name;  // empty: a flag without value
  std::string help;
  std::string default_value;
};

struct Options {
  std::string image;                   // the ARM ELF image to run
  double seconds = 5.0;                // --seconds: simulated time
  std::optional<std::string> backup;   // --backup FILE: battery-backed domain, loaded and saved
  double off_seconds = 0.0;            // --off S: unpowered time before this run
  bool battery_lost = false;           // --battery-lost
  bool no_hse = false;                 // --no-hse
  bool no_lse = false;                 // --no-lse
  std::optional<std::string> console;  // --console FILE (default stdout)
  bool stats = false;                  // --stats
  bool exact = false;                  // --exact: the plain execution path only
  bool trace_exceptions = false;       // --trace-exceptions: every exception entry on stderr
  std::vector<std::string> profile;    // --profile SYMBOL[,SYMBOL]: cycles per call of these functions
  std::optional<int> gdb_port;         // --gdb PORT: serve GDB's remote protocol (0: any free port)
  Timing timing;                       // --timing typ|fast|slow|random[:SEED]
  std::optional<unsigned> serve;       // --serve PORT: the live view on 127.0.0.1:PORT (0: any free port)
  double pace = 1.0;                   // --pace N: with --serve, N simulated seconds per wall second

  // Options declared by the board's parts, by name without the dashes ("panel").
  // Flags hold "1"; options with a value hold the value, or their default.
  std::map<std::string, std::string> extra;

  std::optional<std::string> get(const std::string& name) const;
  bool flag(const std::string& name) const { return get(name).value_or("") == "1"; }
};

// Parses argv. On a bad command line throws std::invalid_argument with a message
// that names the offending argument; "--help" throws HelpRequested.
struct HelpRequested {};
Options parse_options(int argc, const char* const argv[], const std::vector<OptionSpec>& part_options);
std::string usage(const std::vector<OptionSpec>& part_options);

}  // namespace vboard
