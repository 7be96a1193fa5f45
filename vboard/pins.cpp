/*
 * Keeps each pin's state: its mode, ODR bit, speed, external drive and watchers. view_of derives
 * from that state what the microcontroller drives and what the line carries. Every change is sent
 * to the waveform recorder when one is attached. set_config calls the pin's watchers only when the
 * microcontroller's side of the pin changes.
 */
#include "pins.hpp"

#include "wires.hpp"

namespace vboard {

// Push-pull output: the ODR level wins whatever is driven externally. Open drain with ODR = 1 and
// no external driver reads 1.
PinView Pins::view_of(const State& s) {
  PinView v{s.mode, std::nullopt, s.external, false, s.speed_mhz};
  switch (s.mode) {
    case PinMode::OutputPushPull:
      v.mcu_drive = s.odr;
      v.level = s.odr;
      break;
    case PinMode::OutputOpenDrain:
      // ODR = 0 pulls the line low; ODR = 1 releases it, so mcu_drive stays none.
      if (!s.odr) v.mcu_drive = false;
      // released: an external driver decides; nothing pulls it up inside the chip
      v.level = !s.odr ? false : s.external.value_or(true);
      break;
    case PinMode::AltPushPull:
    case PinMode::AltOpenDrain:
      // the peripheral's own level is not modelled at pin level
      v.level = s.external.value_or(true);
      break;
    case PinMode::InputPullUp: v.level = s.external.value_or(true); break;
    case PinMode::InputPullDown: v.level = s.external.value_or(false); break;
    case PinMode::InputFloating:
    case PinMode::Analog: v.level = s.external.value_or(false); break;
  }
  // This overrides the level set in the switch, while the external drive is still reported.
  if (s.mode == PinMode::Analog) v.level = false;  // the Schmitt trigger is off: IDR reads 0
  return v;
}

PinView Pins::view(PinId pin) const { return view_of(at(pin)); }

void Pins::traced(PinId pin, const State& s) const {
  if (wires_) wires_->pin_changed(pin, view_of(s));
}

void Pins::drive(PinId pin, std::optional<bool> level) {
  State& s = at(pin);
  // Watchers are not called for a change of external drive; only the trace sees it.
  s.external = level;
  traced(pin, s);
}

void Pins::watch(PinId pin, Watcher watcher) { at(pin).watchers.push_back(std::move(watcher)); }

void Pins::set_config(PinId pin, PinMode mode, bool odr_bit, unsigned speed_mhz) {
  State& s = at(pin);
  const PinView before = view_of(s);
  s.mode = mode;
  s.odr = odr_bit;
  s.speed_mhz = speed_mhz;
  const PinView after = view_of(s);
  traced(pin, s);
  // An ODR write on an input pin leaves mcu_drive at none, so watchers are not called.
  if (before.mode == after.mode && before.mcu_drive == after.mcu_drive && before.speed_mhz == after.speed_mhz) return;
  for (const auto& w : s.watchers) w(pin, after);
}

std::uint16_t Pins::input_word(char port) const {
  std::uint16_t word = 0;
  for (unsigned n = 0; n < 16; ++n)
    if (view(PinId{port, n}).level) word = static_cast<std::uint16_t>(word | (1u << n));
  return word;
}

// External drive and watchers are kept, so parts on the lines remain connected across a reset.
void Pins::reset() {
  for (unsigned p = 0; p < kPorts; ++p)
    for (unsigned n = 0; n < 16; ++n) {
      State& s = ports_[p][n];
      s.mode = PinMode::InputFloating;
      s.odr = false;
      s.speed_mhz = 0;
      traced(PinId{static_cast<char>('A' + p), n}, s);
    }
}

}  // namespace vboard
