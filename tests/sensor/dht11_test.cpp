// The DHT11 driver over the real platform GPIO code and cycle-counter delay, against the
// virtual board's GPIO port, cycle counter and DHT11 model (no CPU: qtest_board.hpp).
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bsp_dht11.h"
#include "models/dht11.hpp"
#include "support/qtest_board.hpp"

namespace {

using vboard::PinMode;
using vboard::Tick;
using Frame = std::array<std::uint8_t, 5>;

Tick us(double n) { return vboard::Board::ticks_of(n * 1e-6); }
constexpr std::uint32_t kRccApb2enr = 0x40021018, kGpiodCrl = 0x40011400;

class Dht11 : public ::testing::Test {
 protected:
  // A new board with these model options, and the driver set up on it.
  // The caller keeps the sensor's power-on second before the first reading, as the
  // firmware's main loop does.
  void start(qtest::Setup setup = {}) {
    rig = std::make_unique<qtest::QtestBoard>(setup);
    DHT11_Init();
    rig->idle_us(DHT11_POWER_ON_SETTLE_MS * 1000.0);
  }
  vboard::Dht11& sensor() { return rig->parts().sensor; }
  vboard::PinView line() const { return rig->board().pins().view(vboard::Dht11::kData); }
  bool pin_is_output() const { return line().mode == PinMode::OutputPushPull; }
  bool pin_is_pullup_input() const { return line().mode == PinMode::InputPullUp; }

  // `started`: when the start signal began (at once: the driver never waits for the
  // sensor's power-on second).
  std::uint8_t read() {
    started = rig->now();
    return DHT11_Read_TempAndHumidity(&data);
  }
  // The sensor rests a second after each frame before it answers again.
  void rest() { rig->idle_us(2e6); }
  Frame bytes() const { return {data.humi_int, data.humi_deci, data.temp_int, data.temp_deci, data.check_sum}; }
  void expect_idle_output() const {
    EXPECT_TRUE(pin_is_output());
    EXPECT_EQ(line().mcu_drive, true);
  }
  void expect_no_misuse() const { EXPECT_FALSE(rig->failed()) << rig->failure(); }

