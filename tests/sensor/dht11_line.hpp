// A DHT11 on the PD6 line, with simulated time.
//
// Time advances only when the firmware looks at it: every read of DWT_CYCCNT and of
// GPIOD_IDR costs a few cycles. The port model keeps CRL/CRH/ODR (BSRR/BRR applied) and
// shows on IDR bit 6 the level of the wire: the firmware's push-pull drive when PD6 is an
// output, otherwise the sensor pulling low or the pull-up. The sensor answers a start
// signal (line held low for 18 ms or more, then released) with its waveform.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/fake_bus.hpp"

namespace sim {

inline constexpr std::uint32_t kCyclesPerUs = 72;  // 72 MHz core

// Phase lengths of the sensor's answer, in microseconds.
struct Timing {
  std::uint32_t go = 20;        // release to first pull-down
  std::uint32_t resp_low = 80;  // response low
  std::uint32_t resp_high = 80; // response high
  std::uint32_t bit_low = 50;   // start of every bit
  std::uint32_t zero_high = 27;
  std::uint32_t one_high = 70;
  std::uint32_t end_low = 50;   // after the last bit, then release
};

// Where a faulty sensor stops changing the line; the level it leaves stays for ever.
enum class Phase { ResponseLow, ResponseHigh, BitLow, BitHigh };
struct Stall {
  Phase phase;
  unsigned bit = 0;  // bit index in the frame (0 = MSB of humi_int), for the bit phases
};

class Dht11Line : public fake::Device {
 public:
  explicit Dht11Line(fake::Bus& bus);

  // What the sensor sends on the next start signal; no frame = no sensor on the wire.
  void answer(std::vector<std::uint8_t> frame, Timing timing = {}, std::optional<Stall> stall = {});
  // Any waveform from the release on: (level, length in cycles) pairs, then `tail_high`
  // for ever (the fuzz target feeds arbitrary edges through it).
  void answer_waveform(const std::vector<std::pair<bool, std::uint64_t>>& levels, bool tail_high);

  std::uint64_t now() const { return now_; }  // cycles since the model was created
  void advance_us(std::uint32_t us) { now_ += std::uint64_t{us} * kCyclesPerUs; }
  // When the sensor's line last changed level (for stalled frames: the stall began).
  std::uint64_t last_edge() const;

  bool pin_is_output() const;  // PD6 push-pull output
  bool pin_is_pullup_input() const;
  bool odr_high() const;
  bool level() const;  // the wire as IDR shows it
  unsigned start_signals() const { return start_signals_; }
  // Times the firmware was seen driving the line high while the sensor pulled it low.
  unsigned fights() const { return fights_; }

  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

 private:
  struct Segment {
    bool high;
    std::uint64_t length;  // cycles
  };
  bool host_driving_low() const;
  void host_changed(bool was_driving_low);
  bool sensor_level() const;
  void check_fight();

  fake::Bus& bus_;
  std::uint64_t now_ = 0;
  std::uint64_t cyccnt_base_ = 0;  // now_ at which CYCCNT read 0
  std::uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0;

  std::vector<Segment> waveform_;  // the answer, from the release
  bool tail_high_ = true;          // level after the waveform
  bool present_ = false;
  std::optional<std::uint64_t> low_since_;  // firmware has driven the line low since
  std::optional<std::uint64_t> released_at_;  // start of the current answer
  unsigned start_signals_ = 0;
  unsigned fights_ = 0;
};

}  // namespace sim
