// The display, flash and sensor models at their interfaces, without a CPU: the test plays
// the firmware with bus accesses and pin changes and lets time pass with advance_to().
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "models/dht11.hpp"
#include "models/fsmc.hpp"
#include "models/nor_flash.hpp"
#include "models/panel.hpp"
#include "models/spi.hpp"
#include "stm32f103ze.hpp"

namespace {

using vboard::Board;
using vboard::PinId;
using vboard::PinMode;
using vboard::Tick;

// On a 16-bit FSMC bus, byte address bit 24 drives A23. LCD_CMD and LCD_DATA differ only in that
// bit, so a store to LCD_CMD reaches the panel with D/C (A23) low and a store to LCD_DATA reaches
// it with D/C high.
constexpr std::uint32_t RCC_AHBENR = 0x40021014, RCC_APB2ENR = 0x40021018;
constexpr std::uint32_t FSMC_BCR4 = 0xA0000018, FSMC_BTR4 = 0xA000001C;
constexpr std::uint32_t LCD_CMD = 0x6C000000, LCD_DATA = 0x6D000000;
constexpr std::uint32_t SPI1_CR1 = 0x40013000, SPI1_SR = 0x40013008, SPI1_DR = 0x4001300C;
// kBtr4 holds ADDSET 1 in bits 0-3 and DATAST 4 in bits 8-15. That gives a write cycle of (1 + 1)
// + (4 + 1) = 7 HCLK and a read of 1 + 4 = 5, as the timing test below checks.
constexpr std::uint32_t kBcr4 = 0x00001059, kBtr4 = 0x10000401;  // what the firmware programs
constexpr std::uint16_t kSpiMode3Div4 = 0x034F;                  // SSM|SSI, SPE, BR=/4, MSTR, CPOL|CPHA
constexpr std::uint16_t SR_RXNE = 1, SR_TXE = 2, SR_BSY = 0x80;

// The sixteen data lines come first, in the order D0 to D15; PD14 is D0, as a failure text below
// confirms. Then come PD4, PD5, PG12 and PE2, which is A23, the D/C line. lcd_bus() sets every one
// of them to alternate push-pull.
constexpr PinId kFsmcPins[] = {{'D', 14}, {'D', 15}, {'D', 0},  {'D', 1},  {'E', 7},  {'E', 8},  {'E', 9},
                               {'E', 10}, {'E', 11}, {'E', 12}, {'E', 13}, {'E', 14}, {'E', 15}, {'D', 8},
                               {'D', 9},  {'D', 10}, {'D', 4},  {'D', 5},  {'G', 12}, {'E', 2}};

// A board without an image, built with the given model options.
class Rig {
 public:
  using Extra = std::initializer_list<std::pair<std::string, std::string>>;
  // Each Rig owns a fresh Board, so every case in a loop starts from power-on with nothing carried
  // over.
  explicit Rig(Extra extra = {}) : board_(options(extra)) {}
  // Static, so a test can start from these options, change another field such as timing, and build
  // its own Board. The console goes to /dev/null. When `extra` repeats a name, the later value
  // wins.
  static vboard::Options options(Extra extra) {
    vboard::Options o;
    o.console = "/dev/null";
    for (const auto& [name, value] : extra) o.extra[name] = value;
    return o;
  }
  Board& board() { return board_; }
  // Accesses default to 32 bits; the panel and SPI helpers pass 2 for halfword stores and loads.
  std::uint32_t rd(std::uint32_t a, unsigned bytes = 4) { return board_.bus_read(a, bytes); }
  void wr(std::uint32_t a, std::uint32_t v, unsigned bytes = 4) { board_.bus_write(a, v, bytes); }
  // Read-modify-write, so enable bits set earlier stay set.
  void set(std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); }
  // Outputs at 50 MHz unless `speed_mhz` says otherwise, as the firmware sets them.
  void pin(PinId p, PinMode mode, bool odr = false, unsigned speed_mhz = 50) {
    // Every mode other than the three inputs and Analog counts as an output. Only outputs get a
    // speed; inputs get 0.
    const bool output = mode != PinMode::Analog && mode != PinMode::InputFloating && mode != PinMode::InputPullUp &&
                        mode != PinMode::InputPullDown;
    board_.pins().set_config(p, mode, odr, output ? speed_mhz : 0);
  }
  // Time is given relative to now, unlike advance_to(), which takes an absolute tick.
  void after(Tick t) { board_.advance_to(board_.now() + t); }
  bool failed_with(const std::string& words) {
    // False while the board has not failed. Otherwise the words only need to appear somewhere in
    // the failure text.
    return board_.failed() && board_.failure().find(words) != std::string::npos;
  }

  // The core at 72 MHz from the HSE through the PLL, APB1 at 36 MHz.
  void clock_72mhz() {
    set(0x40021000, 1u << 16);  // HSEON
    // ticks_of() takes seconds, so this waits 10 ms after HSEON before the PLL is configured.
    after(vboard::Board::ticks_of(0.01));
    // The wait states go in before the PLL is selected, so the flash is already set for the faster
    // clock when the core switches.
    wr(0x40022000, 0x12);                                 // FLASH_ACR: two wait states
    wr(0x40021004, (1u << 16) | (7u << 18) | (4u << 8));  // HSE x 9, APB1 / 2
    set(0x40021000, 1u << 24);                            // PLLON
    // The source switch comes after PLLON, and the 1 ms that follows lets it take effect before
    // hclk is read.
    wr(0x40021004, rd(0x40021004) | 2);                   // SW = PLL
    after(vboard::Board::ticks_of(0.001));
    // Checked here so that a test relying on 72 MHz fails at the cause instead of timing out or
    // passing at a slower clock.
    EXPECT_EQ(board_.clocks().hclk, 72'000'000u);
  }

