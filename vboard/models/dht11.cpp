/*
 * Models a DHT11 on the data pin: parses the sensor options into a setting, a timed change and
 * faults, and answers each start signal with a scheduled list of edges. on_line watches the line;
 * when the MCU lets go after a long enough low, answer builds the edges, from the frame's bits,
 * phase timings and any stall or from a given waveform, and edge drives them one event at a time.
 * A push-pull high from the MCU while the sensor pulls low fails the run.
 */
#include "models/dht11.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vboard {

namespace {

Dht11::Faults faults_of(const Options& o);

// "23" or "23.5": the integer and decimal bytes.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_value(const std::string& text) {
  const auto dot = text.find('.');
  auto byte = [](const std::string& s) -> std::optional<std::uint8_t> {
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int v = std::stoi(s);
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  };
  // Each part must be one to three digits up to 255; with no dot the decimal byte is 0, so "23.5"
  // gives (23, 5) and "23" gives (23, 0).
  const auto whole = byte(text.substr(0, dot));
  const auto deci = dot == std::string::npos ? std::optional<std::uint8_t>{0} : byte(text.substr(dot + 1));
  if (!whole || !deci) return std::nullopt;
  return std::pair{*whole, *deci};
}

Dht11::Faults faults_of(const Options& o) {
  Dht11::Faults faults;
  auto given = [&](const char* name) {
    const auto v = o.get(name);
    // An option given with an empty value counts as not given.
    return v && !v->empty() ? v : std::nullopt;
  };
  if (const auto text = given("sensor-stall")) {
    faults.stall = Dht11::parse_stall(*text);
    if (!faults.stall)
      throw std::invalid_argument(
          "--sensor-stall wants response-low, response-high, bit-low:N or bit-high:N (N 0..39), "
          "not '" +
          *text + "'");
  }
  if (const auto text = given("sensor-timing")) {
    const auto timing = Dht11::parse_timing(*text);
    if (!timing)
      throw std::invalid_argument(
          "--sensor-timing wants KEY=US[,KEY=US...] with the keys answer, response-low, "
          "response-high, bit-low, zero-high and one-high, not '" +
          *text + "'");
    faults.timing = *timing;
  }
  if (const auto text = given("sensor-waveform")) {
    faults.waveform = Dht11::parse_waveform(*text);
    if (!faults.waveform)
      throw std::invalid_argument(
          "--sensor-waveform wants levels with microseconds and a last level alone "
          "(e.g. H20,L80,H80,L), not '" +
          *text + "'");
  }
  return faults;
}

// Microseconds: a finite number from 0 to one second.
std::optional<double> microseconds_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // end must reach the terminator, so trailing text such as "20us" is refused.
  if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e6) return std::nullopt;
  return v;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Splits at every separator, so "a,,b" has an empty middle part and an empty text gives one
  // empty part; both parsers below refuse empty parts.
  for (std::size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + 1)
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

}  // namespace

const std::vector<OptionSpec>& Dht11::options() {
  static const std::vector<OptionSpec> list{
      {"sensor", "SPEC",
       "DHT11 on PD6: T,H readings (integer.decimal bytes, e.g. 23.0,45.0), absent, bad-checksum or stall",
       "23.0,45.0"},
      {"sensor-after", "S:SPEC", "from simulated second S on, the DHT11 behaves as SPEC (as for --sensor)", ""},
      {"sensor-stall", "PHASE",
       "the DHT11 stops in PHASE of every answer and leaves the line there: response-low, response-high, "
       "bit-low:N or bit-high:N (bit N 0..39)",
       ""},
      {"sensor-timing", "KEY=US,...",
       "fixed DHT11 phase lengths in us (keys answer, response-low, response-high, bit-low, zero-high, "
       "one-high), in place of the timing corner's",
       ""},
      {"sensor-waveform", "LEVELS",
       "the DHT11 answers with these levels from the release on, e.g. H20,L80,H80,L (H or L and us; the last "
       "level stays)",
       ""}};
  return list;
}

