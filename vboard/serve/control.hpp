// The requests POST /control takes: one JSON object with one member.
//   {"sensor": "T,H" | "absent" | "bad-checksum" | "stall"}
//   {"reset": true}
//   {"power_off_seconds": N}   the board lies unpowered N seconds; the battery keeps the RTC
//   {"battery_lost": true}     the board is switched off and on with a flat backup battery
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/dht11.hpp"

namespace vboard::serve {

struct Control {
  enum class Kind { Sensor, Reset, PowerOff, BatteryLost };
  Kind kind = Kind::Reset;
  Dht11::Setting sensor;   // Kind::Sensor
  double off_seconds = 0;  // Kind::PowerOff
};

// The longest power-off a request may ask for: more than the clock's calendar needs.
inline constexpr double kMaxOffSeconds = 1e9;

struct ParsedControl {
  std::optional<Control> control;
  std::string error;  // why the body was refused, when control is empty
};

// Never throws: anything but one of the forms above gives an error message.
ParsedControl parse_control(std::string_view body);

}  // namespace vboard::serve
