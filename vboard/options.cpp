/*
 * Parses the command line in one pass over argv. Core options fill Options fields directly; any
 * other "--name" is looked up among the parts' OptionSpecs and stored as text in extra, and the
 * first bare word is the image. The parts' non-empty defaults are loaded first, so a given option
 * replaces them, and a repeated option keeps its last value, except --profile, which appends.
 * Value helpers throw std::invalid_argument naming the option and its text, and cross checks
 * between options run after the loop. usage prints the core help followed by each part option,
 * aligned to a 20-column field.
 */
#include "options.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vboard {

namespace {

// The longest unpowered spell, about 31,700 years: far beyond use, well inside the
// 64-bit count of 32.768 kHz crystal edges it becomes.
constexpr double kMaxOffSeconds = 1e12;

// stod's used count rejects trailing text: "5s" parses 1 of 2 characters. isfinite rejects "inf"
// and "nan". Empty or non-numeric text throws inside stod and falls through to the message. The
// range 0 to most is inclusive.
double seconds_value(const std::string& option, const std::string& text, double most) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used == text.size() && std::isfinite(v) && v >= 0 && v <= most) return v;
  } catch (const std::exception&) {
  }
  std::ostringstream range;
  range << most;  // 360000, 1e+12
  throw std::invalid_argument(option + " wants a number of seconds from 0 to " + range.str() + ", not '" + text + "'");
}

unsigned port_value(const std::string& option, const std::string& text) {
  // Digits only and at most 5 of them, so stoul cannot overflow. "99999" passes this test but
  // fails the 65535 bound; "-1", "+80" and "" are refused.
  if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long v = std::stoul(text);
    if (v <= 65535) return static_cast<unsigned>(v);
  }
  throw std::invalid_argument(option + " wants a TCP port 0..65535 (0: any free one), not '" + text + "'");
}

double pace_value(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // NaN fails v > 0 and "inf" fails v <= 1000, so both are refused; 0 and negative factors are
    // too.
    if (used == text.size() && v > 0 && v <= 1000) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(option + " wants a factor above 0 and at most 1000, not '" + text + "'");
}

// Linear search; the first spec with the name wins, and nullptr means the name is unknown.
const OptionSpec* model_option(const std::vector<OptionSpec>& part_options, const std::string& name) {
  for (const OptionSpec& o : part_options)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

// A part option is present when it was given or when its spec has a non-empty default.
std::optional<std::string> Options::get(const std::string& name) const {
  auto it = extra.find(name);
  if (it == extra.end()) return std::nullopt;
  return it->second;
}

Options parse_options(int argc, const char* const argv[], const std::vector<OptionSpec>& part_options) {
  Options o;
  // An empty default leaves the key absent, so get() returns nullopt.
  for (const OptionSpec& spec : part_options)
    if (!spec.default_value.empty()) o.extra[spec.name] = spec.default_value;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it, so the loop does not
    // read it again; an option in last place throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    // Arguments are handled in order, so "--seconds x --help" throws invalid_argument before
    // --help is reached.
    if (arg == "--help" || arg == "-h") throw HelpRequested{};
    if (arg == "--seconds") {
      o.seconds = seconds_value(arg, value(), kMaxRunSeconds);
    } else if (arg == "--backup") {
      o.backup = value();
    } else if (arg == "--off") {
      o.off_seconds = seconds_value(arg, value(), kMaxOffSeconds);
    } else if (arg == "--battery-lost") {
      o.battery_lost = true;
    } else if (arg == "--no-hse") {
      o.no_hse = true;
    } else if (arg == "--no-lse") {
      o.no_lse = true;
    } else if (arg == "--console") {
      o.console = value();
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--exact") {
      o.exact = true;
    } else if (arg == "--trace-exceptions") {
      o.trace_exceptions = true;
    } else if (arg == "--gdb") {
      const std::string port = value();
      // The same rules as port_value: at most 5 digits, so stoi cannot overflow.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(port) > 65535)
        throw std::invalid_argument("--gdb wants a TCP port (0..65535, 0 for any free one), not '" + port + "'");
      o.gdb_port = std::stoi(port);
    } else if (arg == "--timing") {
      const std::string text = value();
      const auto timing = Timing::parse(text);
      if (!timing)
        throw std::invalid_argument("--timing wants typ, fast, slow, random or random:SEED, not '" + text + "'");
      o.timing = *timing;
    } else if (arg == "--profile") {
      const std::string list = value();
      // The loop runs while at <= size so a trailing empty field is caught. Example: "a," stores
      // "a", then at = 2 = size and comma = 2 = at, which throws. "" and "a,,b" throw the same
      // way, while "f,g" stores f and g.
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma == at) throw std::invalid_argument("--profile wants SYMBOL[,SYMBOL...], not '" + list + "'");
        o.profile.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg == "--serve") {
      o.serve = port_value(arg, value());
    } else if (arg == "--pace") {
      o.pace = pace_value(arg, value());
    } else if (arg.starts_with("--")) {
      const OptionSpec* spec = model_option(part_options, arg.substr(2));
      if (!spec) throw std::invalid_argument("unknown option " + arg);
      // A flag stores "1" and does not use the next argument; an option that takes a value uses
      // it.
      o.extra[spec->name] = spec->value_name.empty() ? "1" : value();
    } else if (o.image.empty()) {
      o.image = arg;
    } else {
      throw std::invalid_argument("more than one image: " + o.image + " and " + arg);
    }
  }
  if (o.image.empty()) throw std::invalid_argument("no image given");
  // The comparison is exact against the default, so "--pace 1" without --serve is accepted.
  if (o.pace != 1.0 && !o.serve) throw std::invalid_argument("--pace goes with --serve");
  // Both are optionals, so port 0 counts as given: "--serve 0 --gdb 0" is refused.
  if (o.serve && o.gdb_port) throw std::invalid_argument("--serve and --gdb do not go together");
  return o;
}

