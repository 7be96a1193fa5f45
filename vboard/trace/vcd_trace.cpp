/*
 * Reads the --vcd options into a Config, maps each chosen pin to its wire index, and records the
 * board's wires into a VcdWriter. GPIO lines come in through pin_changed, while peripheral lines
 * come from models through change. Both paths feed one buffer, and the buffer is sorted and
 * written only up to a horizon that no late report can reach. The constructor creates the file
 * early, start() writes the header, and finish() flushes everything left, stamps the end and
 * commits the file.
 */
#include "trace/vcd_trace.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vboard {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Each row gives a pin name, its port and number, its signal, whether Pins reports it, its level
// at time 0 and whether "default" picks it. Row 8 onward (PG12 and after) is what "fsmc" selects.
const std::vector<VcdTrace::Line>& VcdTrace::lines() {
  static const std::vector<Line> table = {
      {"PD6", {'D', 6}, "DHT11", true, true, true},     {"PA4", {'A', 4}, "CS", true, true, true},
      {"PA5", {'A', 5}, "SCK", false, true, true},      {"PA6", {'A', 6}, "MISO", false, true, true},
      {"PA7", {'A', 7}, "MOSI", false, true, true},     {"PA9", {'A', 9}, "TX", false, true, true},
      {"PG6", {'G', 6}, "BACKLIGHT", true, true, true}, {"PG11", {'G', 11}, "RESET", true, true, true},
      {"PG12", {'G', 12}, "NE4", false, true, false},   {"PD4", {'D', 4}, "NOE", false, true, false},
      {"PD5", {'D', 5}, "NWE", false, true, false},     {"PE2", {'E', 2}, "A23", false, false, false},
      {"PD14", {'D', 14}, "D0", false, false, false},   {"PD15", {'D', 15}, "D1", false, false, false},
      {"PD0", {'D', 0}, "D2", false, false, false},     {"PD1", {'D', 1}, "D3", false, false, false},
      {"PE7", {'E', 7}, "D4", false, false, false},     {"PE8", {'E', 8}, "D5", false, false, false},
      {"PE9", {'E', 9}, "D6", false, false, false},     {"PE10", {'E', 10}, "D7", false, false, false},
      {"PE11", {'E', 11}, "D8", false, false, false},   {"PE12", {'E', 12}, "D9", false, false, false},
      {"PE13", {'E', 13}, "D10", false, false, false},  {"PE14", {'E', 14}, "D11", false, false, false},
      {"PE15", {'E', 15}, "D12", false, false, false},  {"PD8", {'D', 8}, "D13", false, false, false},
      {"PD9", {'D', 9}, "D14", false, false, false},    {"PD10", {'D', 10}, "D15", false, false, false},
  };
  return table;
}

std::vector<unsigned> VcdTrace::parse_lines(const std::string& list) {
  const auto& all = lines();
  std::vector<bool> chosen(all.size(), false);
  // Using <= admits a last item after a final comma. An empty list or an empty item such as "PA9,"
  // gives "", which matches no row and throws.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = upper(list.substr(at, comma - at));
    at = comma + 1;
    bool known = false;
    for (unsigned i = 0; i < all.size(); ++i) {
      const Line& l = all[i];
      const bool fsmc = i >= 8;
      // One item can mark many rows, and a row marked twice stays marked once. For example,
      // "pa9,fsmc" marks index 5 and indexes 8..27.
      if (item == l.pin_name || item == l.signal || item == "ALL" || (item == "DEFAULT" && l.by_default) ||
          (item == "FSMC" && fsmc)) {
        chosen[i] = true;
        known = true;
      }
    }
    if (!known)
      throw std::invalid_argument("--vcd-lines: '" + item +
                                  "' is no line; use pins or signals (PD6, PA4, PA5, PA6, PA7, PA9, PG6, PG11, "
                                  "PG12/NE4, PD4/NOE, PD5/NWE, PE2/A23, D0..D15), default, fsmc or all");
  }
  std::vector<unsigned> selected;
  // The result is in table order, whatever order the list had.
  for (unsigned i = 0; i < all.size(); ++i)
    if (chosen[i]) selected.push_back(i);
  return selected;
}

