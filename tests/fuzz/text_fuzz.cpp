// The text renderer on any byte string, from any row, in every scan mode and with each
// font: every cell it opens lies on the panel, and the panel and its bus (the virtual
// board's models, without the CPU) see nothing they would object to. Reads outside the font tables or the
// glyph records are the sanitizers' to find.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "bsp_ili9341_lcd.h"
#include "fuzz_check.hpp"
#include "support/nor_probe.hpp"
#include "support/panel_probe.hpp"
#include "support/qtest_board.hpp"

namespace {

// The virtual board without its CPU, the panel brought up once.
struct Board {
  qtest::QtestBoard rig;
  qtest::PanelProbe panel{rig};
  qtest::NorProbe flash{rig};
  Board() {
    // the flash holds arbitrary records: any code is some glyph
    for (std::size_t i = 0; i < flash.memory().size(); ++i) flash.memory()[i] = static_cast<std::uint8_t>(i * 131);
    ILI9341_Init();
  }
};

Board& board() {
  static Board b;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sFONT fonts[] = {Font8x16, Font16x24, Font24x32};
  FuzzedDataProvider in(data, size);
  Board& b = board();
  ILI9341_GramScan(in.ConsumeIntegralInRange<std::uint8_t>(0, 7));
  // the renderer draws with whatever font the current descriptor names
  Font8x16 = fonts[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  const auto line = in.ConsumeIntegral<std::uint16_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  b.panel.clear();
  ILI9341_DispStringLine_EN_CH(line, text.c_str());
  Font8x16 = fonts[0];

  for (const qtest::Cell& c : b.panel.cells())
    FUZZ_CHECK(c.x >= 0 && c.y >= 0 && c.x + c.w <= LCD_X_LENGTH && c.y + c.h <= LCD_Y_LENGTH,
               "cell %dx%d at (%d, %d) off the %ux%u panel (line %u)", c.w, c.h, c.x, c.y, LCD_X_LENGTH, LCD_Y_LENGTH,
               line);
  FUZZ_CHECK(!b.rig.failed(), "%s", b.rig.failure().c_str());
  return 0;
}
