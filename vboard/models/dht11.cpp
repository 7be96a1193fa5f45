#include "models/dht11.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "registry.hpp"

namespace vboard {

namespace {

const ModelRegistration registration{{
    .name = "dht11",
    .stage = Stage::External,
    .options = {{"sensor", "SPEC",
                 "DHT11 on PD6: T,H readings (integer.decimal bytes, e.g. 23.0,45.0), absent, bad-checksum or stall",
                 "23.0,45.0"},
                {"sensor-after", "S:SPEC", "from simulated second S on, the DHT11 behaves as SPEC (as for --sensor)",
                 ""}},
    .attach =
        [](Board& b, const Options& o) {
          const std::string spec = o.get("sensor").value_or("23.0,45.0");
          const auto setting = Dht11::parse(spec);
          if (!setting)
            throw std::invalid_argument("--sensor wants T,H (e.g. 23.0,45.0), absent, bad-checksum or stall, not '" +
                                        spec + "'");
          std::optional<Dht11::Change> change;
          if (const auto after = o.get("sensor-after")) {
            change = Dht11::parse_change(*after);
            if (!change)
              throw std::invalid_argument("--sensor-after wants S:SPEC (e.g. 3:absent or 2.5:23.0,45.0), not '" +
                                          *after + "'");
          }
          b.add<Dht11>(*setting, change);
        },
}};

// "23" or "23.5": the integer and decimal bytes.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_value(const std::string& text) {
  const auto dot = text.find('.');
  auto byte = [](const std::string& s) -> std::optional<std::uint8_t> {
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int v = std::stoi(s);
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  };
  const auto whole = byte(text.substr(0, dot));
  const auto deci = dot == std::string::npos ? std::optional<std::uint8_t>{0} : byte(text.substr(dot + 1));
  if (!whole || !deci) return std::nullopt;
  return std::pair{*whole, *deci};
}

}  // namespace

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
  return std::to_string(r.temp_int) + "." + std::to_string(r.temp_deci) + "," + std::to_string(r.humi_int) + "." +
         std::to_string(r.humi_deci);
}

std::array<std::uint8_t, 5> Dht11::frame() const {
  const Reading& r = setting_.reading;
  std::array<std::uint8_t, 5> f{r.humi_int, r.humi_deci, r.temp_int, r.temp_deci, 0};
  f[4] = static_cast<std::uint8_t>(f[0] + f[1] + f[2] + f[3]);
  if (setting_.behaviour == Behaviour::BadChecksum) f[4] = static_cast<std::uint8_t>(f[4] + 1);
  return f;
}

void Dht11::start() {
  board().pins().watch(kData, [this](PinId, const PinView& v) { on_line(v); });
}

void Dht11::reset() {
  abort_frame();
  host_low_ = false;
}

void Dht11::abort_frame() {
  if (event_) {
    board().cancel(event_);
    frame_end_ = board().now();  // cut short here
  }
  event_ = 0;
  edges_.clear();
  pulling_low_ = false;
  board().pins().drive(kData, std::nullopt);
}

bool Dht11::resting(Tick now) const {
  return now < Board::ticks_of(Dht11Timing::kPowerOnQuiet) ||
         (frame_end_ && now < *frame_end_ + Board::ticks_of(Dht11Timing::kFrameQuiet));
}

void Dht11::fight() {
  board().fail("DHT11: PD6 driven high by a push-pull output while the sensor pulls it low: the two drivers fight (" +
               board().where(board().pc()) + "); release the line (input with pull-up) for the answer");
}

void Dht11::on_line(const PinView& view) {
  if (pulling_low_ && view.mode == PinMode::OutputPushPull && view.mcu_drive == true) fight();
  const bool mcu_low = view.mcu_drive == false;
  if (mcu_low == host_low_) return;
  host_low_ = mcu_low;
  const Tick now = board().now();
  if (mcu_low) {
    low_since_ = now;
    abort_frame();
  } else if (now - low_since_ >= kMinStart) {
    starts_.push_back(low_since_);
    if (change_ && now >= change_->from) {
      setting_ = change_->setting;
      change_.reset();
    }
    if (setting_.behaviour != Behaviour::Absent && !resting(now)) answer(now);
  }
}

void Dht11::finish() {
  if (!board().options().stats) return;
  std::string at;
  for (const Tick t : starts_) at += (at.empty() ? " (at " : ", ") + std::to_string(static_cast<double>(t) / kTickHz);
  if (!at.empty()) at += " s)";
  std::fprintf(stderr, "vboard: DHT11: %zu start signals%s, %llu answered\n", starts_.size(), at.c_str(),
               static_cast<unsigned long long>(answers_));
}

void Dht11::answer(Tick released) {
  ++answers_;
  origin_ = released;
  edges_.clear();
  Board& b = board();
  Tick t = b.pick_ticks(Dht11Timing::kAnswerDelay);
  edges_.push_back({t, true});
  t += b.pick_ticks(Dht11Timing::kResponseLow);
  edges_.push_back({t, false});
  t += b.pick_ticks(Dht11Timing::kResponseHigh);
  const auto bytes = frame();
  for (unsigned bit = 0; bit < 40; ++bit) {
    edges_.push_back({t, true});
    if (setting_.behaviour == Behaviour::Stall && bit == kStallAfterBits) break;  // and never lets go
    t += b.pick_ticks(Dht11Timing::kBitLow);
    edges_.push_back({t, false});
    const bool one = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
    t += b.pick_ticks(one ? Dht11Timing::kOneHigh : Dht11Timing::kZeroHigh);
  }
  if (setting_.behaviour != Behaviour::Stall) {
    edges_.push_back({t, true});
    edges_.push_back({t + b.pick_ticks(Dht11Timing::kBitLow), false});
  }
  frame_end_ = origin_ + edges_.back().at;
  event_ = board().schedule_at(origin_ + edges_[0].at, [this](Tick) { edge(0); });
}

void Dht11::edge(std::size_t index) {
  event_ = 0;
  const bool low = edges_[index].low;
  if (low) {
    const PinView v = board().pins().view(kData);
    if (v.mode == PinMode::OutputPushPull && v.mcu_drive == true) fight();
  }
  pulling_low_ = low;
  board().pins().drive(kData, low ? std::optional<bool>{false} : std::nullopt);
  if (index + 1 < edges_.size())
    event_ = board().schedule_at(origin_ + edges_[index + 1].at, [this, index](Tick) { edge(index + 1); });
}

}  // namespace vboard