  // The firmware's bring-up of the LCD bus, backlight on, reset released.
  void lcd_bus() {
    set(RCC_AHBENR, vboard::Fsmc::kFsmcEn);
    // The control register goes in before the timing register, and both go in before the pins are
    // switched to the bus.
    wr(FSMC_BCR4, kBcr4);
    wr(FSMC_BTR4, kBtr4);
    for (PinId p : kFsmcPins) pin(p, PinMode::AltPushPull);
    // The reset pin high releases the panel; later tests drive it low to hold the panel in reset.
    pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, true);
    // The backlight is on when PG6 is low, as the sleep/backlight test shows.
    pin(vboard::Panel::kBacklightPin, PinMode::OutputPushPull, false);
    // Without this wait, the first command would land inside the reset window that the panel model
    // reports.
    after(vboard::Board::ticks_of(vboard::PanelTiming::kResetToSleepOut));  // the panel's power-on reset
  }
  // The command word goes with D/C low and each parameter with D/C high, all as 16-bit stores.
  void cmd(std::uint16_t c, std::initializer_list<std::uint16_t> params = {}) {
    wr(LCD_CMD, c, 2);
    for (std::uint16_t p : params) wr(LCD_DATA, p, 2);
  }
  std::uint16_t lcd_read() { return static_cast<std::uint16_t>(rd(LCD_DATA, 2)); }
  void window(unsigned x, unsigned y, unsigned w, unsigned h) {
    // The end coordinates are inclusive: x = 10 and w = 3 give x1 = 12. Each coordinate goes as a
    // high byte then a low byte, one per data word.
    const unsigned x1 = x + w - 1, y1 = y + h - 1;
    // 0x2A and 0x2B set the column and row range, and 0x2C starts the memory write, so the data
    // stores that follow fill the window.
    cmd(0x2A, {static_cast<std::uint16_t>(x >> 8), static_cast<std::uint16_t>(x & 0xFF),
               static_cast<std::uint16_t>(x1 >> 8), static_cast<std::uint16_t>(x1 & 0xFF)});
    cmd(0x2B, {static_cast<std::uint16_t>(y >> 8), static_cast<std::uint16_t>(y & 0xFF),
               static_cast<std::uint16_t>(y1 >> 8), static_cast<std::uint16_t>(y1 & 0xFF)});
    cmd(0x2C);
  }
  // Sets 16 bits per pixel (0x55), leaves sleep, and waits the sleep-out time before 0x29. Sending
  // 0x29 sooner is reported as a command too soon after Sleep Out.
  void wake() {
    cmd(0x3A, {0x55});
    cmd(0x11);
    after(vboard::Board::ticks_of(vboard::PanelTiming::kSleepOutToCommand));
    cmd(0x29);
  }
  vboard::Panel& panel() { return board_.parts().panel; }

  // SPI1 as the flash driver sets it up, chip deselected.
  void spi_bus(std::uint16_t cr1 = kSpiMode3Div4) {
    set(RCC_APB2ENR, vboard::Spi::kSpi1En);
    // Chip select is driven high (deselected) before the SCK, MISO and MOSI pins become the bus,
    // so the flash sees no edge as a transfer.
    pin(vboard::NorFlash::kChipSelect, PinMode::OutputPushPull, true);
    for (PinId p : {vboard::Spi::kSck, vboard::Spi::kMiso, vboard::Spi::kMosi}) pin(p, PinMode::AltPushPull);
    // CR1 is written only after the SPI1 clock is enabled; writing it with the clock off is
    // reported as "clock is off".
    wr(SPI1_CR1, cr1, 2);
  }
  // `low` true drives chip select low, which selects the chip.
  void chip_select(bool low) { pin(vboard::NorFlash::kChipSelect, PinMode::OutputPushPull, !low); }
  // Waits exactly one frame after loading DR, so RXNE must be set. Reading DR then returns the
  // byte shifted in from MISO.
  std::uint8_t exchange(std::uint8_t byte) {
    wr(SPI1_DR, byte, 2);
    after(board_.parts().spi1.frame_ticks());
    EXPECT_TRUE(rd(SPI1_SR, 2) & SR_RXNE);
    return static_cast<std::uint8_t>(rd(SPI1_DR, 2));
  }
  // Bytes from `out` are sent and their answers discarded. Then `in` bytes are clocked in by
  // sending 0xFF. For example, {0x9F} with 3 returns the three bytes answered after the ID
  // command.
  std::vector<std::uint8_t> transaction(std::initializer_list<std::uint8_t> out, std::size_t in) {
    chip_select(true);
    for (std::uint8_t b : out) exchange(b);
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < in; ++i) got.push_back(exchange(0xFF));
    chip_select(false);
    return got;
  }

 private:
  Board board_;
};

// ---------------------------------------------------------------- panel and FSMC

struct IdCase {
  const char* panel;
  // The four words expected from four reads after command 0x04 and after 0xD3. kOpenBus stands for
  // a read that no controller drives.
  std::array<std::uint16_t, 4> answer_04, answer_d3;
};

TEST(Panel, IdentificationReadsAnswerPerControllerAndTheOpenBusElsewhere) {
  constexpr std::uint16_t X = vboard::FsmcRegion4::kOpenBus;
  // The ili9341 answers only 0xD3, the st7789v answers only 0x04, and "none" answers neither, so
  // every read returns kOpenBus.
  const IdCase cases[] = {
      {"ili9341", {X, X, X, X}, {0x00, 0x00, 0x93, 0x41}},
      {"st7789v", {0x00, 0x85, 0x85, 0x52}, {X, X, X, X}},
      {"none", {X, X, X, X}, {X, X, X, X}},
  };
  for (const IdCase& c : cases) {
    Rig rig({{"panel", c.panel}});
    rig.lcd_bus();
    // Each command is followed by its four reads and then a fifth, which must find the open bus
    // again.
    for (auto [command, answer] : {std::pair{0x04, c.answer_04}, std::pair{0xD3, c.answer_d3}}) {
      rig.cmd(static_cast<std::uint16_t>(command));
      for (std::uint16_t expected : answer) EXPECT_EQ(rig.lcd_read(), expected) << c.panel << " " << command;
      EXPECT_EQ(rig.lcd_read(), X) << c.panel << ": a fifth read finds nobody driving";
    }
    EXPECT_FALSE(rig.board().failed());
  }
}

