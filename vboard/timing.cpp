/*
 * Turns the --timing text into a corner and seed, names it back in the same form, and gives each
 * parameter its value. In the random corner every pick draws from the one seeded generator, so the
 * order of picks is part of what a seed repeats.
 */
#include "timing.hpp"

#include <algorithm>
#include <chrono>

namespace vboard {

std::optional<Timing> Timing::parse(const std::string& text) {
  if (text == "typ") return Timing(Corner::Typ, 0);
  if (text == "fast") return Timing(Corner::Fast, 0);
  if (text == "slow") return Timing(Corner::Slow, 0);
  if (text == "random") {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    Timing t(Corner::Random, static_cast<std::uint64_t>(now) % 1'000'000'000);
    t.seed_from_clock_ = true;
    return t;
  }
  if (text.starts_with("random:")) {
    const std::string seed = text.substr(7);
    // At most 19 digits: the largest, 9999999999999999999, is below 2^64, so std::stoull stays in
    // range.
    if (seed.empty() || seed.size() > 19 || seed.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return Timing(Corner::Random, std::stoull(seed));
  }
  return std::nullopt;
}

std::string Timing::name() const {
  switch (corner_) {
    case Corner::Typ: return "typ";
    case Corner::Fast: return "fast";
    case Corner::Slow: return "slow";
    case Corner::Random: return "random:" + std::to_string(seed_);
  }
  return "typ";
}

double Timing::pick(const Range& r) {
  switch (corner_) {
    case Corner::Typ: return r.typ;
    case Corner::Fast: return r.fast;
    case Corner::Slow: return r.slow;
    case Corner::Random: {
      // Ordered with min and max because fast is the lower end for times but the higher one for
      // frequencies; fast 10 us, slow 20 us and a unit of 0.5 give 15 us.
      const double lo = std::min(r.fast, r.slow), hi = std::max(r.fast, r.slow);
      // 53 random bits: the same draw on every host for the same seed
      const double unit = static_cast<double>(rng_() >> 11) * 0x1p-53;
      return lo + (hi - lo) * unit;
    }
  }
  return r.typ;
}

}  // namespace vboard
