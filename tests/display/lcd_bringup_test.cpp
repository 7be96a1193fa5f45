// Bring-up of the panel: identification, register sequences, pins, FSMC, reset, backlight.
#include <gtest/gtest.h>

#include <algorithm>

#include "bsp_ili9341_lcd.h"
#include "display_board.hpp"

using namespace display_test;

namespace {

// Scan mode 6 over the full portrait screen, as the end of ILI9341_Init sends it.
std::vector<Command> scan_mode_6(std::vector<uint16_t> madctl) {
  return {{0x36, std::move(madctl)}, {0x2A, {0x00, 0x00, 0x00, 0xEF}}, {0x2B, {0x00, 0x00, 0x01, 0x3F}}, {0x2C, {}}};
}

std::vector<Command> concat(std::vector<Command> a, const std::vector<Command>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Command> kIli9341Sequence = {
    {0xCF, {0x00, 0x81, 0x30}},
    {0xED, {0x64, 0x03, 0x12, 0x81}},
    {0xE8, {0x85, 0x10, 0x78}},
    {0xCB, {0x39, 0x2C, 0x00, 0x34, 0x06}},
    {0xF7, {0x20}},
    {0xEA, {0x00, 0x00}},
    {0xB1, {0x00, 0x1B}},
    {0xB6, {0x0A, 0xA2}},
    {0xC0, {0x35}},
    {0xC1, {0x11}},
    {0xC5, {0x45, 0x45}},
    {0xC7, {0xA2}},
    {0xF2, {0x00}},
    {0x26, {0x01}},
    {0xE0, {0x0F, 0x26, 0x24, 0x0B, 0x0E, 0x09, 0x54, 0xA8, 0x46, 0x0C, 0x17, 0x09, 0x0F, 0x07, 0x00}},
    {0xE1, {0x00, 0x19, 0x1B, 0x04, 0x10, 0x07, 0x2A, 0x47, 0x39, 0x03, 0x06, 0x06, 0x30, 0x38, 0x0F}},
    {0x36, {0xC8}},
    {0x2A, {0x00, 0x00, 0x00, 0xEF}},
    {0x2B, {0x00, 0x00, 0x01, 0x3F}},
    {0x3A, {0x55}},
    {0x11, {}},
    {0x29, {}},
};

const std::vector<Command> kSt7789vSequence = {
    {0xCF, {0x00, 0xC1, 0x30}},
    {0xED, {0x64, 0x03, 0x12, 0x81}},
    {0xE8, {0x85, 0x10, 0x78}},
    {0xCB, {0x39, 0x2C, 0x00, 0x34, 0x06}},
    {0xF7, {0x20}},
    {0xEA, {0x00, 0x00}},
    {0xC0, {0x21}},
    {0xC1, {0x11}},
    {0xC5, {0x2D, 0x33}},
    {0x36, {0x00}},
    {0x3A, {0x55}},
    {0xB1, {0x00, 0x17}},
    {0xB6, {0x0A, 0xA2}},
    {0xF6, {0x01, 0x30}},
    {0xF2, {0x00}},
    {0x26, {0x01}},
    {0xE0, {0xD0, 0x00, 0x02, 0x07, 0x0B, 0x1A, 0x31, 0x54, 0x40, 0x29, 0x12, 0x12, 0x12, 0x17}},
    {0xE1, {0xD0, 0x00, 0x02, 0x07, 0x05, 0x25, 0x2D, 0x44, 0x45, 0x1C, 0x18, 0x16, 0x1C, 0x1D}},
    {0x11, {}},
    {0x29, {}},
    {0x2C, {}},
};

struct InitCase {
  const char* name;
  Controller controller;
  uint16_t id;
  std::vector<Command> traffic;  // everything the panel receives during ILI9341_Init
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

const InitCase kInitCases[] = {
    // 0xD3 never goes to an ST7789V
    {"ST7789V", Controller::ST7789V, LCDID_ST7789V,
     concat(concat({{0x04, {}}}, kSt7789vSequence), scan_mode_6({0xC0}))},
    {"ILI9341", Controller::ILI9341, LCDID_ILI9341,
     concat(concat({{0x04, {}}, {0xD3, {}}}, kIli9341Sequence), scan_mode_6({0xC8}))},
    // nothing answers: no sequence, and the scan command goes out without its parameter
    {"None", Controller::None, LCDID_UNKNOWN, concat({{0x04, {}}, {0xD3, {}}}, scan_mode_6({}))},
};

class LcdInit : public testing::TestWithParam<InitCase> {};

TEST_P(LcdInit, IdentifiesTheControllerAndSendsItsSequence) {
  Board board(GetParam().controller);
  lcdid = 0x1234;
  LCD_SCAN_MODE = 6;

  ILI9341_Init();

  EXPECT_EQ(lcdid, GetParam().id);
  EXPECT_EQ(board.panel.commands, GetParam().traffic);
  EXPECT_EQ(LCD_X_LENGTH, 240);
  EXPECT_EQ(LCD_Y_LENGTH, 320);
  EXPECT_TRUE(board.panel.faults.empty()) << board.panel.faults.front();
}

INSTANTIATE_TEST_SUITE_P(Controllers, LcdInit, testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ReadID builds the identity from the third read shifted up (upper byte lost) and the
// fourth read taken whole.
struct IdCase {
  const char* name;
  std::vector<uint16_t> answer04, answerD3;
  uint16_t id;
  std::vector<uint16_t> sent;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

const IdCase kIdCases[] = {
    {"St7789v", {0x00, 0x85, 0x85, 0x52}, {}, 0x8552, {0x04}},
    {"Ili9341", {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x93, 0x41}, 0x9341, {0x04, 0xD3}},
    {"UpperByteOfThirdReadShiftedOut", {0x00, 0x00, 0xFF85, 0x0052}, {}, 0x8552, {0x04}},
    {"UpperLinesOnFourthReadSt7789v", {0x00, 0x85, 0x85, 0xFF52}, {}, 0, {0x04, 0xD3}},
    {"UpperLinesOnFourthReadIli9341", {}, {0x00, 0x00, 0x93, 0x4041}, 0, {0x04, 0xD3}},
    {"Ili9341IdOnTheFirstQueryIsNotEnough", {0x00, 0x00, 0x93, 0x41}, {}, 0, {0x04, 0xD3}},
    {"St7789vIdOnTheSecondQueryIsNotEnough", {}, {0x00, 0x00, 0x85, 0x52}, 0, {0x04, 0xD3}},
};

class LcdReadId : public testing::TestWithParam<IdCase> {};

TEST_P(LcdReadId, ReturnsTheRecognisedIdentity) {
  Board board(Controller::None);
  board.panel.answer(0x04, GetParam().answer04);
  board.panel.answer(0xD3, GetParam().answerD3);

  EXPECT_EQ(ILI9341_ReadID(), GetParam().id);
  EXPECT_EQ(board.panel.codes(), GetParam().sent);
  for (const auto& c : board.panel.commands) EXPECT_TRUE(c.data.empty()) << c;
}

INSTANTIATE_TEST_SUITE_P(Answers, LcdReadId, testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LcdInitEffects, LeavesPinsFsmcAndClocksConfigured) {
  Board board(Controller::ILI9341);
  ILI9341_Init();

  constexpr unsigned kAfPp50 = 0xB, kOutPp50 = 0x3, kFloatingInput = 0x4;
  struct Expect {
    GpioPort* port;
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> pins;  // pin, nibble
  };
  const Expect ports[] = {
      {&board.gpiod, "GPIOD",
       {{0, kAfPp50}, {1, kAfPp50}, {4, kAfPp50}, {5, kAfPp50}, {8, kAfPp50}, {9, kAfPp50}, {10, kAfPp50},
        {14, kAfPp50}, {15, kAfPp50}}},
      {&board.gpioe, "GPIOE",
       {{2, kAfPp50}, {7, kAfPp50}, {8, kAfPp50}, {9, kAfPp50}, {10, kAfPp50}, {11, kAfPp50}, {12, kAfPp50},
        {13, kAfPp50}, {14, kAfPp50}, {15, kAfPp50}}},
      {&board.gpiog, "GPIOG", {{6, kOutPp50}, {11, kOutPp50}, {12, kAfPp50}}},
      {&board.gpioa, "GPIOA", {}},
  };
  for (const auto& e : ports) {
    for (unsigned pin = 0; pin < 16; ++pin) {
      unsigned want = kFloatingInput;  // every other pin keeps its reset state
      for (auto [p, nibble] : e.pins)
        if (p == pin) want = nibble;
      EXPECT_EQ(e.port->nibble(pin), want) << e.name << " pin " << pin;
    }
  }
  EXPECT_EQ(board.gpiog.odr & GPIO_Pin_6, 0) << "backlight (active low) on";
  EXPECT_NE(board.gpiog.odr & GPIO_Pin_11, 0) << "reset released";

  constexpr std::uintptr_t kAhbEnr = 0x40021014, kApb2Enr = 0x40021018;
  EXPECT_EQ(board.bus.peek(kApb2Enr), 0x160u) << "ports D, E and G only, no AFIO";
  EXPECT_EQ(board.bus.peek(kAhbEnr) & 0x100u, 0x100u);
  // extended mode: slow reads for the identification, writes at 1 + 4 HCLK
  EXPECT_EQ(board.bus.peek(0xA0000018), 0x00005059u);   // BCR4
  EXPECT_EQ(board.bus.peek(0xA000001C), 0x10000F0Fu);   // BTR4, the read timing
  EXPECT_EQ(board.bus.peek(0xA000011C), 0x10000401u);   // BWTR4, the write timing
}

// The controllers' datasheets: reset low for 10 us at least, 5 ms from its release to
// the first command, Sleep Out no sooner than 120 ms after the release, and 5 ms from
// Sleep Out to the next command. Timed on the core clock, so they hold at any clock.
TEST(LcdInitTiming, WaitsTheControllersResetAndSleepOutTimes) {
  for (const Controller controller : {Controller::ILI9341, Controller::ST7789V}) {
    for (const uint32_t hz : {72000000u, 64000000u}) {
      SCOPED_TRACE(hz);
      const uint32_t saved = SystemCoreClock;
      SystemCoreClock = hz;
      Board board(controller);
      uint64_t asserted = 0, released = 0;
      board.gpiog.on_change = [&](uint16_t set, uint16_t cleared) {
        if (cleared & GPIO_Pin_11) asserted = board.clock.elapsed;
        if (set & GPIO_Pin_11) released = board.clock.elapsed;
      };
      ILI9341_Init();
      SystemCoreClock = saved;

      const double perUs = hz / 1e6;
      const auto& codes = board.panel.commands;
      const auto& at = board.panel.command_cycles;
      ASSERT_EQ(codes.size(), at.size());
      const auto sleepOut = std::find_if(codes.begin(), codes.end(), [](const Command& c) { return c.code == 0x11; });
      ASSERT_NE(sleepOut, codes.end());
      const size_t i = static_cast<size_t>(sleepOut - codes.begin());
      ASSERT_LT(i + 1, at.size());
      EXPECT_GE((released - asserted) / perUs, 10) << "reset pulse";
      EXPECT_GE((at.front() - released) / perUs, 5000) << "first command after the reset";
      EXPECT_GE((at[i] - released) / perUs, 120000) << "sleep out after the reset";
      EXPECT_GE((at[i + 1] - at[i]) / perUs, 5000) << "command after sleep out";
    }
  }
}

TEST(LcdInitEffects, BacklightComesOnAndResetPulsesBeforeTheFirstCommand) {
  Board board(Controller::ILI9341);
  struct Event {
    uint16_t set, cleared;
    size_t commandsSoFar;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  board.gpiog.on_change = [&](uint16_t set, uint16_t cleared) {
    events.push_back({set, cleared, board.panel.commands.size()});
  };

  ILI9341_Init();

  const std::vector<Event> expected = {
      {0, GPIO_Pin_6, 0},   // backlight on
      {0, GPIO_Pin_11, 0},  // reset asserted
      {GPIO_Pin_11, 0, 0},  // reset released, still before any command
  };
  EXPECT_EQ(events, expected);
}

TEST(LcdBackLed, DrivesTheActiveLowLine) {
  Board board;
  ILI9341_BackLed_Control(ENABLE);
  EXPECT_EQ(board.gpiog.odr & GPIO_Pin_6, 0);
  ILI9341_BackLed_Control(DISABLE);
  EXPECT_NE(board.gpiog.odr & GPIO_Pin_6, 0);
  EXPECT_TRUE(board.panel.commands.empty());
}

TEST(LcdBus, AreSingleHalfwordAccessesOnTheTwoRegisters) {
  // the inline path every includer uses, then the out-of-line definitions by address
  void (*volatile outOfLineCmd)(uint16_t) = &ILI9341_Write_Cmd;
  void (*volatile outOfLineData)(uint16_t) = &ILI9341_Write_Data;
  uint16_t (*volatile outOfLineRead)(void) = &ILI9341_Read_Data;

  Board board(Controller::None);
  board.panel.answer(0x04, {0xBEEF, 0x1234});
  board.bus.logging = true;
  ILI9341_Write_Cmd(0x04);
  ILI9341_Write_Data(0xC8);
  EXPECT_EQ(ILI9341_Read_Data(), 0xBEEF);
  outOfLineCmd(0x04);
  outOfLineData(0xC8);
  EXPECT_EQ(outOfLineRead(), 0xBEEF);

  const std::vector<fake::Access> once = {
      {true, 0x6C000000, 0x04, 2}, {true, 0x6D000000, 0x00C8, 2}, {false, 0x6D000000, 0xBEEF, 2}};
  std::vector<fake::Access> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(board.bus.log, expected);
}

}  // namespace
