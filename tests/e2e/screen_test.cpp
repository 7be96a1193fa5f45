// The first screen of each image on a new board, pixel for pixel against the golden
// pictures in golden/ (made again on purpose with the e2e_golden target), the same on
// an ILI9341 and an ST7789V; and a board whose panel answers neither identification:
// no register sequence goes out and the clock runs on.
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_png;
using vboard_run::run;

constexpr double kFirstScreen = kFirstPassSeconds;

fs::path golden(const std::string& name) { return fs::path(E2E_GOLDEN_DIR) / (name + "_first_screen.png"); }

struct PanelRuns {
  Result ili9341, st7789v, none;
};

PanelRuns panel_runs(const SuiteScratch& scratch, const std::string& image) {
  PanelRuns p;
  p.ili9341 = run(*scratch, image + "-ili9341", {image, kFirstScreen, {"--panel", "ili9341"}, true});
  p.st7789v = run(*scratch, image + "-st7789v", {image, kFirstScreen, {"--panel", "st7789v"}, true});
  p.none = run(*scratch, image + "-none", {image, kFirstScreen, {"--panel", "none"}, true});
  return p;
}

class FirstScreens : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("first_screens");
    tessaly = panel_runs(scratch, "Tessaly");
    brinmor = panel_runs(scratch, "Brinmor");
  }
  static void TearDownTestSuite() { scratch.close(); }

  static void expect_golden(const PanelRuns& runs, const std::string& name) {
    ASSERT_TRUE(fs::exists(golden(name))) << golden(name) << " is missing: build the e2e_golden target";
    const Picture want = read_png(golden(name));
    for (const Result* r : {&runs.ili9341, &runs.st7789v}) {
      ASSERT_TRUE(clean(*r));
      EXPECT_TRUE(same_picture(read_png(r->screenshot), want)) << r->screenshot << " against " << golden(name);
    }
  }

  // Between the two controllers' runs and the one without a panel, the difference on
  // the bus is exactly the register sequence and the scan mode's parameters.
  static void expect_no_register_sequence(const PanelRuns& runs) {
    ASSERT_TRUE(clean(runs.none)) << "the run completes, the console stays silent";
    EXPECT_EQ(runs.none.screen, "") << "nothing lights";
    EXPECT_TRUE(region_is(read_png(runs.none.screenshot), 0, 0, 240, 320, 0x0000));
    const vboard_run::Stats &none = runs.none.stats, &ili = runs.ili9341.stats, &st = runs.st7789v.stats;
    ASSERT_GT(none.panel_commands, 0) << "the drawing still goes to the bus";
    // ILI9341: 22 commands with 69 parameters, and the two 0x36 parameters of the scan mode
    EXPECT_EQ(ili.panel_commands - none.panel_commands, 22);
    EXPECT_EQ(ili.panel_data - none.panel_data, 69 + 2);
    // ST7789V: 21 commands with 60 parameters, and the 0x36 parameters; it answers the
    // first identification query, so the second (0xD3) is never sent
    EXPECT_EQ(st.panel_commands - none.panel_commands, 21 - 1);
    EXPECT_EQ(st.panel_data - none.panel_data, 60 + 2);
    EXPECT_EQ(none.panel_loads, 8) << "both identification queries, four reads each";
    EXPECT_EQ(st.panel_loads, 4);
  }

  static inline SuiteScratch scratch;
  static inline PanelRuns tessaly, brinmor;
};

// Tessaly's first reading comes on its second pass, which shows the base time's next second.
TEST_F(FirstScreens, TessalyShowsTheBaseTimeAndTheReadingAsInTheGoldenPictureOnBothPanels) {
  ASSERT_TRUE(clean(tessaly.ili9341));
  EXPECT_TRUE(shows(tessaly.ili9341, tessaly_screen(later(kTessalyBase, 1))));
  expect_golden(tessaly, "tessaly");
}

TEST_F(FirstScreens, BrinmorShowsItsLoadValuesAndTheReadingAsInTheGoldenPictureOnBothPanels) {
  ASSERT_TRUE(clean(brinmor.ili9341));
  EXPECT_TRUE(shows(brinmor.ili9341, brinmor_screen(kBrinmorStart)));
  expect_golden(brinmor, "brinmor");
}

TEST_F(FirstScreens, TessalyOnAnUnknownPanelSendsNoRegisterSequenceAndRunsOn) { expect_no_register_sequence(tessaly); }

TEST_F(FirstScreens, BrinmorOnAnUnknownPanelSendsNoRegisterSequenceAndRunsOn) { expect_no_register_sequence(brinmor); }

}  // namespace
}  // namespace e2e
