// The board's I/O lines (ports A..G, 16 pins each) as the GPIO registers set them and
// as external parts drive them. The GPIO model writes modes and output levels here;
// other models (a sensor on a wire, a chip select) read them and drive inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "pin_view.hpp"

namespace vboard {

class Wires;

class Pins {
 public:
  static constexpr unsigned kPorts = 7;

  PinMode mode(PinId pin) const { return at(pin).mode; }
  PinView view(PinId pin) const;
  bool level(PinId pin) const { return view(pin).level; }

  // An external part drives the line (true/false) or lets go of it (nullopt). The pull
  // of an input decides a released line; the microcontroller's output wins over an
  // external driver on a push-pull line, and either side pulls an open-drain line low.
  void drive(PinId pin, std::optional<bool> level);

  // Called whenever the microcontroller changes the pin's mode or driven level.
  using Watcher = std::function<void(PinId, const PinView&)>;
  void watch(PinId pin, Watcher watcher);

  // Used by the GPIO model.
  void set_config(PinId pin, PinMode mode, bool odr_bit, unsigned speed_mhz = 0);
  std::uint16_t input_word(char port) const;  // IDR

  void reset();  // all pins floating inputs, nothing external changed

  // --vcd: where changes of the lines go (wires.hpp); null when nothing records.
  void set_wires(Wires* wires) { wires_ = wires; }
  Wires* wires() const { return wires_; }

 private:
  struct State {
    PinMode mode = PinMode::InputFloating;
    bool odr = false;
    unsigned speed_mhz = 0;
    std::optional<bool> external;
    std::vector<Watcher> watchers;
  };
  State& at(PinId pin) { return ports_.at(static_cast<unsigned>(pin.port - 'A')).at(pin.number); }
  const State& at(PinId pin) const { return ports_.at(static_cast<unsigned>(pin.port - 'A')).at(pin.number); }
  static PinView view_of(const State& s);

  void traced(PinId pin, const State& s) const;

  std::array<std::array<State, 16>, kPorts> ports_{};
  Wires* wires_ = nullptr;
};

}  // namespace vboard