TEST(Panel, StoreAndLoadCostTheCyclesOfTheRegionTiming) {
  struct Case {
    std::uint32_t btr;
    unsigned write_cycles, read_cycles;  // (ADDSET + 1) + (DATAST + 1), ADDSET + DATAST
  };
  // 0x10000F03 has ADDSET 3 and DATAST 15, giving (3 + 1) + (15 + 1) = 20 write cycles and 3 + 15
  // = 18 read cycles. 0x00000201 gives 5 and 3.
  for (const Case c : {Case{kBtr4, 7, 5}, Case{0x10000F03, 20, 18}, Case{0x00000201, 5, 3}}) {
    Rig rig;
    rig.lcd_bus();
    rig.wr(FSMC_BTR4, c.btr);
    auto cycles = [&] { return rig.board().cpu_cycles(); };
    std::uint64_t before = cycles();
    rig.wr(LCD_DATA, 0x1234, 2);
    // The first store only fills the write buffer, so the CPU pays nothing for it.
    EXPECT_EQ(cycles() - before, 0u) << std::hex << c.btr << ": the write buffer takes the store";
    before = cycles();
    rig.wr(LCD_DATA, 0x12345678, 4);  // waits for the first store, then two bus transactions
    // The 32-bit store becomes two halfword transactions on the 16-bit bus, but the cost measured
    // here is only the wait for the first store to drain.
    EXPECT_EQ(cycles() - before, c.write_cycles) << std::hex << c.btr;
    before = cycles();
    rig.lcd_read();
    // The load waits behind both buffered halves and then pays its own read. With kBtr4 that is 2
    // × 7 + 5 − 1 = 18 cycles.
    EXPECT_EQ(cycles() - before, 2 * c.write_cycles + c.read_cycles - 1u) << std::hex << c.btr;
  }
}

