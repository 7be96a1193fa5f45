/*
 * Reads a scenario file with yaml-cpp into a Scenario. Each top-level key other than steps is an
 * option. It is turned into command-line arguments, tried on parse_options so it is checked like
 * the command line, and appended to Scenario::args in file order. The steps list is read only
 * after all the options, one Reader::step per item, each validated into a Step according to its
 * kind. Reader turns every problem into a ScenarioError carrying the file and the one-based line
 * and column of the offending node.
 */
#include "scenario/scenario.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "options.hpp"
#include "scenario/session.hpp"
#include "stm32f103ze.hpp"

namespace vboard::scenario {

namespace {

using Kind = Step::Kind;

// Step names as written in a scenario, mapped to their kinds; the error for an unknown step lists
// them in this map's sorted order.
const std::map<std::string, Kind, std::less<>> kStepKinds = {
    {"run", Kind::Run},
    {"wait-screen", Kind::WaitScreen},
    {"wait-console", Kind::WaitConsole},
    {"expect-screen", Kind::ExpectScreen},
    {"expect-console", Kind::ExpectConsole},
    {"expect-no-console", Kind::ExpectNoConsole},
    {"expect-pin", Kind::ExpectPin},
    {"sensor", Kind::Sensor},
    {"reset", Kind::Reset},
    {"power-off", Kind::PowerOff},
    {"battery-lost", Kind::BatteryLost},
    {"screenshot", Kind::Screenshot},
    {"compare-screenshot", Kind::CompareScreenshot},
};

// Options that belong to the command line alone: how vboard is driven, not the run.
const std::set<std::string, std::less<>> kCommandLineOnly = {"seconds", "serve", "pace", "gdb",   "scenario",
                                                             "junit",   "sweep", "jobs", "shard", "console"};
// The core options that take no value; models declare theirs with an empty value name.
const std::set<std::string, std::less<>> kCoreFlags = {"battery-lost", "no-hse", "no-lse",
                                                       "stats",        "exact",  "trace-exceptions"};

constexpr double kMostSeconds = 1e9;  // more than any wait or power-off a test wants

class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void error(const YAML::Mark& mark, const std::string& what) const {
    std::ostringstream s;
    // yaml-cpp marks are zero-based, hence the + 1 for line and column.
    s << path_ << ":" << mark.line + 1 << ":" << mark.column + 1 << ": " << what;
    throw ScenarioError(s.str());
  }
  [[noreturn]] void error_at(const YAML::Node& node, const std::string& what) const { error(node.Mark(), what); }

  std::string scalar(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) error_at(node, what + " wants a single value here");
    return node.Scalar();
  }
  double seconds(const YAML::Node& node, const std::string& what) const {
    const std::string text = scalar(node, what);
    try {
      std::size_t used = 0;
      // used must reach the end of the text, so "3s" (1 of 2 characters used) fails; stod throwing
      // on "abc" or on an overflowing value falls through to the same error.
      const double v = std::stod(text, &used);
      // isfinite rejects "inf" and "nan", which stod accepts.
      if (used == text.size() && std::isfinite(v) && v >= 0 && v <= kMostSeconds) return v;
    } catch (const std::exception&) {
    }
    error_at(node, what + " wants a number of seconds from 0 to 1e9, not '" + text + "'");
  }
  void yes(const YAML::Node& node, const std::string& what) const {
    // Only the exact scalar true passes, e.g. '- reset: true'.
    if (scalar(node, what) != "true") error_at(node, what + " takes only true");
  }
  Pattern pattern(const YAML::Node& node, const std::string& what) const {
    const std::string text = scalar(node, what);
    try {
      return make_pattern(text);
    } catch (const std::regex_error& e) {
      error_at(node, what + ": bad regular expression '" + text + "': " + e.what());
    }
  }
  // The members of a map step, each known, the required ones present.
  std::map<std::string, YAML::Node> members(const YAML::Node& node, const std::string& what,
                                            const std::set<std::string>& allowed,
                                            const std::set<std::string>& required) const {
    if (!node.IsMap()) error_at(node, what + " wants a map: " + list(allowed));
    std::map<std::string, YAML::Node> out;
    // Keys are checked as they come, so the first unknown one is the error; the allowed names are
    // listed in the set's sorted order.
    for (const auto& kv : node) {
      const std::string key = kv.first.Scalar();
      if (!allowed.count(key))
        error_at(kv.first, what + " has no member '" + key + "' (it takes " + list(allowed) + ")");
      out[key] = kv.second;
    }
    // A missing required member is reported at the map itself, since no node exists for it.
    for (const std::string& r : required)
      if (!out.count(r)) error_at(node, what + " needs '" + r + "'");
    return out;
  }
  static std::string list(const std::set<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
  }

