// The DHT11 driver on any sequence of line edges after its start signal: it always
// comes back, within a bounded time, and never reports success for five bytes whose
// checksum does not add up.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "bsp_dht11.h"
#include "fuzz_check.hpp"
#include "models/dht11.hpp"
#include "support/qtest_board.hpp"

namespace {

// One board for many inputs, the driver set up once a board and the sensor's power-on
// second kept before the first reading. Every reading starts with its own start signal,
// which ends whatever the line sent before, and the sensor rests its second between
// frames, so an input's outcome does not depend on the ones before it. Each input takes
// about 1.5 simulated seconds: a new board every kInputsPerBoard keeps the board's tick
// counter (about 104 hours) far from its end.
struct Sensor {
  static constexpr unsigned kInputsPerBoard = 10'000;
  qtest::QtestBoard rig;
  vboard::Dht11& dht11 = rig.parts().sensor;
  unsigned inputs = 0;
  Sensor() { DHT11_Init(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto board = std::make_unique<Sensor>();
  if (++board->inputs > Sensor::kInputsPerBoard) {
    board.reset();  // first: a board is current from its construction to its end
    board = std::make_unique<Sensor>();
  }
  Sensor& sensor = *board;
  FuzzedDataProvider in(data, size);

  vboard::Dht11::Waveform levels;
  bool high = in.ConsumeBool();
  while (in.remaining_bytes() > 1 && levels.segments.size() < 200) {
    // lengths up to ~0.9 ms, in cycles at 72 MHz: every protocol phase and well beyond
    const auto cycles = in.ConsumeIntegralInRange<std::uint64_t>(0, 65535);
    levels.segments.push_back({high, vboard::Board::ticks_for(cycles, 72'000'000)});
    high = !high;
  }
  levels.tail_high = in.ConsumeBool();
  sensor.rig.idle_us(1.5e6);
  vboard::Dht11::Faults faults;
  faults.waveform = levels;
  sensor.dht11.set_faults(faults);

  DHT11_Data_TypeDef reading{};
  const std::uint64_t start = sensor.rig.cycles();
  const std::uint8_t result = DHT11_Read_TempAndHumidity(&reading);
  const std::uint64_t took = sensor.rig.cycles() - start;
  const std::uint64_t bound_ms = 100;  // the 18 ms start signal and a frame, with room to spare
  FUZZ_CHECK(took < bound_ms * 72'000ull, "a reading took %llu cycles", static_cast<unsigned long long>(took));
  if (result == SUCCESS) {
    const unsigned sum = reading.humi_int + reading.humi_deci + reading.temp_int + reading.temp_deci;
    FUZZ_CHECK((sum & 0xFF) == reading.check_sum, "success with bytes %u %u %u %u and checksum %u", reading.humi_int,
               reading.humi_deci, reading.temp_int, reading.temp_deci, reading.check_sum);
  }
  return 0;
}