TEST(Panel, BusAccessWithTheRegionOrItsPinsNotReadyIsReported) {
  struct Case {
    const char* what;
    void (*spoil)(Rig&);
    const char* words;
  };
  // Each case spoils exactly one condition after a command has already gone through, so the
  // failure text must come from that condition.
  const Case cases[] = {
      {"FSMC clock off", [](Rig& r) { r.wr(RCC_AHBENR, r.rd(RCC_AHBENR) & ~vboard::Fsmc::kFsmcEn); }, "clock is off"},
      {"bank disabled", [](Rig& r) { r.wr(FSMC_BCR4, kBcr4 & ~1u); }, "MBKEN"},
      {"8-bit bus", [](Rig& r) { r.wr(FSMC_BCR4, kBcr4 & ~0x30u); }, "16-bit bus"},
      {"D/C pin a GPIO",
       [](Rig& r) {
         // PE2 as a GPIO output takes A23 off the bus, so the panel no longer gets the D/C level.
         r.pin({'E', 2}, PinMode::OutputPushPull);
       },
       "PE2 (FSMC A23)"},
      {"data pin an input",
       [](Rig& r) {
         r.pin({'D', 14}, PinMode::InputFloating);
       },
       "PD14 (FSMC D0)"},
      {"data pin at 2 MHz",
       [](Rig& r) {
         // A 2 MHz output is reported even at the power-on clock.
         r.pin({'E', 7}, PinMode::AltPushPull, false, 2);
       },
       "too slow for the bus"},
      {"data pin at 10 MHz with HCLK 72 MHz",
       [](Rig& r) {
         r.pin({'E', 8}, PinMode::AltPushPull, false, 10);
         // The 10 MHz pin is judged against a bus driven from 72 MHz HCLK.
         r.clock_72mhz();
       },
       "too slow for the bus"},
      {"write cycle of 3 HCLK at 72 MHz",
       [](Rig& r) {
         r.wr(FSMC_BTR4, 0x00000100);  // ADDSET 0, DATAST 1: (0 + 1) + (1 + 1) HCLK, 42 ns
         // The timing is written before the clock change, so the command after clock_72mhz() runs
         // 3 HCLK at 72 MHz, which is 41.7 ns.
         r.clock_72mhz();
       },
       "write cycle 42 ns, the panel needs 66 ns"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.lcd_bus();
    // This first command must pass; otherwise a failure could come from the setup and not from the
    // spoil.
    rig.cmd(0x29);
    ASSERT_FALSE(rig.board().failed()) << c.what;
    c.spoil(rig);
    rig.cmd(0x29);
    // The failure text, if any, is printed so that a mismatch in wording shows up.
    EXPECT_TRUE(rig.failed_with(c.words)) << c.what << ": " << (rig.board().failed() ? rig.board().failure() : "");
  }
}

TEST(Panel, AReadWithDcLowIsReported) {
  Rig rig;
  rig.lcd_bus();
  rig.cmd(0xD3);
  // A load through the command address is a read with D/C low, which the model reports.
  rig.rd(LCD_CMD, 2);
  EXPECT_TRUE(rig.failed_with("D/C (A23) low"));
}

// Frame memory holds noise at power-on, the same for the same seed.
TEST(Panel, FrameMemoryPowersUpHoldingNoiseThatTheSeedRepeats) {
  auto memory = [](const char* timing) {
    vboard::Options o = Rig::options({});
    // The same "random:SEED" timing string that the command line takes; it also decides the
    // panel's power-on memory.
    o.timing = *vboard::Timing::parse(timing);
    Board b(o);
    const auto& panel = b.parts().panel;
    std::vector<std::uint16_t> m;
    for (unsigned row = 0; row < vboard::Panel::kRows; ++row)
      for (unsigned column = 0; column < vboard::Panel::kColumns; ++column) m.push_back(panel.memory(column, row));
    return m;
  };
  // The same seed must give identical memory, and a different seed must give different memory.
  const auto a = memory("random:5"), b = memory("random:5"), c = memory("random:6");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Of the 76800 pixels of the 240 × 320 memory, more than 76000 must be non-zero, so the noise is
  // not mostly black.
  EXPECT_GT(std::count_if(a.begin(), a.end(), [](std::uint16_t v) { return v != 0; }), 76000) << "not black";
}

// Where the logical pixels (0,0), (1,0) and (0,1) of a scan mode appear to a viewer.
struct ScanCase {
  // The three scan bits go into MADCTL bits 5 to 7; width and height are the logical size in that
  // mode.
  unsigned mode;
  unsigned width, height;
  unsigned x0, y0;  // logical (0, 0)
  int dx_x, dx_y;   // step on screen for one logical column ...
  int dy_x, dy_y;   // ... and for one logical row
};
// For example, mode 6 maps logical to screen one-to-one. Mode 0 starts at (239, 319), and steps
// left for a column and up for a row.
constexpr ScanCase kScanModes[] = {
    {0, 240, 320, 239, 319, -1, 0, 0, -1}, {1, 320, 240, 239, 319, 0, -1, -1, 0}, {2, 240, 320, 0, 319, 1, 0, 0, -1},
    {3, 320, 240, 0, 319, 0, -1, 1, 0},    {4, 240, 320, 239, 0, -1, 0, 0, 1},    {5, 320, 240, 239, 0, 0, 1, -1, 0},
    {6, 240, 320, 0, 0, 1, 0, 0, 1},       {7, 320, 240, 0, 0, 0, 1, 1, 0},
};

TEST(Panel, ScanModesPlaceWindowsInTheOrientationOfEachModeOnBothControllers) {
  for (const char* kind : {"ili9341", "st7789v"}) {
    // The ili9341 gets MADCTL bit 0x08 as well, the colour-order bit the firmware sets on it.
    const bool ili = std::string(kind) == "ili9341";
    for (const ScanCase& m : kScanModes) {
      Rig rig({{"panel", kind}});
      rig.lcd_bus();
      rig.wake();
      // Mode 6 on the ili9341 gives 6 << 5 | 0x08 = 0xC8, the value the other panel tests use.
      rig.cmd(0x36, {static_cast<std::uint16_t>(m.mode << 5 | (ili ? 0x08 : 0x00))});
      // a 2 x 2 window at the logical origin, and one at the far logical corner
      rig.window(0, 0, 2, 2);
      // Values 1 to 4 fill the 2 × 2 window at the logical origin.
      for (std::uint16_t v : {1, 2, 3, 4}) rig.wr(LCD_DATA, v, 2);
      // Then value 5 goes into the single pixel at the far logical corner.
      rig.window(m.width - 1, m.height - 1, 1, 1);
      rig.wr(LCD_DATA, 5, 2);
      const vboard::Frame f = rig.panel().visible();
      // Maps logical (cx, cy) to the screen through the table. For mode 0, at(1, 0) is (239 − 1,
      // 319) = (238, 319).
      auto at = [&](int cx, int cy) {
        return f.at(static_cast<unsigned>(static_cast<int>(m.x0) + cx * m.dx_x + cy * m.dy_x),
                    static_cast<unsigned>(static_cast<int>(m.y0) + cx * m.dx_y + cy * m.dy_y));
      };
      const std::string where = std::string(kind) + " mode " + std::to_string(m.mode);
      EXPECT_EQ(at(0, 0), 1) << where;
      EXPECT_EQ(at(1, 0), 2) << where << ": the window fills along its row first";
      EXPECT_EQ(at(0, 1), 3) << where;
      EXPECT_EQ(at(1, 1), 4) << where;
      // For mode 0 the far corner lands on screen (0, 0).
      EXPECT_EQ(at(static_cast<int>(m.width) - 1, static_cast<int>(m.height) - 1), 5) << where;
    }
  }
}

TEST(Panel, WindowWrapsAfterItsLastPixelAndPixelsOutsideTheMemoryAreDropped) {
  Rig rig;
  rig.lcd_bus();
  rig.wake();
  // 0xC8 is mode 6 with the order bit, so logical and screen coordinates coincide here.
  rig.cmd(0x36, {0xC8});
  const vboard::Frame before = rig.panel().visible();  // the noise memory powers up with
  // The 3 × 2 window holds six pixels. Values 1 to 3 fill row 20 and 4 to 6 fill row 21, and 7
  // starts again at (10, 20).
  rig.window(10, 20, 3, 2);
  for (std::uint16_t v = 1; v <= 7; ++v) rig.wr(LCD_DATA, v, 2);  // the 7th lands on the first again
  const vboard::Frame f = rig.panel().visible();
  EXPECT_EQ(f.at(10, 20), 7);
  EXPECT_EQ(f.at(12, 20), 3);
  EXPECT_EQ(f.at(10, 21), 4);
  EXPECT_EQ(f.at(12, 21), 6);
  // The pixel right of the window keeps its power-on noise.
  EXPECT_EQ(f.at(13, 20), before.at(13, 20));

  // Values 1 and 2 land on columns 238 and 239, and 3 and 4 are dropped.
  rig.window(238, 0, 4, 1);  // columns 240 and 241 do not exist in portrait
  for (std::uint16_t v = 1; v <= 4; ++v) rig.wr(LCD_DATA, v, 2);
  const vboard::Frame g = rig.panel().visible();
  EXPECT_EQ(g.at(238, 0), 1);
  EXPECT_EQ(g.at(239, 0), 2);
  EXPECT_EQ(g.at(0, 1), before.at(0, 1)) << "nothing spills into the next row";
}

TEST(Panel, ColoursLookTheSameOnBothControllersWithTheFirmwaresOrderBits) {
  std::map<std::string, std::uint16_t> seen;
  // Each pair is a panel kind and the MADCTL value sent to it: the firmware's values for each
  // controller, then the ili9341 without its order bit.
  for (auto [kind, madctl] : {std::pair{"ili9341", 0xC8}, std::pair{"st7789v", 0xC0}, std::pair{"ili9341", 0xC0}}) {
    Rig rig({{"panel", kind}});
    rig.lcd_bus();
    rig.wake();
    rig.cmd(0x36, {static_cast<std::uint16_t>(madctl)});
    rig.window(0, 0, 1, 1);
    rig.wr(LCD_DATA, 0xF800, 2);  // red
    // The key takes MADCTL in decimal, so 0xC8 becomes "ili9341200" and 0xC0 becomes "st7789v192".
    seen[std::string(kind) + std::to_string(madctl)] = rig.panel().visible().at(0, 0);
  }
  EXPECT_EQ(seen["ili9341200"], 0xF800);
  EXPECT_EQ(seen["st7789v192"], 0xF800);
  EXPECT_EQ(seen["ili9341192"], 0x001F) << "RGB order into a BGR-wired panel shows blue";
}

TEST(Panel, StaysDarkUntilAwakeWithDisplayAndBacklightOnAndResetHoldsItOff) {
  Rig rig;
  rig.lcd_bus();
  rig.cmd(0x3A, {0x55});
  rig.cmd(0x36, {0xC8});
  rig.window(0, 0, 1, 1);
  // The white pixel is stored while the panel is still asleep; it only shows once the panel is
  // awake, the display is on and the backlight is lit.
  rig.wr(LCD_DATA, 0xFFFF, 2);
  auto lit = [&] { return rig.panel().visible().at(0, 0) == 0xFFFF; };
  EXPECT_FALSE(lit()) << "asleep after power-on";
  rig.cmd(0x11);
  EXPECT_FALSE(lit()) << "display still off";
  // 0x29 before this wait is reported.
  rig.after(vboard::Board::ticks_of(vboard::PanelTiming::kSleepOutToCommand));
  rig.cmd(0x29);
  EXPECT_TRUE(lit());
  rig.pin(vboard::Panel::kBacklightPin, PinMode::OutputPushPull, true);
  EXPECT_FALSE(lit()) << "PG6 high: backlight off";
  rig.pin(vboard::Panel::kBacklightPin, PinMode::OutputPushPull, false);
  EXPECT_TRUE(lit());

  rig.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, false);
  EXPECT_FALSE(lit()) << "held in reset";
  rig.cmd(0x11);
  rig.cmd(0x29);  // ignored while in reset
  // A 20 µs reset pulse is longer than the 10 µs minimum that the reset-window test reports.
  rig.after(20 * vboard::kTickHz / 1'000'000);
  rig.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, true);
  EXPECT_FALSE(lit()) << "out of reset: asleep, display off";
  // After releasing reset, the same wait as in lcd_bus() before the panel is woken again.
  rig.after(vboard::Board::ticks_of(vboard::PanelTiming::kResetToSleepOut));
  rig.wake();
  // The scan mode is sent again before checking, so only the frame memory carries over the reset.
  rig.cmd(0x36, {0xC8});
  EXPECT_TRUE(lit()) << "the frame memory survives a reset";
}

