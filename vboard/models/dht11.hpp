// The DHT11 on PD6. It watches the microcontroller's drive of the line: a low
// of at least 18 ms is a start signal, and when the microcontroller lets go of
// the low (drives high or turns the pin into an input) the sensor answers on
// its own clock (Dht11Timing, each phase drawn per use from its range):
//   a wait, a response low and high, then 40 bits, each a low followed by a short
//   (0) or long (1) high, most significant bit first, then a low and release.
// Bytes in wire order: humidity integer and decimal, temperature integer and
// decimal, checksum (low 8 bits of the sum of the four).
//
// The sensor only ever pulls the line low or lets it go; the input's pull-up
// makes a released line read high. A new start signal (the microcontroller
// driving low) ends any frame in progress. A push-pull output driving the line
// high while the sensor pulls it low is misuse (the two drivers fight).
//
// It ignores start signals (no answer, not misuse) during its first second after
// power-on (the start of the run) and within a second of the end of its last frame.
//
// --sensor-after S:SPEC changes the sensor during a run: start signals released
// at or after simulated second S are answered as SPEC says.
//
// Faults for every answer (Faults): --sensor-stall stops the sensor in a given phase,
// the line left at that phase's level for ever; --sensor-timing fixes phase lengths
// (any mix of the ends of their ranges, or beyond them); --sensor-waveform answers with
// any sequence of levels in place of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"
#include "timing.hpp"

