// The DHT11 driver against a simulated wire, sensor and cycle counter.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bsp_dht11.h"
#include "dht11_line.hpp"
#include "support/fake_bus.hpp"

namespace sim {
void PrintTo(const Stall& s, std::ostream* os) { *os << "phase " << static_cast<int>(s.phase) << " bit " << s.bit; }
}  // namespace sim

using sim::Phase;
using sim::Stall;

namespace {

constexpr std::uint64_t us(std::uint64_t n) { return n * sim::kCyclesPerUs; }
constexpr std::uintptr_t kRccApb2enr = 0x40021018;

class Dht11 : public ::testing::Test {
 protected:
  void SetUp() override { DHT11_Init(); }

  // `started`: when the start signal began (at once: the caller keeps the sensor's
  // power-on second, the driver never waits for it).
  std::uint8_t read() {
    started = line.now();
    return DHT11_Read_TempAndHumidity(&data);
  }
  std::array<std::uint8_t, 5> bytes() const {
    return {data.humi_int, data.humi_deci, data.temp_int, data.temp_deci, data.check_sum};
  }
  void expect_idle_output() const {
    EXPECT_TRUE(line.pin_is_output());
    EXPECT_TRUE(line.odr_high());
  }

  fake::Bus bus;
  sim::Dht11Line line{bus};
  DHT11_Data_TypeDef data{0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  std::uint64_t started = 0;
};

TEST_F(Dht11, InitClocksThePortAndLeavesTheLineIdleHigh) {
  EXPECT_TRUE(bus.peek(kRccApb2enr) & RCC_APB2Periph_GPIOD);
  EXPECT_EQ((bus.read(0x40011400, 4) >> 24) & 0xF, 0x3u);  // PD6 push-pull, 50 MHz
  expect_idle_output();
}

struct FrameCase {
  const char* name;
  std::array<std::uint8_t, 5> frame;
  std::uint8_t result;
  sim::Timing timing;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Dht11Frames : public Dht11, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Dht11Frames, RecordHoldsTheBytesAndTheChecksumDecides) {
  const auto& c = GetParam();
  line.answer({c.frame.begin(), c.frame.end()}, c.timing);

  EXPECT_EQ(read(), c.result);
  EXPECT_EQ(bytes(), c.frame);
  EXPECT_EQ(line.start_signals(), 1u);
  EXPECT_EQ(line.fights(), 0u) << "the line was driven high while the sensor pulled it low";
  expect_idle_output();
}

// The DHT11's phases at either end of their datasheet ranges: the answer 20-40 us after
// the release, response low 78-88 us and high 80-92 us, bit low 50-58 us, a 0 high for
// 23-28 us and a 1 high for 68-74 us.
constexpr sim::Timing kFast{.go = 20, .resp_low = 78, .resp_high = 80, .bit_low = 50, .zero_high = 23,
                            .one_high = 68, .end_low = 50};
constexpr sim::Timing kSlow{.go = 40, .resp_low = 88, .resp_high = 92, .bit_low = 58, .zero_high = 28,
                            .one_high = 74, .end_low = 55};
// An early answer with long highs, a late one with short highs.
constexpr sim::Timing kEarlyLong{.go = 20, .resp_low = 78, .resp_high = 92, .bit_low = 50, .zero_high = 28,
                                 .one_high = 74, .end_low = 50};
constexpr sim::Timing kLateShort{.go = 40, .resp_low = 88, .resp_high = 80, .bit_low = 58, .zero_high = 23,
                                 .one_high = 68, .end_low = 55};

INSTANTIATE_TEST_SUITE_P(
    Frames, Dht11Frames,
    ::testing::Values(FrameCase{"Good", {45, 0, 23, 0, 68}, SUCCESS, {}},
                      FrameCase{"WrongChecksum", {45, 0, 23, 0, 69}, ERROR, {}},
                      FrameCase{"SumAbove255KeepsLowByte", {200, 0, 100, 0, 44}, SUCCESS, {}},
                      FrameCase{"SumAbove255FullSumRejected", {200, 0, 100, 0, 255}, ERROR, {}},
                      // first bit on the wire is bit 7 of humi_int, the eighth its bit 0
                      FrameCase{"MsbFirst", {0x80, 0x01, 0x00, 0xFE, 0x7F}, SUCCESS, {}},
                      FrameCase{"FastSensor", {0xAA, 0x55, 0xFF, 0x00, 0xFE}, SUCCESS, kFast},
                      FrameCase{"SlowSensor", {0xAA, 0x55, 0xFF, 0x00, 0xFE}, SUCCESS, kSlow},
                      FrameCase{"EarlyAnswerLongHighs", {45, 0, 23, 0, 68}, SUCCESS, kEarlyLong},
                      FrameCase{"LateAnswerShortHighs", {45, 0, 23, 0, 68}, SUCCESS, kLateShort}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller keeps the sensor's power-on second (its main loop reads a second after
// start-up at the soonest): a reading never stalls its caller for it.
TEST_F(Dht11, NoReadingWaitsOutThePowerOnSecond) {
  for (int i = 0; i < 2; ++i) {
    line.answer({45, 0, 23, 0, 68});
    EXPECT_EQ(read(), SUCCESS);
    EXPECT_LT(line.now() - started, us(18000 + 5000)) << "reading " << i;
    line.advance_us(2000000);
  }
}

TEST_F(Dht11, NoAnswerLeavesTheRecordAndAnInputPin) {
  line.answer({});  // nothing on the wire but the pull-up

  EXPECT_EQ(read(), ERROR);
  EXPECT_EQ(bytes(), (std::array<std::uint8_t, 5>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(line.pin_is_pullup_input());
  EXPECT_LT(line.now() - started, us(18000 + 500));

  // the next reading starts from the input state and still works once a sensor answers
  line.advance_us(2000000);
  line.answer({45, 0, 23, 0, 68});
  EXPECT_EQ(read(), SUCCESS);
}

class Dht11Stalls : public Dht11, public ::testing::WithParamInterface<Stall> {};

TEST_P(Dht11Stalls, EndsPromptlyWithErrorAndAnIdleLine) {
  line.answer({45, 0, 23, 0, 68}, {}, GetParam());

  EXPECT_EQ(read(), ERROR);
  // a line left high is driven high again; one the sensor holds low is left to it
  if (line.level()) {
    expect_idle_output();
  } else {
    EXPECT_TRUE(line.pin_is_pullup_input());
  }
  EXPECT_EQ(line.fights(), 0u);
  // the bound runs from the last level change: a few hundred microseconds, not for ever
  EXPECT_GT(line.now(), line.last_edge());
  EXPECT_LT(line.now() - line.last_edge(), us(500));

  // nothing of the failed frame lingers: the next good one reads cleanly
  line.advance_us(2000000);
  line.answer({45, 0, 23, 0, 68});
  EXPECT_EQ(read(), SUCCESS);
  EXPECT_EQ(bytes(), (std::array<std::uint8_t, 5>{45, 0, 23, 0, 68}));
}

std::string StallName(const ::testing::TestParamInfo<Stall>& info) {
  static constexpr const char* kNames[] = {"ResponseLow", "ResponseHigh", "BitLow", "BitHigh"};
  const Stall& s = info.param;
  const bool in_bit = s.phase == Phase::BitLow || s.phase == Phase::BitHigh;
  return kNames[static_cast<int>(s.phase)] + (in_bit ? std::to_string(s.bit) : std::string());
}

// 45 = 0b00101101: bit 2 of the frame is a 1; 68 = 0b01000100: frame bit 33 is a 1.
INSTANTIATE_TEST_SUITE_P(Phases, Dht11Stalls,
                         ::testing::Values(Stall{Phase::ResponseLow}, Stall{Phase::ResponseHigh},
                                           Stall{Phase::BitLow, 0}, Stall{Phase::BitLow, 21},
                                           Stall{Phase::BitLow, 39}, Stall{Phase::BitHigh, 2},
                                           Stall{Phase::BitHigh, 33}),
                         StallName);

}  // namespace