  Step step(const YAML::Node& item) const;
  void wait(Step& s, const YAML::Node& value) const;
  void option(const YAML::Node& key, const YAML::Node& value, std::vector<std::string>& args) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Reader::wait(Step& s, const YAML::Node& value) const {
  // Both members are required, e.g. '{match: "23.0", timeout: 3}'.
  auto m = members(value, s.name, {"match", "timeout"}, {"match", "timeout"});
  s.pattern = pattern(m["match"], s.name + " match");
  s.seconds = seconds(m["timeout"], s.name + " timeout");
}

Step Reader::step(const YAML::Node& item) const {
  // Exactly one key per step: '- run: 2' passes, while a two-key map or a bare scalar does not.
  if (!item.IsMap() || item.size() != 1)
    error_at(item, "a step is a map with one key, e.g. '- run: 2' or '- wait-screen: {match: 23.0, timeout: 3}'");
  const auto kv = item.begin();
  Step s;
  s.name = kv->first.Scalar();
  // The step's position is its key's, made one-based; the runner's reports name this line.
  s.line = kv->first.Mark().line + 1;
  s.column = kv->first.Mark().column + 1;
  const auto kind = kStepKinds.find(s.name);
  if (kind == kStepKinds.end()) {
    std::string known;
    for (const auto& [name, k] : kStepKinds) known += (known.empty() ? "" : ", ") + name;
    error_at(kv->first, "unknown step '" + s.name + "' (the steps: " + known + ")");
  }
  s.kind = kind->second;
  const YAML::Node value = kv->second;  // a handle: the iterator's proxy is gone after this line
  switch (s.kind) {
    case Kind::Run:
    // run and power-off share the seconds check: a number from 0 to kMostSeconds.
    case Kind::PowerOff: s.seconds = seconds(value, s.name); break;
    case Kind::WaitScreen:
    case Kind::WaitConsole: wait(s, value); break;
    case Kind::ExpectScreen:
    case Kind::ExpectConsole:
    case Kind::ExpectNoConsole: s.pattern = pattern(value, s.name); break;
    case Kind::ExpectPin: {
      auto m = members(value, s.name, {"pin", "level"}, {"pin", "level"});
      const auto pin = parse_pin(scalar(m["pin"], "expect-pin pin"));
      if (!pin) error_at(m["pin"], "expect-pin wants a pin PA0..PG15, not '" + m["pin"].Scalar() + "'");
      s.pin = *pin;
      const std::string level = scalar(m["level"], "expect-pin level");
      // The level is compared as text, so only "0" and "1" pass, not "high" or "01".
      if (level != "0" && level != "1") error_at(m["level"], "expect-pin level is 0 or 1, not '" + level + "'");
      s.level = level == "1";
      break;
    }
    case Kind::Sensor: {
      // The text is kept as written for describe(); Dht11::parse gives the setting the session
      // applies.
      s.sensor_spec = scalar(value, s.name);
      const auto setting = Dht11::parse(s.sensor_spec);
      if (!setting)
        error_at(value, "sensor wants \"T,H\" (e.g. \"23.0,45.0\"), absent, bad-checksum or stall, not '" +
                            s.sensor_spec + "'");
      s.sensor = *setting;
      break;
    }
    case Kind::Reset:
    case Kind::BatteryLost: yes(value, s.name); break;
    case Kind::Screenshot:
    case Kind::CompareScreenshot:
      s.file = scalar(value, s.name);
      if (s.file.empty()) error_at(value, s.name + " wants a file name");
      // Only compare-screenshot resolves a relative file against the scenario's directory, e.g.
      // tests/a.yaml with home.png gives tests/home.png; a screenshot's file stays as written.
      if (s.kind == Kind::CompareScreenshot && std::filesystem::path(s.file).is_relative())
        s.file = (std::filesystem::path(path_).parent_path() / s.file).string();
      break;
  }
  return s;
}

// A name is a flag if it is a core flag or a part option with an empty value name; any other name
// is treated as taking a value, and parse_options accepts or rejects it.
bool is_flag(const std::string& name) {
  if (kCoreFlags.count(name)) return true;
  for (const OptionSpec& o : part_options())
    if (o.name == name) return o.value_name.empty();
  return false;
}

// One option at the top, checked with the command line's own parser.
void Reader::option(const YAML::Node& key, const YAML::Node& value, std::vector<std::string>& args) const {
  const std::string name = key.Scalar();
  // Options that drive vboard, such as seconds, serve or jobs, are refused here instead of being
  // passed on.
  if (kCommandLineOnly.count(name)) error_at(key, "'" + name + "' is given on the command line, not in a scenario");
  std::vector<std::string> mine;
  if (is_flag(name)) {
    const std::string v = scalar(value, name);
    if (v != "true" && v != "false") error_at(value, name + " is true or false, not '" + v + "'");
    // A false flag adds no arguments at all.
    if (v == "true") mine = {"--" + name};
  } else {
    mine = {"--" + name, scalar(value, name)};
  }
  // parse_options needs a whole argument list, so the option follows a program name and an image
  // argument; only the option's own arguments are kept in args.
  std::vector<const char*> argv = {"vboard", "image.elf"};
  for (const std::string& a : mine) argv.push_back(a.c_str());
  try {
    parse_options(static_cast<int>(argv.size()), argv.data());
  } catch (const std::invalid_argument& e) {
    // An error for an option with a value points at the value; an error for a flag points at the
    // key.
    error_at(name == key.Scalar() && mine.size() == 2 ? value : key, e.what());
  } catch (const HelpRequested&) {
    // HelpRequested from parse_options is reported as an unknown option name.
    error_at(key, "unknown option '" + name + "'");
  }
  args.insert(args.end(), mine.begin(), mine.end());
}

}  // namespace