Dht11::Config Dht11::config_option(const Options& o) {
  // Without --sensor the sensor reads 23.0 degrees and 45.0 per cent.
  const std::string spec = o.get("sensor").value_or("23.0,45.0");
  const auto setting = Dht11::parse(spec);
  if (!setting)
    throw std::invalid_argument("--sensor wants T,H (e.g. 23.0,45.0), absent, bad-checksum or stall, not '" + spec +
                                "'");
  std::optional<Dht11::Change> change;
  if (const auto after = o.get("sensor-after")) {
    change = Dht11::parse_change(*after);
    if (!change)
      throw std::invalid_argument("--sensor-after wants S:SPEC (e.g. 3:absent or 2.5:23.0,45.0), not '" + *after + "'");
  }
  return {*setting, change, faults_of(o)};
}

std::optional<Dht11::Stall> Dht11::parse_stall(const std::string& text) {
  if (text == "response-low") return Stall{Stall::Phase::ResponseLow};
  if (text == "response-high") return Stall{Stall::Phase::ResponseHigh};
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string phase = text.substr(0, colon), bit = text.substr(colon + 1);
  // At most two digits, so stoul cannot overflow; "bit-low:7" stalls in bit 7's low phase, while
  // "bit-low:40" is refused.
  if (bit.empty() || bit.size() > 2 || bit.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto n = static_cast<unsigned>(std::stoul(bit));
  if (n >= 40) return std::nullopt;
  if (phase == "bit-low") return Stall{Stall::Phase::BitLow, n};
  if (phase == "bit-high") return Stall{Stall::Phase::BitHigh, n};
  return std::nullopt;
}

std::optional<std::array<std::optional<double>, 6>> Dht11::parse_timing(const std::string& text) {
  std::array<std::optional<double>, 6> timing{};
  for (const std::string& item : split(text, ',')) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    // The text before '=' must equal a whole key; its index in kTimingKeys is the phase it sets.
    const auto key = std::find_if(kTimingKeys.begin(), kTimingKeys.end(),
                                  [&](const char* k) { return item.compare(0, equals, k) == 0 && k[equals] == 0; });
    const auto us = microseconds_value(item.substr(equals + 1));
    if (key == kTimingKeys.end() || !us) return std::nullopt;
    // Stored in seconds; a key given twice keeps its last value, and keys not given stay empty so
    // the corner's timing applies.
    timing[static_cast<std::size_t>(key - kTimingKeys.begin())] = *us * 1e-6;
  }
  return timing;
}

std::optional<Dht11::Waveform> Dht11::parse_waveform(const std::string& text) {
  Waveform waveform;
  const auto items = split(text, ',');
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    if (item.empty() || (item[0] != 'H' && item[0] != 'L')) return std::nullopt;
    const bool high = item[0] == 'H';
    // Only the last item may be a bare letter: "H20,L80,L" gives a released 20 us and a low 80 us,
    // then the line stays low.
    if (i + 1 == items.size()) {
      if (item.size() != 1) return std::nullopt;
      waveform.tail_high = high;
      return waveform;
    }
    const auto us = microseconds_value(item.substr(1));
    if (!us) return std::nullopt;
    waveform.segments.push_back({high, Scheduler::ticks_of(*us * 1e-6)});
  }
  return std::nullopt;
}

std::optional<Dht11::Setting> Dht11::parse(const std::string& spec) {
  Setting s;
  if (spec == "absent") {
    s.behaviour = Behaviour::Absent;
  } else if (spec == "bad-checksum") {
    s.behaviour = Behaviour::BadChecksum;
  } else if (spec == "stall") {
    s.behaviour = Behaviour::Stall;
  } else {
    const auto comma = spec.find(',');
    // T and H split at the first comma, so a second comma makes H unparseable.
    if (comma == std::string::npos) return std::nullopt;
    const auto t = parse_value(spec.substr(0, comma));
    const auto h = parse_value(spec.substr(comma + 1));
    if (!t || !h) return std::nullopt;
    s.reading = Reading{t->first, t->second, h->first, h->second};
  }
  return s;
}

