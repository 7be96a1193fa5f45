// The timing corner of a run (--timing typ|fast|slow|random[:SEED]). Every model takes
// each timing parameter of its part from the part's datasheet range through here:
// `fast` the quick end of every range, `slow` the slow end, `typ` the typical value,
// and `random` a fresh draw from the range at every event that uses it, from one
// seeded generator, so that a seed reproduces its run.
//
// Each model states its parameters in one table (a TimingParam per row: name, range,
// source); vboard/README.md carries the same tables.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace vboard {

// A parameter's range in its own unit (seconds for times, hertz for clocks). `fast` is
// the end that makes the part quicker: the shorter time, the higher frequency.
struct Range {
  double fast, typ, slow;
};

struct TimingParam {
  std::string_view name;
  Range range;
  std::string_view unit;    // how README shows it: "us", "ms", "s", "kHz"
  std::string_view source;  // datasheet and the figure's place in it
};

constexpr double us(double v) { return v * 1e-6; }
constexpr double ms(double v) { return v * 1e-3; }

class Timing {
 public:
  enum class Corner { Typ, Fast, Slow, Random };

  Timing() : Timing(Corner::Typ, 0) {}
  Timing(Corner corner, std::uint64_t seed) : corner_(corner), seed_(seed), rng_(seed) {}
  // "typ", "fast", "slow", "random" (a seed from the clock) or "random:SEED".
  static std::optional<Timing> parse(const std::string& text);
  std::string name() const;  // as parsed, with the seed for random

  Corner corner() const { return corner_; }
  std::uint64_t seed() const { return seed_; }
  // `random` without a seed: the run says which one it drew, to be repeated.
  bool seed_from_clock() const { return seed_from_clock_; }

  // The parameter's value for this use: an end of its range, its typical value, or
  // (random) a uniform draw from the range.
  double pick(const Range& r);
  double pick(const TimingParam& p) { return pick(p.range); }
  // More of the seeded stream, for other reproducible noise (e.g. memory at power-on).
  std::uint64_t noise() { return rng_(); }

 private:
  Corner corner_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  bool seed_from_clock_ = false;
};

}  // namespace vboard
