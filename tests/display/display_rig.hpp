// The display stack's board for the host tests: the virtual board without its CPU
// (qtest_board.hpp) with probes on the panel bus and on the SPI flash, and what a test
// reads off the GPIO ports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bsp_ili9341_lcd.h"
#include "bsp_spi_flash.h"
#include "support/nor_probe.hpp"
#include "support/panel_probe.hpp"
#include "support/qtest_board.hpp"

namespace display_test {

using qtest::Cell;
using qtest::Command;
using qtest::Wire;

// --panel: ili9341, st7789v or none.
inline qtest::Setup with_panel(const char* kind, std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("panel", kind);
  return {.options = std::move(more)};
}

struct Rig {
  explicit Rig(const qtest::Setup& setup = {}) : rig(setup) {}
  // Whatever the test did, no model saw the firmware misuse its part.
  ~Rig() { EXPECT_FALSE(rig.failed()) << rig.failure(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The panel and the flash brought up as the firmware does at start-up (the panel
  // identified, awake, in scan mode 6), their traffic forgotten. The glyph lookup sets
  // the flash up only once a program, so each new board gets it here.
  void bring_up() {
    LCD_SCAN_MODE = 6;
    ILI9341_Init();
    SPI_FLASH_Init();
    panel.clear();
    flash.clear();
  }
  // The CNF/MODE nibble of a pin and the output latch, as the GPIO registers hold them
  // (a port whose clock is off keeps its reset state, and the model takes a read of it
  // for misuse).
  unsigned nibble(char port, unsigned pin) {
    if (!clocked(port)) return 0x4;
    const std::uint32_t cr = rig.board().bus_read(port_base(port) + (pin < 8 ? 0x00 : 0x04), 4);
    return (cr >> (4 * (pin % 8))) & 0xF;
  }
  std::uint16_t odr(char port) {
    if (!clocked(port)) return 0;
    return static_cast<std::uint16_t>(rig.board().bus_read(port_base(port) + 0x0C, 4));
  }
  std::uint32_t reg(std::uint32_t address) { return rig.board().bus_read(address, 4); }

  qtest::QtestBoard rig;
  qtest::PanelProbe panel{rig};
  qtest::NorProbe flash{rig};

 private:
  bool clocked(char port) { return reg(0x40021018) & (1u << (2 + (port - 'A'))); }  // RCC_APB2ENR.IOPxEN
  static std::uint32_t port_base(char port) { return 0x40010800 + 0x400 * static_cast<std::uint32_t>(port - 'A'); }
};

}  // namespace display_test
