// The two images on the virtual board, read back off the panel: the text a person sees
// on both controllers, the same picture on both, a board without a panel, and the
// command line's screen outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.hpp"
#include "models/panel.hpp"
#include "stm32f103ze.hpp"
#include "vboard_run.hpp"

namespace {

namespace fs = std::filesystem;
using vboard_run::image;
using vboard_run::slurp;

struct Screen {
  // The panel's visible frame, its text, and the text split into lines.
  vboard::Frame frame;
  std::vector<std::string> lines;
  std::string text;
};

// Runs `elf` for `seconds` on a fresh board and reads the panel.
Screen run(const char* elf, const char* panel, double seconds, const char* sensor = "23.0,45.0", const char* spi = "ok",
           const std::string& console = "/dev/null") {
  vboard::Options o;
  o.image = image(elf).string();
  o.console = console;
  // This replaces every extra option, so each run names its panel, sensor and SPI behaviour.
  o.extra = {{"panel", panel}, {"sensor", sensor}, {"spi", spi}};
  vboard::Board board(o);
  // A non-zero run result prints the board's failure text.
  EXPECT_EQ(board.run(seconds), 0) << (board.failed() ? board.failure() : "");
  Screen s;
  s.frame = board.parts().panel.visible();
  s.text = vboard::screen_text(s.frame);
  std::istringstream in(s.text);
  // Lines are split on newlines; an empty screen line stays as an empty entry.
  for (std::string l; std::getline(in, l);) s.lines.push_back(l);
  return s;
}

void expect_lines(const Screen& s, const std::vector<std::string>& patterns) {
  // The count must match before any line is checked; otherwise indexing the patterns would run
  // past the lines.
  ASSERT_EQ(s.lines.size(), patterns.size()) << s.text;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(s.lines[i], std::regex(patterns[i]))) << "line " << i << ": " << s.lines[i];
}

// Both the ELF and the glyph image must exist; otherwise the screen tests skip.
bool have(const char* elf) { return fs::exists(image(elf)) && fs::exists(vboard::default_glyph_image_path()); }

TEST(Screens, TessalyShowsItsFiveLinesAndTheSamePictureOnBothControllers) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  const Screen ili = run("Tessaly", "ili9341", 3.5);
  const Screen st = run("Tessaly", "st7789v", 3.5);
  for (const Screen* s : {&ili, &st})
    expect_lines(*s, {"当前日期 : 2021年10月18日", "当前时间 : 19 ：05 ：[0-9]", "Tessaly：", "当前温度 : 23\\.0℃",
                      "当前湿度 : 45\\.0%"});
  // The two controllers must give the same pixels, not just the same text.
  EXPECT_TRUE(ili.frame == st.frame) << ili.text << st.text;
}

TEST(Screens, BrinmorShowsItsLinesOnBothControllersAndTheErrorTextWithoutSensor) {
  if (!have("Brinmor")) GTEST_SKIP() << "needs Brinmor.elf and the glyph image";
  for (const char* panel : {"ili9341", "st7789v"})
    expect_lines(run("Brinmor", panel, 3.5), {"当前日期 : 2021年10月15日", "当前时间 : 21 ：0 ：[0-9]", "液晶Tessaly：",
                                              "当前温度 : 23\\.0℃", "当前湿度 : 45\\.0%"});
  expect_lines(run("Brinmor", "st7789v", 3.5, "absent"),
               {"当前日期 : 2021年10月15日", "当前时间 : 21 ：0 ：[0-9]", "", "Read DHT11 ERROR", "Read DHT11 ERROR"});
}

TEST(Screens, ADeadFlashBusLeavesTheDoubleByteCellsBlankAndReportsEachByte) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  const vboard_run::ScratchDir dir("vboard_screens_spi");
  // Each SPI fault is paired with the error code it reports: "0" for dead, "1" for no-rx.
  for (auto [spi, code] : {std::pair{"dead", "0"}, std::pair{"no-rx", "1"}}) {
    const fs::path console = dir / (std::string(spi) + ".console.txt");
    const Screen s = run("Tessaly", "ili9341", 2.0, "23.0,45.0", spi, console.string());
    ASSERT_FALSE(s.lines.empty()) << spi;
    EXPECT_EQ(s.lines[0], "         : 2021  10  18") << spi << ": four blank glyphs, the colon, the date";
    const std::string report = std::string("<<-FLASH-ERROR->> SPI 等待超时!errorCode = ") + code + "\n";
    const std::string text = slurp(console);
    // The report must appear twice in a row, once for each byte.
    EXPECT_NE(text.find(report + report), std::string::npos) << spi << ": " << text.substr(0, 200);
  }
}

TEST(Screens, CommandLineWritesTheScreenshotAndTextAndANoPanelBoardRunsOn) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  const vboard_run::ScratchDir dir("vboard_screens_none");
  const vboard_run::Result r = vboard_run::run(
      dir, "none",
      {.image = "Tessaly", .seconds = 2, .args = {"--panel", "none"}, .screenshot = true, .time_limit = 120});
  // A status of −1 stops the test before it reads outputs that may not exist.
  ASSERT_NE(r.status, -1) << r.command;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.screen, "") << "no panel, no text";
  // Even with no panel, the bus must have taken at least one store.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("panel bus: [1-9][0-9]* stores"))) << r.err;
  const std::string picture = slurp(r.screenshot);
  ASSERT_GT(picture.size(), 8u);
  // Bytes 1 to 3 of a PNG signature spell "PNG".
  EXPECT_EQ(picture.substr(1, 3), "PNG");
}

// --timing random:SEED draws every part's timing from its range, the same way for the
// same seed: the run repeats to the cycle.
TEST(Timing, ARandomSeedRepeatsItsRunToTheCycle) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  struct Outcome {
    std::uint64_t instructions, cycles;
    std::string failure;
    vboard::Frame frame;
  };
  auto run_with = [](const char* timing) {
    vboard::Options o;
    o.image = image("Tessaly").string();
    o.console = "/dev/null";
    o.timing = *vboard::Timing::parse(timing);
    vboard::Board board(o);
    // The run's result is not checked; only the two runs are compared.
    board.run(2.5);
    return Outcome{board.stats().instructions, board.cpu_cycles(), board.failed() ? board.failure() : "",
                   board.parts().panel.visible()};
  };
  // The same seed runs twice, and its instruction count, cycles, failure and frame must all match.
  const Outcome a = run_with("random:11"), b = run_with("random:11");
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.failure, b.failure);
  EXPECT_TRUE(a.frame == b.frame);
}

}  // namespace
