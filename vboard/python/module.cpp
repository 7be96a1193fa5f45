// The Python module `vboard`: the virtual board in the Python process, driven as the
// scenario files drive it (scenario/session.hpp). Regular expressions are Python's (re).
//
//   import vboard
//   board = vboard.Board("build/firmware/Tessaly.elf", timing="slow")
//   board.wait_screen(r"23\.0", timeout=3)
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/dht11.hpp"
#include "options.hpp"
#include "scenario/session.hpp"
#include "stm32f103ze.hpp"

namespace py = pybind11;
using vboard::scenario::Session;

namespace {

// The exceptions, defined in Python so that they carry the board's state as attributes.
constexpr const char* kExceptions = R"(
class Timeout(TimeoutError):
    """A wait ran out of simulated time. `screen` is the screen's text, `console` the
    console's last lines, `seconds` the simulated time when it gave up."""
    def __init__(self, message, screen="", console="", seconds=0.0):
        super().__init__(message)
        self.screen, self.console, self.seconds = screen, console, seconds


class FirmwareFailed(RuntimeError):
    """The firmware misused the hardware or took a fault; the same attributes as Timeout."""
    def __init__(self, message, screen="", console="", seconds=0.0):
        super().__init__(message)
        self.screen, self.console, self.seconds = screen, console, seconds
)";

// Prefixes each line of `text` with "    | ", so "a\nb" gives "    | a\n    | b\n". A trailing
// newline adds no empty line: for "a\n", `at` reaches the size and the loop stops. Empty text
// gives "    (nothing)\n" instead, so an empty screen or console still shows something in the
// message.
std::string indented(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // `find` gives npos when no newline is left, and `min` clamps that to the size so the last
    // unterminated line is taken whole.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out += "    | " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out.empty() ? "    (nothing)\n" : out;
}

// A keyword argument as a command-line option: no_lse=True is --no-lse.
void add_option(std::vector<std::string>& args, const std::string& key, const py::handle& value) {
  std::string name = key;
  std::replace(name.begin(), name.end(), '_', '-');
  // None adds no argument at all, so the command line's default holds for that option.
  if (value.is_none()) return;
  // Bools are tested before the general case because they are flags: True adds "--no-lse" and
  // False adds nothing, where str() would have passed "True" as a value.
  if (py::isinstance<py::bool_>(value)) {
    if (value.cast<bool>()) args.push_back("--" + name);
    return;
  }
  args.push_back("--" + name);
  // Any other value goes through Python's str(), so timing="slow" gives "--timing slow" and 3
  // gives "3".
  args.push_back(py::str(value).cast<std::string>());
}

// Owns one Session through `session_`. close() empties it, and from then on every method that goes
// through session() raises.
class PyBoard {
 public:
  // Builds the same argv the command line would get: a program name, the image, then one option
  // per keyword in the order Python passes them.
  PyBoard(const std::string& image, const py::kwargs& options) {
    std::vector<std::string> args = {"vboard", image};
    for (const auto& [key, value] : options) add_option(args, key.cast<std::string>(), value);
    std::vector<const char*> argv;
    // The pointers point into `args`, which stays alive until parse_options has returned.
    for (const std::string& a : args) argv.push_back(a.c_str());
    vboard::Options parsed;
    try {
      parsed = vboard::parse_options(static_cast<int>(argv.size()), argv.data());
    } catch (const std::invalid_argument& e) {
      // A bad option becomes Python's ValueError, not a C++ exception.
      throw py::value_error(e.what());
    }
    session_ = std::make_unique<Session>(parsed);
  }

  void run(double seconds) {
    // Written as a negation so NaN is rejected too, since every comparison with NaN is false.
    if (!(seconds >= 0)) throw py::value_error("run wants seconds >= 0");
    session().run(seconds);
    // A firmware failure during the run is raised here as FirmwareFailed, not left for the caller
    // to poll.
    check();
  }

  py::object wait_screen(const py::object& pattern, double timeout) {
    return wait(Session::Source::Screen, pattern, timeout, "no line of the screen matched");
  }
  py::object wait_console(const py::object& pattern, double timeout) {
    return wait(Session::Source::Console, pattern, timeout, "the console printed no line that matched");
  }

  std::string screen_text() { return session().screen_text(); }
  std::string console() { return session().console(); }
  std::string console_tail(std::size_t lines) { return session().console_tail(lines); }
  void screenshot(const std::string& path) { vboard::write_png(path, session().frame()); }
  int pin(const std::string& name) {
    const auto pin = vboard::scenario::parse_pin(name);
    if (!pin) throw py::value_error("a pin is PA0..PG15, not '" + name + "'");
    return session().pin(*pin) ? 1 : 0;
  }
  double now() { return session().now(); }
  void set_sensor(const std::string& spec) {
    const auto setting = vboard::Dht11::parse(spec);
    if (!setting) throw py::value_error("the sensor is \"T,H\" (e.g. \"23.0,45.0\"), absent, bad-checksum or stall");
    session().set_sensor(*setting);
  }
  void reset() { session().reset(); }
  void power_off(double seconds) {
    // The negated range also rejects NaN and infinity.
    if (!(seconds >= 0 && seconds <= 1e9)) throw py::value_error("power_off wants 0 to 1e9 seconds");
    session().power_off(seconds);
  }
  void battery_lost() { session().battery_lost(); }
  std::optional<std::string> failure() {
    // Gives None while the firmware has not failed, which is what `failure` shows in Python.
    if (!session().failed()) return std::nullopt;
    return session().failure();
  }
  // Finishes the session at most once. A second close, or __exit__ after close, finds `session_`
  // null and does nothing.
  void close() {
    if (session_) session_->finish();
    session_.reset();
  }