namespace vboard {

constexpr Tick microseconds(std::uint64_t n) { return n * (kTickHz / 1'000'000); }

// The sensor's timing: DHT11 datasheet (Aosong), "communication process" and its
// timing table. Seconds: fast, typical, slow.
struct Dht11Timing {
  static constexpr TimingParam kAnswerDelay{"answer after the host releases the line",
                                            {us(20), us(30), us(40)},
                                            "us",
                                            "DHT11 datasheet: the sensor answers 20-40 us after the release"};
  static constexpr TimingParam kResponseLow{
      "response low Trel", {us(78), us(80), us(88)}, "us", "DHT11 datasheet: 78 / 80 / 88 us"};
  static constexpr TimingParam kResponseHigh{
      "response high Treh", {us(80), us(80), us(92)}, "us", "DHT11 datasheet: 80 / 80 / 92 us"};
  static constexpr TimingParam kBitLow{
      "bit low TLOW (and the closing low)", {us(50), us(50), us(58)}, "us", "DHT11 datasheet: 50 / 50 / 58 us"};
  static constexpr TimingParam kZeroHigh{
      "\"0\" high TH0", {us(23), us(27), us(28)}, "us", "DHT11 datasheet: 23 / 26-27 / 28 us"};
  static constexpr TimingParam kOneHigh{
      "\"1\" high TH1", {us(68), us(70), us(74)}, "us", "DHT11 datasheet: 68 / 70 / 74 us"};
  // It takes no start signal this soon after power-on or after its last frame.
  static constexpr double kPowerOnQuiet = 1.0, kFrameQuiet = 1.0;  // DHT11 datasheet: "about 1 s"
};

class Dht11 : public Component {
 public:
  enum class Behaviour { Normal, Absent, BadChecksum, Stall };
  struct Reading {
    std::uint8_t temp_int = 23, temp_deci = 0, humi_int = 45, humi_deci = 0;
  };
  struct Setting {
    Behaviour behaviour = Behaviour::Normal;
    Reading reading;
  };
  // --sensor-after: the setting start signals released from `from` on get.
  struct Change {
    Tick from = 0;
    Setting setting;
  };
  static constexpr PinId kData{'D', 6};
  static constexpr Tick kMinStart = microseconds(18'000);  // the host's start signal, at least 18 ms
  static constexpr unsigned kStallAfterBits = 12;          // `stall`: holds the line low from here on

  // Where a faulty sensor stops changing the line; the level of that phase stays.
  struct Stall {
    enum class Phase { ResponseLow, ResponseHigh, BitLow, BitHigh } phase;
    unsigned bit = 0;  // 0..39 in wire order, for the bit phases
  };
  // Levels from the release of the start signal on, then `tail_high` for ever.
  struct Segment {
    bool high;
    Tick length;
  };
  struct Waveform {
    std::vector<Segment> segments;
    bool tail_high = true;
  };
  // The phases a fixed timing may set, in the order of kTimingKeys.
  static constexpr std::array<const TimingParam*, 6> kPhases{&Dht11Timing::kAnswerDelay,  &Dht11Timing::kResponseLow,
                                                             &Dht11Timing::kResponseHigh, &Dht11Timing::kBitLow,
                                                             &Dht11Timing::kZeroHigh,     &Dht11Timing::kOneHigh};
  static constexpr std::array<const char*, 6> kTimingKeys{"answer",  "response-low", "response-high",
                                                          "bit-low", "zero-high",    "one-high"};
  struct Faults {
    std::optional<Stall> stall;                     // --sensor-stall
    std::array<std::optional<double>, 6> timing{};  // --sensor-timing, seconds, by kPhases
    std::optional<Waveform> waveform;               // --sensor-waveform
  };

  // What it answers, and how it goes wrong (the --sensor options).
  struct Config {
    Setting setting;
    std::optional<Change> change;
    Faults faults;
  };
  static const std::vector<OptionSpec>& options();
  static Config config_option(const Options& options);  // throws std::invalid_argument

  // It sits on PD6 of `pins`; its phases take the lengths `timing` picks. `stats`: the
  // start signals seen at the end (--stats).
  Dht11(ErrorSink& errors, Scheduler& scheduler, Pins& pins, Timing& timing, bool stats, const Config& config)
      : Component("DHT11"),
        errors_(errors),
        sched_(scheduler),
        pins_(pins),
        timing_(timing),
        stats_(stats),
        setting_(config.setting),
        change_(config.change),
        faults_(config.faults) {}
  // "response-low", "response-high", "bit-low:N" or "bit-high:N" (N 0..39).
  static std::optional<Stall> parse_stall(const std::string& text);
  // "KEY=US[,KEY=US...]" with the keys of kTimingKeys, microseconds.
  static std::optional<std::array<std::optional<double>, 6>> parse_timing(const std::string& text);
  // "LEVEL US,..." as "H20,L80,...,H": H or L with microseconds, the last a level alone.
  static std::optional<Waveform> parse_waveform(const std::string& text);
  const Faults& faults() const { return faults_; }
  void set_faults(Faults faults) { faults_ = std::move(faults); }
  // "T,H" (e.g. 23.0,45.0), "absent", "bad-checksum" or "stall".
  static std::optional<Setting> parse(const std::string& spec);
  // "S:SPEC": from simulated second S on, as SPEC.
  static std::optional<Change> parse_change(const std::string& text);
  // The SPEC that parse() reads back as `setting` (e.g. "23.0,45.0", "absent").
  static std::string spec(const Setting& setting);

  // The setting the next start signal is answered with; set() replaces it (and a
  // pending --sensor-after change) from now on, e.g. from the live view.
  const Setting& setting() const { return setting_; }
  void set(const Setting& setting) {
    setting_ = setting;
    change_.reset();
  }

  // Off the CPU's bus: it sits on a GPIO line.
  void start() override;
  void reset() override;
  void finish() override;  // --stats: the start signals seen and when

  // From the next start signal on (the debugger's `monitor sensor`).
  void set_setting(const Setting& setting) {
    setting_ = setting;
    change_.reset();
  }
  // The five bytes the next frame carries.
  std::array<std::uint8_t, 5> frame() const;
  std::uint64_t answers() const { return answers_; }
  // When each start signal (a low of at least 18 ms) began, in ticks.
  const std::vector<Tick>& start_signals() const { return starts_; }
  // When the sensor last changed its drive of the line (for a stalled answer: where the
  // stall began).
  Tick last_edge() const { return last_edge_; }

 private:
  struct Edge {
    Tick at;   // after the release of the start signal
    bool low;  // pull low, or let go
  };
  void on_line(const PinView& view);
  bool resting(Tick now) const;
  void fight();
  void abort_frame();
  void answer(Tick released);
  void answer_frame();
  void answer_waveform(const Waveform& waveform);
  Tick phase_ticks(std::size_t phase);
  void edge(std::size_t index);

  ErrorSink& errors_;
  Scheduler& sched_;
  Pins& pins_;
  Timing& timing_;
  bool stats_;
  Setting setting_;
  std::optional<Change> change_;
  Faults faults_;
  Tick last_edge_ = 0;
  bool host_low_ = false;
  Tick low_since_ = 0;
  std::vector<Edge> edges_;
  Tick origin_ = 0;
  std::optional<Tick> frame_end_;  // of the last frame answered
  bool pulling_low_ = false;
  Scheduler::EventId event_ = 0;
  std::uint64_t answers_ = 0;
  std::vector<Tick> starts_;
};

}  // namespace vboard