Pattern make_pattern(const std::string& source) { return Pattern{source, std::regex(source, std::regex::ECMAScript)}; }

std::string Step::describe() const {
  std::ostringstream s;
  s << name;
  switch (kind) {
    case Kind::Run:
    // E.g. '- run: 2' describes as "run 2 s", and an expect-pin on PB5 at 1 as "expect-pin PB5 =
    // 1".
    case Kind::PowerOff: s << " " << seconds << " s"; break;
    case Kind::WaitScreen:
    case Kind::WaitConsole: s << " /" << pattern.source << "/ within " << seconds << " s"; break;
    case Kind::ExpectScreen:
    case Kind::ExpectConsole:
    case Kind::ExpectNoConsole: s << " /" << pattern.source << "/"; break;
    case Kind::ExpectPin: s << " P" << pin.port << pin.number << " = " << (level ? 1 : 0); break;
    case Kind::Sensor: s << " " << sensor_spec; break;
    case Kind::Reset:
    case Kind::BatteryLost: break;
    case Kind::Screenshot:
    case Kind::CompareScreenshot: s << " " << file; break;
  }
  return s.str();
}

Scenario load_scenario(const std::string& path) {
  const Reader reader(path);
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    // A file that cannot be opened has no mark, so this error names only the path.
    throw ScenarioError(path + ": cannot read the scenario file");
  } catch (const YAML::ParserException& e) {
    reader.error(e.mark, "not valid YAML: " + e.msg);
  }
  if (!root.IsMap())
    reader.error_at(root, "a scenario is a map: the run's options, then 'steps:' with a list of steps");
  Scenario scenario;
  scenario.path = path;
  std::optional<YAML::Node> steps;
  // Options take effect in file order; steps may stand anywhere among them and are read only after
  // all of them.
  for (const auto& kv : root) {
    if (kv.first.Scalar() == "steps")
      steps.emplace(kv.second);
    else
      reader.option(kv.first, kv.second, scenario.args);
  }
  if (!steps) reader.error_at(root, "the scenario has no 'steps:'");
  // An empty list is refused as well as a value that is not a list.
  if (!steps->IsSequence() || steps->size() == 0)
    reader.error_at(*steps, "'steps:' wants a list of steps ('- run: 1')");
  for (const auto& item : *steps) scenario.steps.push_back(reader.step(item));
  return scenario;
}

}  // namespace vboard::scenario
