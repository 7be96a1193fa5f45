// The DHT11 driver on any sequence of line edges after its start signal: it always
// comes back, within a bounded time, and never reports success for five bytes whose
// checksum does not add up.
#include <fuzzer/FuzzedDataProvider.h>

#include <utility>
#include <vector>

#include "bsp_dht11.h"
#include "fuzz_check.hpp"
#include "sensor/dht11_line.hpp"
#include "support/fake_bus.hpp"

namespace {

// One sensor for the whole process, the driver set up once. Every reading starts with its own start signal, which ends whatever the line
// sent before, so an input's outcome does not depend on the ones before it.
struct Sensor {
  fake::Bus bus;
  sim::Dht11Line line{bus};
  Sensor() { DHT11_Init(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sensor sensor;
  sim::Dht11Line& line = sensor.line;
  FuzzedDataProvider in(data, size);

  std::vector<std::pair<bool, std::uint64_t>> levels;
  bool high = in.ConsumeBool();
  while (in.remaining_bytes() > 1 && levels.size() < 200) {
    // lengths up to ~0.9 ms, in cycles: every protocol phase and well beyond
    levels.emplace_back(high, in.ConsumeIntegralInRange<std::uint64_t>(0, 65535));
    high = !high;
  }
  line.answer_waveform(levels, in.ConsumeBool());

  DHT11_Data_TypeDef reading{};
  const std::uint64_t start = line.now();
  const std::uint8_t result = DHT11_Read_TempAndHumidity(&reading);
  const std::uint64_t took = line.now() - start;
  const std::uint64_t bound_ms = 100;  // the 18 ms start signal and a frame, with room to spare
  FUZZ_CHECK(took < bound_ms * 72'000ull, "a reading took %llu cycles", static_cast<unsigned long long>(took));
  if (result == SUCCESS) {
    const unsigned sum = reading.humi_int + reading.humi_deci + reading.temp_int + reading.temp_deci;
    FUZZ_CHECK((sum & 0xFF) == reading.check_sum, "success with bytes %u %u %u %u and checksum %u", reading.humi_int,
               reading.humi_deci, reading.temp_int, reading.temp_deci, reading.check_sum);
  }
  return 0;
}