 private:
  Session& session() {
    // This is the one gate for a closed board. pybind11 turns the runtime_error into Python's
    // RuntimeError.
    if (!session_) throw std::runtime_error("the board is closed");
    return *session_;
  }

  // Builds the message from the caller's text, the time to three decimals, and the screen and
  // console tail, each indented. It then looks up the exception class by name in the vboard
  // module, where kExceptions defined it, and builds it with the same values as attributes.
  // Finally it sets it as the current Python error and throws error_already_set, so pybind11 hands
  // that exact object to Python.
  [[noreturn]] void raise(const char* kind, const std::string& message) {
    Session& s = session();
    const std::string screen = s.screen_text(), tail = s.console_tail();
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", s.now());
    const std::string full = message + " (at " + at + " simulated s)\n  the screen:\n" + indented(screen) +
                             "  the console's last lines:\n" + indented(tail);
    const py::object cls = py::module_::import("vboard").attr(kind);
    const py::object error = cls(full, screen, tail, s.now());
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
  }

  void check() {
    if (session().failed()) raise("FirmwareFailed", "the firmware failed: " + session().failure());
  }

  // re.compile lets `pattern` be a string or an already compiled pattern. The predicate runs
  // re.search on each line that wait() offers.
  py::object wait(Session::Source source, const py::object& pattern, double timeout, const std::string& what) {
    if (!(timeout >= 0 && timeout <= 1e9)) throw py::value_error("timeout wants 0 to 1e9 simulated seconds");
    const py::object compiled = py::module_::import("re").attr("compile")(pattern);
    py::object match = py::none();
    const bool found = session().wait(
        source,
        [&](const std::string& line) {
          // `match` is captured by reference, so the search result outlives the lambda and can be
          // returned to Python.
          match = compiled.attr("search")(py::str(line));
          return !match.is_none();
        },
        timeout);
    // Checked before the timeout, so a firmware failure during the wait is reported as
    // FirmwareFailed even when no line matched.
    check();
    // The message reads, for example, "no line of the screen matched /23\.0/ within 3.0 s".
    if (!found)
      raise("Timeout", what + " /" + compiled.attr("pattern").cast<std::string>() + "/ within " +
                           py::str(py::float_(timeout)).cast<std::string>() + " s");
    return match;
  }

  std::unique_ptr<Session> session_;
};

}  // namespace

// The exception classes are executed into the module's dictionary first, so vboard.Timeout and
// vboard.FirmwareFailed exist before raise() imports them by name.
PYBIND11_MODULE(vboard, m) {
  m.doc() = "The virtual board: runs a firmware image with models of every part of the board.";
  py::exec(kExceptions, m.attr("__dict__"));
  py::class_<PyBoard>(m, "Board")
      .def(py::init<const std::string&, const py::kwargs&>(), py::arg("image"),
           "Board(image, timing='typ', sensor='23.0,45.0', panel=..., backup=..., flash=..., off=..., ...):\n"
           "any option of the vboard command line, as a keyword (no_lse=True is --no-lse)")
      .def("run", &PyBoard::run, py::arg("seconds"), "runs this many simulated seconds")
      .def("wait_screen", &PyBoard::wait_screen, py::arg("pattern"), py::arg("timeout"),
           "runs until a line of the screen matches (re.search); returns the match or raises vboard.Timeout")
      .def("wait_console", &PyBoard::wait_console, py::arg("pattern"), py::arg("timeout"),
           "runs until the console prints a line that matches; returns the match or raises vboard.Timeout")
      .def("screen_text", &PyBoard::screen_text, "the screen's text, a line per text row")
      .def("console", &PyBoard::console, "everything the console printed since the first power-on")
      .def("console_tail", &PyBoard::console_tail, py::arg("lines") = 12)
      .def("screenshot", &PyBoard::screenshot, py::arg("path"), "writes the panel's picture as a PNG")
      .def("pin", &PyBoard::pin, py::arg("name"), "the level (0 or 1) of a pin, e.g. 'PD6'")
      .def_property_readonly("now", &PyBoard::now, "simulated seconds since the first power-on")
      .def("set_sensor", &PyBoard::set_sensor, py::arg("spec"), "'T,H', 'absent', 'bad-checksum' or 'stall'")
      .def("reset", &PyBoard::reset, "presses the reset button")
      .def("power_off", &PyBoard::power_off, py::arg("seconds"), "switches off for this long, then on again")
      .def("battery_lost", &PyBoard::battery_lost, "switches off and on with a flat backup battery")
      .def_property_readonly("failure", &PyBoard::failure, "why the firmware failed, or None")
      .def("close", &PyBoard::close, "saves the run's files (backup=..., flash=...); the board is gone")
      .def("__enter__", [](PyBoard& b) -> PyBoard& { return b; })
      .def("__exit__", [](PyBoard& b, const py::args&) { b.close(); });
}