TEST(Panel, PixelsInAFormatOtherThan16BitsAreReported) {
  Rig rig;
  rig.lcd_bus();
  // 0x3A is never sent, so the pixel format is still the one set at power-on.
  rig.cmd(0x2C);
  rig.wr(LCD_DATA, 0x1234, 2);  // power-on format is 18 bits per pixel
  EXPECT_TRUE(rig.failed_with("pixel format"));
}

// ---------------------------------------------------------------- SPI1 and the NOR flash

TEST(Spi, FlagsFollowTheFrameTimeOfPrescalerAndPclk2) {
  // kSpiMode3Div4 sends 8 bits at PCLK2 / 4, which is 32 PCLK2 cycles. 0x037F sets all three BR
  // bits (0x38) for / 256, which is 2048 cycles.
  for (auto [cr1, pclk2_cycles] : {std::pair{kSpiMode3Div4, 8u * 4}, std::pair{std::uint16_t(0x037F), 8u * 256}}) {
    Rig rig;
    rig.spi_bus(cr1);
    const Tick frame = pclk2_cycles * rig.board().clocks().pclk2_ticks;
    EXPECT_EQ(rig.board().parts().spi1.frame_ticks(), frame);
    EXPECT_EQ(rig.rd(SPI1_SR, 2), SR_TXE);
    rig.wr(SPI1_DR, 0x9F, 2);
    // The shift register is empty, so the byte moves out of DR at once: TXE stays set and BSY
    // rises.
    EXPECT_EQ(rig.rd(SPI1_SR, 2), SR_TXE | SR_BSY) << "the byte went straight to the shift register";
    rig.wr(SPI1_DR, 0x00, 2);
    // The second byte now waits in DR, so TXE clears.
    EXPECT_EQ(rig.rd(SPI1_SR, 2), SR_BSY) << "second byte waits in DR";
    rig.after(frame - 1);
    // RXNE rises exactly at the end of the frame, not a tick before.
    EXPECT_FALSE(rig.rd(SPI1_SR, 2) & SR_RXNE);
    rig.after(1);
    // At that moment the second byte moves from DR onto the wire, so TXE is set again and BSY
    // stays set.
    EXPECT_EQ(rig.rd(SPI1_SR, 2), SR_RXNE | SR_TXE | SR_BSY) << "first done, second on the wire";
    // Reading DR takes the first received byte.
    rig.rd(SPI1_DR, 2);
    rig.after(frame);
    // The second frame has ended: a byte is waiting to be read and the bus is idle.
    EXPECT_EQ(rig.rd(SPI1_SR, 2), SR_RXNE | SR_TXE);
  }
}

