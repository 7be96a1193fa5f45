// Bring-up of the panel: identification, register sequences, pins, FSMC, reset, backlight.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bsp_ili9341_lcd.h"
#include "display_rig.hpp"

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
  const char* controller;  // --panel
  uint16_t id;
  std::vector<Command> traffic;  // everything the panel receives during ILI9341_Init
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

const InitCase kInitCases[] = {
    // 0xD3 never goes to an ST7789V
    {"ST7789V", "st7789v", LCDID_ST7789V, concat(concat({{0x04, {}}}, kSt7789vSequence), scan_mode_6({0xC0}))},
    {"ILI9341", "ili9341", LCDID_ILI9341,
     concat(concat({{0x04, {}}, {0xD3, {}}}, kIli9341Sequence), scan_mode_6({0xC8}))},
    // nothing answers: no sequence, and the scan command goes out without its parameter
    {"None", "none", LCDID_UNKNOWN, concat({{0x04, {}}, {0xD3, {}}}, scan_mode_6({}))},
};

class LcdInit : public testing::TestWithParam<InitCase> {};

TEST_P(LcdInit, IdentifiesTheControllerAndSendsItsSequence) {
  Rig board(with_panel(GetParam().controller));
  lcdid = 0x1234;
  LCD_SCAN_MODE = 6;

  ILI9341_Init();

  EXPECT_EQ(lcdid, GetParam().id);
  EXPECT_EQ(board.panel.commands, GetParam().traffic);
  EXPECT_EQ(LCD_X_LENGTH, 240);
  EXPECT_EQ(LCD_Y_LENGTH, 320);
  // a controller it knows is awake and showing afterwards
  EXPECT_EQ(board.panel.panel().display_on(), GetParam().id != LCDID_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(Controllers, LcdInit, testing::ValuesIn(kInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ReadID builds the identity from the third read shifted up (upper byte lost) and the
// fourth read taken whole. The answers are scripted (--panel-reply) on a bus with no
// controller, where a read nobody answers sees the open bus.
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

std::string replies(const IdCase& c) {
  std::string out;
  auto add = [&](const char* code, const std::vector<uint16_t>& words) {
    if (words.empty()) return;
    out += (out.empty() ? "" : ";") + std::string(code) + ":";
    for (size_t i = 0; i < words.size(); ++i) {
      char word[8];
      std::snprintf(word, sizeof word, "%s%X", i ? "," : "", words[i]);
      out += word;
    }
  };
  add("04", c.answer04);
  add("D3", c.answerD3);
  return out;
}

TEST_P(LcdReadId, ReturnsTheRecognisedIdentity) {
  const std::string scripted = replies(GetParam());
  Rig board(with_panel("none", scripted.empty()
                                   ? std::vector<std::pair<std::string, std::string>>{}
                                   : std::vector<std::pair<std::string, std::string>>{{"panel-reply", scripted}}));
  board.bring_up();  // the FSMC and its pins

  EXPECT_EQ(ILI9341_ReadID(), GetParam().id);
  EXPECT_EQ(board.panel.codes(), GetParam().sent);
  for (const auto& c : board.panel.commands) EXPECT_TRUE(c.data.empty()) << c;
}

INSTANTIATE_TEST_SUITE_P(Answers, LcdReadId, testing::ValuesIn(kIdCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LcdInitEffects, LeavesPinsFsmcAndClocksConfigured) {
  Rig board;
  ILI9341_Init();

  constexpr unsigned kAfPp50 = 0xB, kOutPp50 = 0x3, kFloatingInput = 0x4;
  struct Expect {
    char port;
    const char* name;
    std::vector<std::pair<unsigned, unsigned>> pins;  // pin, nibble
  };
  const Expect ports[] = {
      {'D',
       "GPIOD",
       {{0, kAfPp50},
        {1, kAfPp50},
        {4, kAfPp50},
        {5, kAfPp50},
        {8, kAfPp50},
        {9, kAfPp50},
        {10, kAfPp50},
        {14, kAfPp50},
        {15, kAfPp50}}},
      {'E',
       "GPIOE",
       {{2, kAfPp50},
        {7, kAfPp50},
        {8, kAfPp50},
        {9, kAfPp50},
        {10, kAfPp50},
        {11, kAfPp50},
        {12, kAfPp50},
        {13, kAfPp50},
        {14, kAfPp50},
        {15, kAfPp50}}},
      {'G', "GPIOG", {{6, kOutPp50}, {11, kOutPp50}, {12, kAfPp50}}},
      {'A', "GPIOA", {}},
  };
  for (const auto& e : ports) {
    for (unsigned pin = 0; pin < 16; ++pin) {
      unsigned want = kFloatingInput;  // every other pin keeps its reset state
      for (auto [p, nibble] : e.pins)
        if (p == pin) want = nibble;
      EXPECT_EQ(board.nibble(e.port, pin), want) << e.name << " pin " << pin;
    }
  }
  EXPECT_EQ(board.odr('G') & GPIO_Pin_6, 0) << "backlight (active low) on";
  EXPECT_NE(board.odr('G') & GPIO_Pin_11, 0) << "reset released";
  EXPECT_TRUE(board.panel.panel().backlight_on());

  constexpr std::uintptr_t kAhbEnr = 0x40021014, kApb2Enr = 0x40021018;
  EXPECT_EQ(board.reg(kApb2Enr), 0x160u) << "ports D, E and G only, no AFIO";
  EXPECT_EQ(board.reg(kAhbEnr) & 0x100u, 0x100u);
  // extended mode: slow reads for the identification, writes at 1 + 4 HCLK
  EXPECT_EQ(board.reg(0xA0000018), 0x00005059u);  // BCR4
  EXPECT_EQ(board.reg(0xA000001C), 0x10000F0Fu);  // BTR4, the read timing
  EXPECT_EQ(board.reg(0xA000011C), 0x10000401u);  // BWTR4, the write timing
}

// The controllers' datasheets: reset low for 10 us at least, 5 ms from its release to
// the first command, Sleep Out no sooner than 120 ms after the release, and 5 ms from
// Sleep Out to the next command. Timed on the core clock, so they hold at any clock: 72
// MHz from the crystal, 64 MHz from the HSI when the crystal does not start. (The panel
// model holds the firmware to the same windows; the rig's destructor checks it did not
// object.)
// Each at the fast, typical and slow ends of the clocks' start-up times.
TEST(LcdInitTiming, WaitsTheControllersResetAndSleepOutTimes) {
  using Corner = vboard::Timing::Corner;
  for (const Corner corner : {Corner::Fast, Corner::Typ, Corner::Slow})
    for (const char* controller : {"ili9341", "st7789v"}) {
      for (const bool crystal : {true, false}) {
        qtest::Setup setup = with_panel(controller);
        setup.no_hse = !crystal;
        setup.timing = vboard::Timing(corner, 0);
        Rig board(setup);
        const uint32_t hz = SystemCoreClock;
        SCOPED_TRACE(setup.timing.name() + " " + std::to_string(hz));
        EXPECT_EQ(hz, crystal ? 72000000u : 64000000u);
        uint64_t asserted = 0, released = 0;
        std::optional<bool> reset;
        board.rig.board().pins().watch(vboard::Panel::kResetPin, [&](vboard::PinId, const vboard::PinView& v) {
          if (v.mcu_drive == reset) return;
          reset = v.mcu_drive;
          (v.mcu_drive == false ? asserted : released) = board.rig.cycles();
        });
        ILI9341_Init();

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

// The lines as the microcontroller drives them, in order, with the commands sent so far.
TEST(LcdInitEffects, BacklightComesOnAndResetPulsesBeforeTheFirstCommand) {
  Rig board;
  struct Event {
    unsigned pin;
    bool high;
    size_t commandsSoFar;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  for (const vboard::PinId pin : {vboard::Panel::kBacklightPin, vboard::Panel::kResetPin}) {
    auto last = std::make_shared<std::optional<bool>>();
    board.rig.board().pins().watch(pin, [&events, &board, last](vboard::PinId p, const vboard::PinView& v) {
      if (!v.mcu_drive || v.mcu_drive == *last) return;
      *last = v.mcu_drive;
      events.push_back({p.number, *v.mcu_drive, board.panel.commands.size()});
    });
  }

  ILI9341_Init();

  // PG11 drives its latch's 0 the moment it becomes an output, so the reset begins with the
  // pin set-up, before the backlight; ILI9341_Rst then holds it and releases it. (A longer
  // reset is within the datasheet: only the 10 us minimum and the 5 ms after it count.)
  const std::vector<Event> expected = {
      {11, false, 0},  // reset asserted, by the pin set-up
      {6, false, 0},   // backlight on
      {11, true, 0},   // reset released, still before any command
  };
  EXPECT_EQ(events, expected);
}

TEST(LcdBackLed, DrivesTheActiveLowLine) {
  Rig board;
  board.bring_up();  // the port clocked and PG6 an output
  ILI9341_BackLed_Control(ENABLE);
  EXPECT_EQ(board.odr('G') & GPIO_Pin_6, 0);
  EXPECT_TRUE(board.panel.panel().backlight_on());
  ILI9341_BackLed_Control(DISABLE);
  EXPECT_NE(board.odr('G') & GPIO_Pin_6, 0);
  EXPECT_FALSE(board.panel.panel().backlight_on());
  EXPECT_TRUE(board.panel.commands.empty());
}

TEST(LcdBus, AreSingleHalfwordAccessesOnTheTwoRegisters) {
  // the inline path every includer uses, then the out-of-line definitions by address
  void (*volatile outOfLineCmd)(uint16_t) = &ILI9341_Write_Cmd;
  void (*volatile outOfLineData)(uint16_t) = &ILI9341_Write_Data;
  uint16_t (*volatile outOfLineRead)(void) = &ILI9341_Read_Data;

  Rig board(with_panel("none", {{"panel-reply", "04:BEEF,1234"}}));
  board.bring_up();  // the FSMC and its pins
  board.rig.logging = true;
  ILI9341_Write_Cmd(0x04);
  ILI9341_Write_Data(0xC8);
  EXPECT_EQ(ILI9341_Read_Data(), 0xBEEF);
  outOfLineCmd(0x04);
  outOfLineData(0xC8);
  EXPECT_EQ(outOfLineRead(), 0xBEEF);

  const std::vector<qtest::Access> once = {
      {true, 0x6C000000, 0x04, 2}, {true, 0x6D000000, 0x00C8, 2}, {false, 0x6D000000, 0xBEEF, 2}};
  std::vector<qtest::Access> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(board.rig.log, expected);
}

}  // namespace