Picoseconds VcdTrace::parse_timescale(const std::string& text) {
  // Steps are in picoseconds: 1 ns is 1'000 ps and 1 us is 1'000'000 ps.
  static const std::pair<const char*, Picoseconds> steps[] = {
      {"1ns", 1'000}, {"10ns", 10'000}, {"100ns", 100'000}, {"1us", 1'000'000}};
  for (const auto& [name, step] : steps)
    if (text == name) return step;
  throw std::invalid_argument("--vcd-timescale: '" + text + "' is no step; use 1ns, 10ns, 100ns or 1us");
}

const std::vector<OptionSpec>& VcdTrace::options() {
  static const std::vector<OptionSpec> list{
      {"vcd", "FILE", "the board's wires as a Value Change Dump for a logic analyser", ""},
      {"vcd-lines", "LIST",
       "the wires --vcd records: pins or signals (PD6, PA9, NOE, D0, ...), default (the first eight), fsmc "
       "(the panel bus: NE4, NOE, NWE, A23, D0-D15) or all",
       ""},
      {"vcd-timescale", "STEP", "the step of --vcd's times: 1ns, 10ns, 100ns or 1us (default)", ""}};
  return list;
}

std::optional<VcdTrace::Config> VcdTrace::config_option(const Options& o) {
  const auto path = o.get("vcd");
  const auto lines = o.get("vcd-lines");
  const auto step = o.get("vcd-timescale");
  // An empty FILE counts as no trace. The other two options then have nothing to act on and are
  // refused.
  if (!path || path->empty()) {
    if (lines) throw std::invalid_argument("--vcd-lines chooses the wires of a trace: it needs --vcd FILE");
    if (step) throw std::invalid_argument("--vcd-timescale sets a trace's step: it needs --vcd FILE");
    return std::nullopt;
  }
  return Config{*path, parse_lines(lines.value_or("default")), parse_timescale(step.value_or("1us"))};
}

VcdTrace::VcdTrace(const Scheduler& scheduler, std::string image, const Config& config)
    : Component("VCD"),
      sched_(scheduler),
      image_(std::move(image)),
      path_(config.path),
      selected_(config.selected),
      step_(config.step) {
  // -1 marks a pin that is not traced; wire_of and traced() test for it.
  for (auto& port : wire_) port.fill(-1);
  for (unsigned w = 0; w < selected_.size(); ++w) {
    const PinId pin = lines()[selected_[w]].pin;
    wire_[static_cast<unsigned>(pin.port - 'A')][pin.number] = static_cast<int>(w);
  }
  std::error_code ec;
  // The error_code form returns false instead of throwing when the path does not exist yet.
  if (std::filesystem::is_directory(path_, ec))
    throw std::invalid_argument("--vcd " + path_ + ": is a folder, not a file");
  try {
    file_.emplace(path_);
  } catch (const std::system_error& e) {
    throw std::invalid_argument("--vcd " + path_ + ": cannot write there: " + e.code().message());
  }
}

void VcdTrace::start() {
  std::vector<VcdWriter::Wire> wires;
  for (const unsigned i : selected_) {
    const Line& l = lines()[i];
    wires.push_back({l.pin_name, l.initial});
  }
  std::string comment = "vboard " + image_ + ":";
  for (const unsigned i : selected_) comment += std::string(" ") + lines()[i].pin_name + "=" + lines()[i].signal;
  // A step of 1'000'000 ps or more is written in us, and smaller steps in ns. For example, 100'000
  // ps gives "100 ns".
  const std::string timescale =
      step_ >= 1'000'000 ? std::to_string(step_ / 1'000'000) + " us" : std::to_string(step_ / 1'000) + " ns";
  writer_ = std::make_unique<VcdWriter>(file_->stream(), wires, comment, timescale);
}

void VcdTrace::change(PinId pin, Picoseconds at, bool level) {
  const int wire = wire_of(pin);
  if (wire < 0) return;
  // The wire index fits a uint8_t because the table has 28 rows.
  held_.push_back({at, static_cast<std::uint8_t>(wire), level});
  if (held_.size() < write_at_) return;
  const Picoseconds now = picoseconds(sched_.now());
  // Only changes older than now minus 10 ms are written, since a report for a later time may still
  // arrive. Near time 0 the horizon is 0, so nothing is written yet.
  write_until(now > kLatestReport ? now - kLatestReport : 0);
  // a burst of changes within kLatestReport stays held: sort again only once it has doubled
  write_at_ = std::max(kHeldChanges, 2 * held_.size());
}

void VcdTrace::pin_changed(PinId pin, const PinView& view) {
  const int wire = wire_of(pin);
  // Peripheral-owned lines are skipped here because their models report each edge through
  // change().
  if (wire < 0 || !lines()[selected_[static_cast<unsigned>(wire)]].from_pins) return;
  // a line nobody drives floats to the level its pull-up (or the part's idle) gives it
  const bool level = view.mcu_drive ? *view.mcu_drive : view.external.value_or(true);
  change(pin, picoseconds(sched_.now()), level);
}

void VcdTrace::write_until(Picoseconds horizon) {
  // A stable sort keeps reports of the same time in arrival order, so the writer ends with the
  // level reported last.
  std::stable_sort(held_.begin(), held_.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  auto done = held_.begin();
  // Only times strictly before the horizon are written; times are divided down to whole steps.
  for (; done != held_.end() && done->at < horizon; ++done) writer_->set(done->at / step_, done->wire, done->level);
  held_.erase(held_.begin(), done);
}

void VcdTrace::finish() {
  // After the first call file_ is empty, so a second call does nothing.
  if (!file_) return;
  // The largest Picoseconds value as the horizon writes every held change.
  write_until(~Picoseconds{0});
  writer_->end(picoseconds(sched_.now()) / step_);
  try {
    file_->commit();
  } catch (const std::exception& e) {
    // A failed rename is reported on stderr instead of thrown, so the rest of the board's shutdown
    // still runs.
    std::fprintf(stderr, "vboard: --vcd: %s\n", e.what());
  }
  file_.reset();
}

}  // namespace vboard