std::string usage(const std::vector<OptionSpec>& part_options) {
  std::ostringstream s;
  s << "usage: vboard IMAGE.elf [options]\n"
       "Runs an STM32F103ZE firmware image on the virtual board.\n\n"
       "  --seconds S         simulated seconds to run (default 5)\n"
       "  --backup FILE       battery-backed domain: loaded if FILE exists, saved at exit\n"
       "  --off S             the board lay unpowered S seconds before this run\n"
       "  --battery-lost      the backup domain lost power before this run\n"
       "  --no-hse            the 8 MHz crystal does not start\n"
       "  --no-lse            the 32.768 kHz crystal does not start\n"
       "  --console FILE      USART1 output (GBK shown as UTF-8); default stdout\n"
       "  --stats             simulated and wall time, instructions, interrupts on stderr\n"
       "  --exact             plain execution only (no fast paths)\n"
       "  --timing CORNER     every part's timing: typ (default), fast, slow, random or\n"
       "                      random:SEED (a new draw per event; the seed repeats a run)\n"
       "  --trace-exceptions  every exception entry on stderr\n"
       "  --gdb PORT          wait for GDB on 127.0.0.1:PORT (0: any free port) before the run\n"
       "  --profile SYMBOL[,SYMBOL]\n"
       "                      calls and cycles per call of these functions (stderr)\n"
       "  --serve PORT        run until stopped and show the board live on http://127.0.0.1:PORT/\n"
       "                      (0: any free port; the URL goes to stdout)\n"
       "  --pace N            with --serve, N simulated seconds per wall second (default 1)\n";
  for (const OptionSpec& o : part_options) {
    std::string left = "--" + o.name + (o.value_name.empty() ? "" : " " + o.value_name);
    // Names shorter than 20 columns are padded to 20; longer ones get a single space before the
    // help.
    s << "  " << left << std::string(left.size() < 20 ? 20 - left.size() : 1, ' ') << o.help;
    // Defaults are shown only for options that take a value, since a flag has no text default to
    // print.
    if (!o.default_value.empty() && !o.value_name.empty()) s << " (default " << o.default_value << ")";
    s << "\n";
  }
  return s.str();
}

}  // namespace vboard
