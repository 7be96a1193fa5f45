// The live view's POST /control on any body: parse_control never throws, refuses with a
// message, or gives a control within its ranges whose sensor setting reads back.
#include <cmath>
#include <string_view>

#include "fuzz_check.hpp"
#include "serve/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vboard::serve::Control;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = vboard::serve::parse_control(body);
  if (!parsed.control) {
    FUZZ_CHECK(!parsed.error.empty(), "refused without a message");
    return 0;
  }
  const Control& c = *parsed.control;
  if (c.kind == Control::Kind::PowerOff)
    FUZZ_CHECK(std::isfinite(c.off_seconds) && c.off_seconds >= 0 && c.off_seconds <= vboard::serve::kMaxOffSeconds,
               "power-off of %g s", c.off_seconds);
  if (c.kind == Control::Kind::Sensor) {
    const auto again = vboard::Dht11::parse(vboard::Dht11::spec(c.sensor));
    FUZZ_CHECK(again && vboard::Dht11::spec(*again) == vboard::Dht11::spec(c.sensor),
               "the sensor spec does not read back");
  }
  return 0;
}