std::optional<Dht11::Change> Dht11::parse_change(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string seconds = text.substr(0, colon);
  char* end = nullptr;
  const double s = std::strtod(seconds.c_str(), &end);
  // Bounded by kMaxRunSeconds and rounded to the nearest tick, so "2.5:absent" switches at 2.5 *
  // kTickHz ticks.
  if (*end != '\0' || !std::isfinite(s) || s < 0 || s > kMaxRunSeconds) return std::nullopt;
  const auto setting = parse(text.substr(colon + 1));
  if (!setting) return std::nullopt;
  return Change{static_cast<Tick>(std::llround(s * kTickHz)), *setting};
}

std::string Dht11::spec(const Setting& setting) {
  switch (setting.behaviour) {
    case Behaviour::Absent: return "absent";
    case Behaviour::BadChecksum: return "bad-checksum";
    case Behaviour::Stall: return "stall";
    case Behaviour::Normal: break;
  }
  const Reading& r = setting.reading;
  // The decimal byte is printed as a number, so a reading parsed from "23.05" comes back as
  // "23.5".
  return std::to_string(r.temp_int) + "." + std::to_string(r.temp_deci) + "," + std::to_string(r.humi_int) + "." +
         std::to_string(r.humi_deci);
}

std::array<std::uint8_t, 5> Dht11::frame() const {
  const Reading& r = setting_.reading;
  // Humidity first, then temperature, then the low 8 bits of their sum: 45.0 and 23.0 give 45, 0,
  // 23, 0, 68.
  std::array<std::uint8_t, 5> f{r.humi_int, r.humi_deci, r.temp_int, r.temp_deci, 0};
  f[4] = static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3]);
  // bad-checksum makes that 69, so the sum no longer matches.
  if (setting_.behaviour == Behaviour::BadChecksum) f[4] = static_cast<std::uint8_t>(f[4] + 1);
  return f;
}

void Dht11::start() {
  pins_.watch(kData, [this](PinId, const PinView& v) { on_line(v); });
}

void Dht11::reset() {
  // Stops any answer under way and releases the line; the MCU's low is forgotten too.
  abort_frame();
  host_low_ = false;
}

void Dht11::abort_frame() {
  if (event_) {
    sched_.cancel(event_);
    // The quiet time after a cut-short answer counts from the cut, not from the planned end.
    frame_end_ = sched_.now();  // cut short here
  }
  event_ = 0;
  edges_.clear();
  pulling_low_ = false;
  pins_.drive(kData, std::nullopt);
}

bool Dht11::resting(Tick now) const {
  // No answer during the quiet time after power-on, nor within kFrameQuiet of the last frame's
  // end.
  return now < Scheduler::ticks_of(Dht11Timing::kPowerOnQuiet) ||
         (frame_end_ && now < *frame_end_ + Scheduler::ticks_of(Dht11Timing::kFrameQuiet));
}

void Dht11::fight() {
  errors_.fail("DHT11: PD6 driven high by a push-pull output while the sensor pulls it low: the two drivers fight (" +
               errors_.where_access() + "); release the line (input with pull-up) for the answer");
}

void Dht11::on_line(const PinView& view) {
  // A push-pull high while the sensor holds the line low is a fight whether or not the MCU's low
  // changed.
  if (pulling_low_ && view.mode == PinMode::OutputPushPull && view.mcu_drive == true) fight();
  const bool mcu_low = view.mcu_drive == false;
  // Only changes in whether the MCU drives the line low matter from here on.
  if (mcu_low == host_low_) return;
  host_low_ = mcu_low;
  const Tick now = sched_.now();
  if (mcu_low) {
    low_since_ = now;
    // The MCU pulling low ends any answer under way and starts timing a start signal.
    abort_frame();
  } else if (now - low_since_ >= kMinStart) {
    starts_.push_back(low_since_);
    // A pending change takes effect at the first start signal at or after its tick, then is gone.
    if (change_ && now >= change_->from) {
      setting_ = change_->setting;
      change_.reset();
    }
    // Every start is recorded for the report, but an absent sensor and a resting one never answer.
    if (setting_.behaviour != Behaviour::Absent && !resting(now)) answer(now);
  }
}

void Dht11::finish() {
  if (!stats_) return;
  std::string at;
  for (const Tick t : starts_) at += (at.empty() ? " (at " : ", ") + std::to_string(static_cast<double>(t) / kTickHz);
  if (!at.empty()) at += " s)";
  std::fprintf(stderr, "vboard: DHT11: %zu start signals%s, %llu answered\n", starts_.size(), at.c_str(),
               static_cast<unsigned long long>(answers_));
}