TEST(Spi, DeadAndDeafBusesNeverRaiseTheirFlags) {
  Rig dead({{"spi", "dead"}});
  dead.spi_bus();
  dead.wr(SPI1_DR, 0x03, 2);
  // 10,000 cycles at 72 MHz, about 139 µs, which is much longer than one frame at the default
  // clock.
  dead.after(10'000 * (vboard::kTickHz / 72'000'000));
  // "dead" never raises even TXE, while "no-rx" frees DR but never receives a byte.
  EXPECT_EQ(dead.rd(SPI1_SR, 2), 0);

  Rig deaf({{"spi", "no-rx"}});
  deaf.spi_bus();
  deaf.wr(SPI1_DR, 0x03, 2);
  deaf.after(10'000 * (vboard::kTickHz / 72'000'000));
  EXPECT_EQ(deaf.rd(SPI1_SR, 2), SR_TXE);
}

TEST(Spi, AClockAboveTheChipsLimitOrPinsTooSlowForItAreReported) {
  Rig fast;
  fast.clock_72mhz();
  fast.spi_bus(kSpiMode3Div4 & ~0x38u);  // PCLK2 / 2: 36 MHz
  fast.wr(SPI1_DR, 0x9F, 2);
  // Nothing is reported when CR1 is written; the too-fast clock is reported at the first transfer.
  EXPECT_TRUE(fast.failed_with("18 MHz"));
  Rig slow_pin;
  slow_pin.clock_72mhz();
  slow_pin.spi_bus();  // 18 MHz
  // At an 18 MHz SCK, a 10 MHz output speed is reported when the next byte goes out.
  slow_pin.pin(vboard::Spi::kSck, PinMode::AltPushPull, false, 10);
  slow_pin.wr(SPI1_DR, 0x9F, 2);
  EXPECT_TRUE(slow_pin.failed_with("too slow for the signal"));
  Rig ok;
  ok.clock_72mhz();
  ok.spi_bus();
  // The same transaction passes once both clock and pin speed are within limits.
  EXPECT_EQ(ok.transaction({0x9F}, 3), (std::vector<std::uint8_t>{0xEF, 0x40, 0x17}));
  EXPECT_FALSE(ok.board().failed());
}

TEST(Spi, ModesTheFlashCannotTakeAreReported) {
  Rig mode1;
  // Clearing CPHA leaves CPOL set; that mode is reported on the CR1 write alone.
  mode1.spi_bus(kSpiMode3Div4 & ~1u);  // CPOL without CPHA
  EXPECT_TRUE(mode1.failed_with("mode 1 or 2"));
  Rig no_ssi;
  // Clearing SSI while SSM stays set is reported as a mode fault once a byte is written.
  no_ssi.spi_bus(kSpiMode3Div4 & ~0x100u);
  no_ssi.wr(SPI1_DR, 0x03, 2);
  EXPECT_TRUE(no_ssi.failed_with("mode fault"));
  Rig gated;
  // There is no spi_bus() here, so the SPI1 clock was never enabled.
  gated.wr(SPI1_CR1, kSpiMode3Div4, 2);
  EXPECT_TRUE(gated.failed_with("clock is off"));
}

TEST(Nor, AnswersJedecIdAndStreamsReadsOnlyWhileSelected) {
  Rig rig;
  rig.spi_bus();
  // The chip's contents are written directly, without program commands.
  auto& memory = rig.board().parts().nor.contents();
  for (std::uint32_t i = 0; i < 8; ++i) memory[0x183000 + i] = static_cast<std::uint8_t>(0xA0 + i);
  memory[0x7FFFFF] = 0x5A;
  memory[0] = 0xC3;

  EXPECT_EQ(rig.transaction({0x9F}, 3), (std::vector<std::uint8_t>{0xEF, 0x40, 0x17}));
  // 0x03 takes a 24-bit address, most significant byte first; this one is 0x183000.
  EXPECT_EQ(rig.transaction({0x03, 0x18, 0x30, 0x00}, 5), (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(rig.transaction({0x03, 0x7F, 0xFF, 0xFF}, 2), (std::vector<std::uint8_t>{0x5A, 0xC3}))
      << "a read wraps at the end of the chip";
  // 0x800000 reads address 0, so the address keeps only the low 23 bits.
  EXPECT_EQ(rig.transaction({0x03, 0x80, 0x00, 0x00}, 1), (std::vector<std::uint8_t>{0xC3}))
      << "address bit 23 is beyond 8 MiB and wraps too";
  EXPECT_EQ(rig.transaction({0xAB, 0x18, 0x30, 0x00}, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}))
      << "unknown instruction: MISO floats";

  // chip select high ends the read; without it the chip hears nothing
  rig.chip_select(true);
  // A read starting at 0x183005, left open with chip select still low.
  for (std::uint8_t b : {0x03, 0x18, 0x30, 0x05}) rig.exchange(b);
  EXPECT_EQ(rig.exchange(0xFF), 0xA5);
  rig.chip_select(false);
  // Once chip select is high, MISO reads 0xFF.
  EXPECT_EQ(rig.exchange(0xFF), 0xFF);
  // A new read after the deselect starts cleanly at its own address.
  EXPECT_EQ(rig.transaction({0x03, 0x18, 0x30, 0x06}, 1), (std::vector<std::uint8_t>{0xA6}));
}

TEST(Nor, HoldsTheGlyphImageByDefaultAndAFileGivenWithFlash) {
  Rig rig;
  const auto& chip = rig.board().parts().nor.contents();
  std::ifstream glyphs(vboard::default_glyph_image_path(), std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(glyphs), {}};
  // The contents are compared only when the file exists with the expected size, so a missing glyph
  // image skips this check.
  if (image.size() == vboard::kGlyphImageSize) {
    EXPECT_TRUE(std::equal(image.begin(), image.end(), chip.begin() + 0x183000));
  }
  // The bytes on both sides of the image read 0xFF.
  EXPECT_EQ(chip[0x182FFF], 0xFF);
  EXPECT_EQ(chip[0x183000 + vboard::kGlyphImageSize], 0xFF);

  // one name per process: other test programs, in this tree or another, run at the same time
  const auto file = std::filesystem::temp_directory_path() / ("vboard_periph_nor_" + std::to_string(getpid()) + ".bin");
  // Any file left from an earlier run is removed, so that the board has to create the file itself.
  std::filesystem::remove(file);
  {
    Rig fresh({{"flash", file.string()}});
    auto& c = fresh.board().parts().nor.contents();
    EXPECT_EQ(std::count(c.begin(), c.end(), 0xFF), static_cast<long>(vboard::NorFlash::kSize)) << "created erased";
    c[0x1234] = 0x42;
    // After finish(), the file holds the full chip size and the changed byte, as the next two
    // checks show.
    fresh.board().finish();
  }
  EXPECT_EQ(std::filesystem::file_size(file), vboard::NorFlash::kSize);
  {
    Rig again({{"flash", file.string()}});
    EXPECT_EQ(again.board().parts().nor.contents()[0x1234], 0x42);
  }
  std::filesystem::remove(file);
}

// ---------------------------------------------------------------- DHT11

constexpr PinId PD6{'D', 6};
// kUs is ticks per microsecond. kSample is ticks per cycle at 72 MHz, the step at which timeline()
// samples the line.
constexpr Tick kUs = vboard::kTickHz / 1'000'000;
constexpr Tick kSample = vboard::kTickHz / 72'000'000;

// The line as the test sees it from a start signal of `start_low` on: every level change
// as (ticks after the release, new level), sampled every 1/72 us for `span`.
std::vector<std::pair<Tick, bool>> timeline(Rig& rig, Tick start_low, Tick span) {
  // The line is driven high first, and the quiet wait lets the sensor leave its first second
  // before the start pulse.
  rig.pin(PD6, PinMode::OutputPushPull, true);
  rig.after(vboard::Board::ticks_of(vboard::Dht11Timing::kPowerOnQuiet));  // past the sensor's first second
  rig.pin(PD6, PinMode::OutputPushPull, false);
  rig.after(start_low);
  rig.pin(PD6, PinMode::InputPullUp, true);  // release; the pull-up holds the line
  const Tick origin = rig.board().now();
  std::vector<std::pair<Tick, bool>> changes;
  bool level = rig.board().pins().level(PD6);
  // Times are counted from the release, so the first entry is the sensor's first pull low.
  for (Tick t = kSample; t <= span; t += kSample) {
    rig.board().advance_to(origin + t);
    const bool now = rig.board().pins().level(PD6);
    if (now != level) changes.emplace_back(t, now);
    level = now;
  }
  return changes;
}

// Durations between the changes, in whole microseconds.
std::vector<Tick> phases(const std::vector<std::pair<Tick, bool>>& changes) {
  std::vector<Tick> d;
  // Each gap is truncated to whole microseconds, so a 27.5 µs high phase reads as 27.
  for (std::size_t i = 1; i < changes.size(); ++i) d.push_back((changes[i].first - changes[i - 1].first) / kUs);
  return d;
}

std::vector<Tick> expected_phases(std::array<std::uint8_t, 5> bytes) {
  // 80 µs low and 80 µs high for the response. Then 40 bits, each 50 µs low followed by 70 µs high
  // for a 1 or 27 µs high for a 0, most significant bit first, and a final 50 µs low.
  std::vector<Tick> d{80, 80};
  for (unsigned bit = 0; bit < 40; ++bit) {
    d.push_back(50);
    // bit / 8 selects the byte and 7 − bit % 8 the bit within it. Byte 45 = 0b00101101 starts with
    // a 0, giving 27.
    d.push_back((bytes[bit / 8] >> (7 - bit % 8)) & 1 ? 70 : 27);
  }
  d.push_back(50);
  return d;
}

TEST(Dht11, AnswersAStartSignalWithTheFrameInRealTiming) {
  Rig rig({{"sensor", "23.5,45.1"}});
  const auto changes = timeline(rig, 18'000 * kUs, 5'000 * kUs);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front(), (std::pair<Tick, bool>{30 * kUs, false})) << "answers 30 us after the release";
  EXPECT_TRUE(changes.back().second) << "lets go of the line at the end";
  // "23.5,45.1" becomes humidity 45.1 and temperature 23.5, with the checksum 45 + 1 + 23 + 5 =
  // 74.
  EXPECT_EQ(phases(changes), expected_phases({45, 1, 23, 5, 74}));
}

TEST(Dht11, BadChecksumStallAbsentAndShortStartSignals) {
  {
    Rig rig({{"sensor", "bad-checksum"}});
    // With the default reading, the four data bytes sum to 68 but 69 is sent.
    EXPECT_EQ(phases(timeline(rig, 18'000 * kUs, 5'000 * kUs)), expected_phases({45, 0, 23, 0, 69}));
  }
  {
    Rig rig({{"sensor", "stall"}});
    const auto changes = timeline(rig, 18'000 * kUs, 5'000 * kUs);
    ASSERT_FALSE(changes.empty());
    EXPECT_FALSE(changes.back().second) << "stopped mid-frame with the line low";
    // The response's fall, rise and fall make 3 changes, and each sent bit adds a rise and a fall,
    // so the count ends on a low line.
    EXPECT_EQ(changes.size(), 3 + 2 * vboard::Dht11::kStallAfterBits);
  }
  {
    Rig rig({{"sensor", "absent"}});
    EXPECT_TRUE(timeline(rig, 18'000 * kUs, 5'000 * kUs).empty());
  }
  {
    Rig rig;
    EXPECT_TRUE(timeline(rig, 17'900 * kUs, 5'000 * kUs).empty()) << "a start signal under 18 ms is not one";
  }
}

TEST(Dht11, ANewStartSignalEndsTheFrameInProgress) {
  Rig rig;
  rig.after(vboard::Board::ticks_of(vboard::Dht11Timing::kPowerOnQuiet));
  rig.pin(PD6, PinMode::OutputPushPull, false);
  rig.after(18'000 * kUs);
  rig.pin(PD6, PinMode::InputPullUp, true);
  // 50 µs after the release is inside the 80 µs response low, which starts at 30 µs.
  rig.after(50 * kUs);  // in the response low
  ASSERT_FALSE(rig.board().pins().level(PD6));
  rig.pin(PD6, PinMode::OutputPushPull, false);
  rig.after(5 * kUs);
  rig.pin(PD6, PinMode::InputPullUp, true);  // too short to be a start signal
  // A full frame lasts longer than 2 ms, so a line that is high and stays high here means the
  // frame was cut off.
  rig.after(2'000 * kUs);
  EXPECT_TRUE(rig.board().pins().level(PD6));
  EXPECT_EQ(rig.board().parts().sensor.answers(), 1u);
}

// Start signals in the sensor's first second, or within a second of its last frame,
// get no answer; one after that does.
TEST(Dht11, IgnoresStartSignalsInItsFirstSecondAndRightAfterAFrame) {
  Rig rig;
  // Each start signal takes 28 ms including the 10 ms that follows, enough for a whole frame.
  auto start_signal = [&] {
    rig.pin(PD6, PinMode::OutputPushPull, false);
    rig.after(18'000 * kUs);
    rig.pin(PD6, PinMode::InputPullUp, true);
    rig.after(10'000 * kUs);
    return rig.board().parts().sensor.answers();
  };
  rig.after(vboard::Board::ticks_of(0.9));
  EXPECT_EQ(start_signal(), 0u) << "0.9 s after power-on";
  // The second start signal begins about 1.13 s after power-on.
  rig.after(vboard::Board::ticks_of(0.2));
  EXPECT_EQ(start_signal(), 1u) << "1.1 s after power-on";
  rig.after(vboard::Board::ticks_of(0.5));
  EXPECT_EQ(start_signal(), 1u) << "0.5 s after the frame";
  rig.after(vboard::Board::ticks_of(1.0));
  EXPECT_EQ(start_signal(), 2u) << "1.5 s after the frame";
  EXPECT_FALSE(rig.board().failed());
}

// Driving the line high with a push-pull output after the start signal fights the
// sensor's answer.
TEST(Dht11, APushPullOutputDrivingAgainstTheAnswerIsReported) {
  Rig rig;
  rig.after(vboard::Board::ticks_of(vboard::Dht11Timing::kPowerOnQuiet));
  rig.pin(PD6, PinMode::OutputPushPull, false);
  rig.after(18'000 * kUs);
  rig.pin(PD6, PinMode::OutputPushPull, true);  // "release" by driving high
  // Within these 100 µs the sensor pulls low 30 µs after the release, against the high output.
  rig.after(100 * kUs);
  EXPECT_TRUE(rig.failed_with("fight"));
}

// The controllers' reset and sleep windows.
TEST(Panel, CommandsInsideTheResetAndSleepWindowsAreReported) {
  struct Case {
    const char* what;
    void (*steps)(Rig&);
    const char* words;
  };
  const Case cases[] = {
      {"reset pulse of 5 us",
       [](Rig& r) {
         // A 5 µs reset pulse is shorter than the 10 µs the panel needs.
         r.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, false);
         r.after(5 * kUs);
         r.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, true);
       },
       "at least 10 us"},
      {"command 1 ms after the reset",
       [](Rig& r) {
         r.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, false);
         r.after(20 * kUs);
         r.pin(vboard::Panel::kResetPin, PinMode::OutputPushPull, true);
         // A command 1 ms after releasing reset falls inside the 5 ms window.
         r.after(1000 * kUs);
         r.cmd(0x3A, {0x55});
       },
       "within 5 ms of a reset"},
      {"Sleep Out 50 ms after the software reset",
       [](Rig& r) {
         // 0x01 is a software reset; Sleep Out 50 ms later is inside the 120 ms window.
         r.cmd(0x01);
         r.after(50'000 * kUs);
         r.cmd(0x11);
       },
       "120 ms after a reset"},
      {"command 2 ms after Sleep Out",
       [](Rig& r) {
         // lcd_bus() has already waited out the reset, so only the Sleep Out rule is broken here.
         r.cmd(0x11);
         r.after(2'000 * kUs);
         r.cmd(0x29);
       },
       "of Sleep Out"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.lcd_bus();
    c.steps(rig);
    EXPECT_TRUE(rig.failed_with(c.words)) << c.what << ": " << (rig.board().failed() ? rig.board().failure() : "");
  }
  // wake() keeps every one of these windows and must pass.
  Rig ok;
  ok.lcd_bus();
  ok.wake();
  EXPECT_FALSE(ok.board().failed()) << ok.board().failure();
}

// The ID reads need slower strobes than the writes: at 72 MHz the write timing reads
// too fast, separate read timing (extended mode) is enough.
TEST(Panel, AnIdReadFasterThanTheControllerTakesIsReported) {
  Rig fast;
  fast.lcd_bus();
  fast.clock_72mhz();
  fast.cmd(0xD3);
  fast.lcd_read();
  // Without extended mode, reads use kBtr4: 1 + 4 = 5 HCLK at 72 MHz, which is 69 ns.
  EXPECT_TRUE(fast.failed_with("read cycle 69 ns, the panel needs 160 ns"));
  Rig slow;
  slow.lcd_bus();
  slow.clock_72mhz();
  slow.wr(FSMC_BCR4, kBcr4 | (1u << 14));  // EXTMOD: BTR reads, BWTR writes
  slow.wr(FSMC_BTR4, 0x10000707);          // ADDSET 7, DATAST 7: 194 ns, 97 ns low, 97 ns high
  // Writes keep kBtr4's timing in BWTR4 while reads use the slower BTR4.
  slow.wr(0xA000011C, kBtr4);              // BWTR4
  slow.cmd(0xD3);
  slow.lcd_read();
  EXPECT_FALSE(slow.board().failed()) << slow.board().failure();
}

}  // namespace
