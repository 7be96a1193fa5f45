// A scenario file: the run's options at the top, then the steps, each a one-key map.
//
//   timing: slow                 # any option of the command line, without its dashes
//   sensor: "23.0,45.0"
//   steps:
//     - wait-screen: {match: "23.0", timeout: 3}
//     - power-off: 3600
//
// Read with yaml-cpp; every error names the file, line and column.
#pragma once

#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/dht11.hpp"
#include "pins.hpp"

namespace vboard::scenario {

// A scenario that cannot run: "FILE:LINE:COLUMN: what is wrong".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A regular expression (ECMAScript) with its source, as the user wrote it.
struct Pattern {
  std::string source;
  std::regex regex;
  bool matches(const std::string& line) const { return std::regex_search(line, regex); }
};
// Throws std::regex_error on a bad expression.
Pattern make_pattern(const std::string& source);

struct Step {
  enum class Kind {
    Run,
    WaitScreen,
    WaitConsole,
    ExpectScreen,
    ExpectConsole,
    ExpectNoConsole,
    ExpectPin,
    Sensor,
    Reset,
    PowerOff,
    BatteryLost,
    Screenshot,
    CompareScreenshot
  };
  Kind kind = Kind::Run;
  std::string name;  // as written: "wait-screen"
  int line = 0, column = 0;
  double seconds = 0;  // run, power-off; the time-out of a wait
  Pattern pattern;     // wait-*, expect-*-screen/console
  std::string file;    // screenshot, compare-screenshot (compare: found beside the scenario)
  PinId pin{'A', 0};   // expect-pin
  bool level = false;
  Dht11::Setting sensor;  // sensor
  std::string sensor_spec;

  std::string describe() const;  // one line: "wait-screen /23\.0/ within 3 s"
};

struct Scenario {
  std::string path;
  std::vector<std::string> args;  // the options at the top, as command-line arguments
  std::vector<Step> steps;
};

// Reads and checks a scenario; throws ScenarioError.
Scenario load_scenario(const std::string& path);

}  // namespace vboard::scenario
