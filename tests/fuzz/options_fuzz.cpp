// The command line parser on any arguments (NUL-separated in the input), with the
// values the models parse for themselves: a refusal (std::invalid_argument), --help,
// or options within their ranges.
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "models/dht11.hpp"
#include "models/panel.hpp"
#include "options.hpp"
#include "stm32f103ze.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"vboard"};
  std::string arg;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(arg);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  vboard::Options o;
  try {
    o = vboard::parse_options(static_cast<int>(argv.size()), argv.data());
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const vboard::HelpRequested&) {
    return 0;
  }
  FUZZ_CHECK(!o.image.empty(), "no image, yet accepted");
  FUZZ_CHECK(o.seconds >= 0 && o.seconds <= vboard::kMaxRunSeconds, "--seconds %g", o.seconds);
  FUZZ_CHECK(o.off_seconds >= 0 && o.off_seconds <= 1e12, "--off %g", o.off_seconds);
  if (const auto spec = o.get("sensor")) (void)vboard::Dht11::parse(*spec);
  if (const auto change = o.get("sensor-after")) (void)vboard::Dht11::parse_change(*change);
  if (const auto kind = o.get("panel")) (void)vboard::Panel::parse_kind(*kind);
  return 0;
}
