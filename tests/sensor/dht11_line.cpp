/*
 * Simulates a sensor on one GPIO pin as a bus device, with its own clock. Firmware register
 * accesses arrive through read and write. Each read of the IDR or the cycle counter advances now_,
 * and the port registers are stored as written. After each write, host_changed notes when the
 * firmware starts driving low. When it releases a long enough low, it records released_at_.
 * sensor_level then walks the waveform set by answer or answer_waveform, starting from that
 * release time, to find the sensor's level.
 */
#include "dht11_line.hpp"

namespace sim {
namespace {
constexpr std::uintptr_t kPort = 0x40011400;  // GPIOD
constexpr std::uintptr_t kCrl = kPort + 0x00, kCrh = kPort + 0x04, kIdr = kPort + 0x08, kOdr = kPort + 0x0C,
                         kBsrr = kPort + 0x10, kBrr = kPort + 0x14;
constexpr std::uintptr_t kCyccnt = 0xE0001004;
constexpr std::uint32_t kPin = 1u << 6;
// 18000 µs at 72 cycles per µs is 1,296,000 cycles; a shorter low is not taken as a start signal.
constexpr std::uint64_t kStartSignal = 18000ull * kCyclesPerUs;
// what one look at the hardware costs the firmware, in cycles
constexpr std::uint64_t kIdrReadCost = 20, kCyccntReadCost = 6;
}  // namespace

Dht11Line::Dht11Line(fake::Bus& bus) : bus_(bus) {
  bus_.attach(kPort, kPort + 0x3FF, *this);
  bus_.attach(kCyccnt, kCyccnt + 3, *this);
}

void Dht11Line::answer(std::vector<std::uint8_t> frame, Timing t, std::optional<Stall> stall) {
  waveform_.clear();
  tail_high_ = true;
  // An empty frame still builds the response segments, but sensor_level then reports only the
  // pull-up.
  present_ = !frame.empty();
  auto add = [&](bool high, std::uint32_t us) { waveform_.push_back({high, std::uint64_t{us} * kCyclesPerUs}); };
  // Each stall check returns before adding its segment, so the tail level holds for ever from the
  // previous edge.
  auto stop = [&](bool high) { tail_high_ = high; };

  add(true, t.go);
  if (stall && stall->phase == Phase::ResponseLow) return stop(false);
  add(false, t.resp_low);
  if (stall && stall->phase == Phase::ResponseHigh) return stop(true);
  add(true, t.resp_high);
  for (unsigned bit = 0; bit < 8 * frame.size(); ++bit) {
    // Frame bit 0 is bit 7 of frame[0]; bit 10 is (frame[1] >> 5) & 1.
    const bool one = (frame[bit / 8] >> (7 - bit % 8)) & 1;
    if (stall && stall->bit == bit && stall->phase == Phase::BitLow) return stop(false);
    add(false, t.bit_low);
    if (stall && stall->bit == bit && stall->phase == Phase::BitHigh) return stop(true);
    add(true, one ? t.one_high : t.zero_high);
  }
  add(false, t.end_low);
}

void Dht11Line::answer_waveform(const std::vector<std::pair<bool, std::uint64_t>>& levels, bool tail_high) {
  waveform_.clear();
  for (const auto& [high, length] : levels) waveform_.push_back({high, length});
  tail_high_ = tail_high;
  present_ = true;
}

std::uint64_t Dht11Line::last_edge() const {
  // Before any release the sum starts at 0, giving only the waveform's length.
  std::uint64_t at = released_at_.value_or(0);
  for (const auto& s : waveform_) at += s.length;
  return at;
}

// Bits 24 to 27 hold PD6's field: the reset value 0x4 is an input, while 0x3 (MODE set, CNF 0) is
// push-pull output.
bool Dht11Line::pin_is_output() const { return ((crl_ >> 24) & 0x3) != 0 && ((crl_ >> 26) & 0x3) == 0; }
// Field 0x8 is pull-up/down input; the ODR bit 6 being set chooses pull-up.
bool Dht11Line::pin_is_pullup_input() const { return ((crl_ >> 24) & 0xF) == 0x8 && (odr_ & kPin); }
bool Dht11Line::odr_high() const { return odr_ & kPin; }
bool Dht11Line::host_driving_low() const { return pin_is_output() && !odr_high(); }

bool Dht11Line::sensor_level() const {
  if (!present_ || !released_at_) return true;  // the pull-up
  std::uint64_t offset = now_ - *released_at_;
  for (const auto& s : waveform_) {
    if (offset < s.length) return s.high;
    offset -= s.length;
  }
  return tail_high_;
}

bool Dht11Line::level() const { return pin_is_output() ? odr_high() : sensor_level(); }

void Dht11Line::host_changed(bool was_driving_low) {
  const bool driving_low = host_driving_low();
  if (!was_driving_low && driving_low) {
    low_since_ = now_;
    released_at_.reset();  // a new start signal ends whatever the sensor was sending
  } else if (was_driving_low && !driving_low) {
    // A low shorter than the start signal is dropped without a release.
    if (low_since_ && now_ - *low_since_ >= kStartSignal) {
      released_at_ = now_;
      ++start_signals_;
    }
    low_since_.reset();
  }
}

// The firmware driving the line high while the sensor pulls it low: two drivers fight.
void Dht11Line::check_fight() {
  if (pin_is_output() && odr_high() && !sensor_level()) ++fights_;
}

std::uint32_t Dht11Line::read(std::uintptr_t address, unsigned) {
  check_fight();
  switch (address) {
    case kCyccnt:
      now_ += kCyccntReadCost;
      // Cycles since the last CYCCNT write, truncated to 32 bits.
      return static_cast<std::uint32_t>(now_ - cyccnt_base_);
    case kIdr:
      now_ += kIdrReadCost;
      // The other IDR bits echo ODR; only bit 6 shows the wire.
      return (odr_ & ~kPin) | (level() ? kPin : 0);
    case kCrl: return crl_;
    case kCrh: return crh_;
    case kOdr: return odr_;
    default: return 0;
  }
}

void Dht11Line::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  const bool was_driving_low = host_driving_low();
  switch (address) {
    // Sets the base so the next read gives value plus the cycles since; the pin is untouched, so
    // host_changed is skipped.
    case kCyccnt: cyccnt_base_ = now_ - value; return;
    case kCrl: crl_ = value; break;
    case kCrh: crh_ = value; break;
    case kOdr: odr_ = value & 0xFFFF; break;
    // The set half is applied before the reset half, so a bit named in both ends low.
    case kBsrr: odr_ = (odr_ | (value & 0xFFFF)) & ~(value >> 16); break;
    case kBrr: odr_ &= ~(value & 0xFFFF); break;
    default: return;
  }
  // Needs the drive state captured before the register changed.
  host_changed(was_driving_low);
  check_fight();
}

}  // namespace sim
