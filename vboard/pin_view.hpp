// A pin's name and what is on it: the words the pins, the models on them and the trace
// share.
#pragma once

#include <cstdint>
#include <optional>

namespace vboard {

enum class PinMode : std::uint8_t {
  Analog,
  InputFloating,
  InputPullDown,
  InputPullUp,
  OutputPushPull,
  OutputOpenDrain,
  AltPushPull,  // the peripheral owns the line (FSMC, USART TX, SPI)
  AltOpenDrain,
};

struct PinId {
  char port;        // 'A'..'G'
  unsigned number;  // 0..15
};

struct PinView {
  PinMode mode;
  std::optional<bool> mcu_drive;  // the level the microcontroller drives, none when it does not
  std::optional<bool> external;   // the level an external part drives, none when released
  bool level;                     // what the line carries (what IDR reads)
  unsigned speed_mhz = 0;         // an output's speed (GPIO MODE: 2, 10 or 50 MHz); 0 for an input
};

}  // namespace vboard