// Edge times are offsets from the release, so frame_end_ is the last edge and the first event
// fires at the first offset; both builders push at least one edge.
void Dht11::answer(Tick released) {
  ++answers_;
  origin_ = released;
  edges_.clear();
  if (faults_.waveform)
    answer_waveform(*faults_.waveform);
  else
    answer_frame();
  frame_end_ = origin_ + edges_.back().at;
  event_ = sched_.schedule_at(origin_ + edges_[0].at, [this](Tick) { edge(0); });
}

// A phase's length for this use: the fixed one of --sensor-timing, else the corner's.
Tick Dht11::phase_ticks(std::size_t phase) {
  // phase indexes faults_.timing and kPhases in the order of the enum in answer_frame.
  if (const auto fixed = faults_.timing[phase]) return Scheduler::ticks_of(*fixed);
  return Scheduler::ticks_of(timing_.pick(*kPhases[phase]));
}

// The edges of a frame; a stall ends them with the line left at its phase's level.
void Dht11::answer_frame() {
  using Phase = Stall::Phase;
  std::optional<Stall> stall = faults_.stall;
  // The plain stall setting stops in the low phase of bit kStallAfterBits unless --sensor-stall
  // names a phase.
  if (!stall && setting_.behaviour == Behaviour::Stall) stall = Stall{Phase::BitLow, kStallAfterBits};
  auto stops = [&](Phase phase, unsigned bit = 0) { return stall && stall->phase == phase && stall->bit == bit; };
  enum { kAnswer, kRespLow, kRespHigh, kBitLow, kZeroHigh, kOneHigh };

  // Each edge's time is the running sum of phase lengths; true pulls the line low there, false
  // lets it go.
  Tick t = phase_ticks(kAnswer);
  edges_.push_back({t, true});
  if (stops(Phase::ResponseLow)) return;
  t += phase_ticks(kRespLow);
  edges_.push_back({t, false});
  if (stops(Phase::ResponseHigh)) return;
  t += phase_ticks(kRespHigh);
  const auto bytes = frame();
  for (unsigned bit = 0; bit < 40; ++bit) {
    edges_.push_back({t, true});
    // The stall's edge is the last one, so the line stays at that level until the MCU pulls low or
    // a reset.
    if (stops(Phase::BitLow, bit)) return;  // and never lets go
    t += phase_ticks(kBitLow);
    edges_.push_back({t, false});
    if (stops(Phase::BitHigh, bit)) return;
    // Bits go most significant first: bit 10 is bit 5 of byte 1.
    const bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
    t += phase_ticks(one ? kOneHigh : kZeroHigh);
  }
  // After the 40 bits one more low of bit-low length, then the line is let go.
  edges_.push_back({t, true});
  edges_.push_back({t + phase_ticks(kBitLow), false});
}

void Dht11::answer_waveform(const Waveform& waveform) {
  Tick t = 0;
  for (const Segment& s : waveform.segments) {
    // H means the sensor lets the line go, so low is the opposite of high; the first segment
    // starts at the release itself.
    edges_.push_back({t, !s.high});
    t += s.length;
  }
  edges_.push_back({t, !waveform.tail_high});
}

void Dht11::edge(std::size_t index) {
  // The event has run, so abort_frame must not cancel its id.
  event_ = 0;
  const bool low = edges_[index].low;
  if (low) {
    const PinView v = pins_.view(kData);
    if (v.mode == PinMode::OutputPushPull && v.mcu_drive == true) fight();
  }
  pulling_low_ = low;
  last_edge_ = origin_ + edges_[index].at;
  // A released line is left undriven (nullopt), not driven high.
  pins_.drive(kData, low ? std::optional<bool>{false} : std::nullopt);
  // One event at a time: cancelling event_ in abort_frame stops the rest of the frame.
  if (index + 1 < edges_.size())
    event_ = sched_.schedule_at(origin_ + edges_[index + 1].at, [this, index](Tick) { edge(index + 1); });
}

}  // namespace vboard