  std::unique_ptr<qtest::QtestBoard> rig;
  DHT11_Data_TypeDef data{0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  Tick started = 0;
};

TEST_F(Dht11, InitClocksThePortAndLeavesTheLineIdleHigh) {
  start();
  EXPECT_TRUE(rig->board().bus_read(kRccApb2enr, 4) & RCC_APB2Periph_GPIOD);
  EXPECT_EQ((rig->board().bus_read(kGpiodCrl, 4) >> 24) & 0xF, 0x3u);  // PD6 push-pull, 50 MHz
  expect_idle_output();
  expect_no_misuse();
}

// A frame on the wire at the typical timing, as (level, microseconds) from the release
// on: for bytes no real sensor sends.
std::string waveform(const Frame& frame) {
  std::string out = "H30,L80,H80";
  for (unsigned bit = 0; bit < 40; ++bit) out += (frame[bit / 8] >> (7 - bit % 8)) & 1 ? ",L50,H70" : ",L50,H27";
  return out + ",L50,H";
}

struct FrameCase {
  const char* name;
  Frame frame;
  std::uint8_t result;
  std::vector<std::pair<std::string, std::string>> options;
  vboard::Timing timing{};
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Dht11Frames : public Dht11, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Dht11Frames, RecordHoldsTheBytesAndTheChecksumDecides) {
  const auto& c = GetParam();
  start({.options = c.options, .timing = c.timing});

  EXPECT_EQ(read(), c.result);
  EXPECT_EQ(bytes(), c.frame);
  EXPECT_EQ(sensor().start_signals().size(), 1u);
  expect_no_misuse();  // e.g. the line driven high while the sensor pulled it low
  expect_idle_output();
}

// The DHT11's phases at either end of their datasheet ranges (the timing corners), and
// mixed: an early answer with long highs, a late one with short highs.
const vboard::Timing kFast{vboard::Timing::Corner::Fast, 0}, kSlow{vboard::Timing::Corner::Slow, 0};
const std::pair<std::string, std::string> kEarlyLong{
    "sensor-timing", "answer=20,response-low=78,response-high=92,bit-low=50,zero-high=28,one-high=74"};
const std::pair<std::string, std::string> kLateShort{
    "sensor-timing", "answer=40,response-low=88,response-high=80,bit-low=58,zero-high=23,one-high=68"};

INSTANTIATE_TEST_SUITE_P(
    Frames, Dht11Frames,
    ::testing::Values(
        FrameCase{"Good", {45, 0, 23, 0, 68}, SUCCESS, {{"sensor", "23.0,45.0"}}},
        FrameCase{"WrongChecksum", {45, 0, 23, 0, 69}, ERROR, {{"sensor", "bad-checksum"}}},
        FrameCase{"SumAbove255KeepsLowByte", {200, 0, 100, 0, 44}, SUCCESS, {{"sensor", "100.0,200.0"}}},
        FrameCase{"SumAbove255FullSumRejected",
                  {200, 0, 100, 0, 255},
                  ERROR,
                  {{"sensor-waveform", waveform({200, 0, 100, 0, 255})}}},
        // first bit on the wire is bit 7 of humi_int, the eighth its bit 0
        FrameCase{"MsbFirst", {0x80, 0x01, 0x00, 0xFE, 0x7F}, SUCCESS, {{"sensor", "0.254,128.1"}}},
        FrameCase{"FastSensor", {0xAA, 0x55, 0xFF, 0x00, 0xFE}, SUCCESS, {{"sensor", "255.0,170.85"}}, kFast},
        FrameCase{"SlowSensor", {0xAA, 0x55, 0xFF, 0x00, 0xFE}, SUCCESS, {{"sensor", "255.0,170.85"}}, kSlow},
        FrameCase{"EarlyAnswerLongHighs", {45, 0, 23, 0, 68}, SUCCESS, {kEarlyLong}},
        FrameCase{"LateAnswerShortHighs", {45, 0, 23, 0, 68}, SUCCESS, {kLateShort}}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller keeps the sensor's power-on second (its main loop reads a second after
// start-up at the soonest): a reading never stalls its caller for it.
TEST_F(Dht11, NoReadingWaitsOutThePowerOnSecond) {
  start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read(), SUCCESS);
    EXPECT_LT(rig->now() - started, us(18000 + 5000)) << "reading " << i;
    rest();
  }
  EXPECT_EQ(sensor().answers(), 2u);
  expect_no_misuse();
}

TEST_F(Dht11, NoAnswerLeavesTheRecordAndAnInputPin) {
  start({.options = {{"sensor", "absent"}}});  // nothing on the wire but the pull-up

  EXPECT_EQ(read(), ERROR);
  EXPECT_EQ(bytes(), (Frame{0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(pin_is_pullup_input());
  EXPECT_LT(rig->now() - started, us(18000 + 500));

  // the next reading starts from the input state and still works once a sensor answers
  rest();
  sensor().set(*vboard::Dht11::parse("23.0,45.0"));
  EXPECT_EQ(read(), SUCCESS);
  EXPECT_EQ(bytes(), (Frame{45, 0, 23, 0, 68}));
  expect_no_misuse();
}

// Each at the sensor's fast and slow ends too: the bound holds whatever the sensor's pace.
class Dht11Stalls : public Dht11,
                    public ::testing::WithParamInterface<std::tuple<std::string, vboard::Timing::Corner>> {};

TEST_P(Dht11Stalls, EndsPromptlyWithErrorAndAnIdleLine) {
  start({.options = {{"sensor", "23.0,45.0"}, {"sensor-stall", std::get<0>(GetParam())}},
         .no_hse = false,
         .boot_clocks = true,
         .timing = vboard::Timing(std::get<1>(GetParam()), 0)});

  EXPECT_EQ(read(), ERROR);
  // a line left high is driven high again; one the sensor holds low is left to it
  if (line().level) {
    expect_idle_output();
  } else {
    EXPECT_TRUE(pin_is_pullup_input());
  }
  expect_no_misuse();
  // the bound runs from the last level change: a few hundred microseconds, not for ever
  EXPECT_GT(rig->now(), sensor().last_edge());
  EXPECT_LT(rig->now() - sensor().last_edge(), us(500));

  // nothing of the failed frame lingers: the next good one reads cleanly
  rest();
  sensor().set_faults(vboard::Dht11::Faults{});
  EXPECT_EQ(read(), SUCCESS);
  EXPECT_EQ(bytes(), (Frame{45, 0, 23, 0, 68}));
  expect_no_misuse();
}

// 45 = 0b00101101: bit 2 of the frame is a 1; 68 = 0b01000100: frame bit 33 is a 1.
INSTANTIATE_TEST_SUITE_P(Phases, Dht11Stalls,
                         ::testing::Combine(::testing::Values("response-low", "response-high", "bit-low:0",
                                                              "bit-low:21", "bit-low:39", "bit-high:2", "bit-high:33"),
                                            ::testing::Values(vboard::Timing::Corner::Typ, vboard::Timing::Corner::Fast,
                                                              vboard::Timing::Corner::Slow)),
                         [](const auto& info) {
                           std::string name;
                           bool up = true;
                           for (char ch : std::get<0>(info.param)) {
                             if (ch == '-' || ch == ':') {
                               up = true;
                               continue;
                             }
                             name += up ? static_cast<char>(std::toupper(ch)) : ch;
                             up = false;
                           }
                           const vboard::Timing corner(std::get<1>(info.param), 0);
                           return name + "_" + corner.name();  // ResponseLow_typ, BitLow21_slow, ...
                         });

}  // namespace
