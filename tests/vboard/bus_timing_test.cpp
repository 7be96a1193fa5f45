// The panel bus behind the core's write buffer, seen from the firmware's own fill loop, and
// --profile, which the cycle figures of `make bench` rest on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "board.hpp"
#include "core/fast_forward.hpp"
#include "models/fsmc.hpp"
#include "models/screen.hpp"
#include "stm32f103ze.hpp"

namespace {

namespace fs = std::filesystem;

std::string image(const char* name) { return std::string(FW_OUTPUT_DIR) + "/" + name + ".elf"; }
bool have(const char* name) { return fs::exists(image(name)) && fs::exists(vboard::default_glyph_image_path()); }

vboard::Options tessaly(std::vector<std::string> profile) {
  vboard::Options o;
  o.image = image("Tessaly");
  o.console = "/dev/null";
  o.extra = {{"panel", "ili9341"}, {"sensor", "23.0,45.0"}, {"spi", "ok"}};
  o.profile = std::move(profile);
  return o;
}

const vboard::Profiler::Function& profiled(const vboard::Board& b, const char* name) {
  const auto* f = b.profiler().find(name);
  if (!f) throw std::logic_error(std::string("not profiled: ") + name);
  return *f;
}

TEST(BusTiming, TheFillLoopStoresOnePixelPerStoreCostBehindTheWriteBuffer) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  vboard::Board board(tessaly({"ILI9341_FillColor"}));
  ASSERT_EQ(board.run(0.4), 0);
  const unsigned store = board.parts().fsmc_ne4.write_cycles();
  EXPECT_EQ(store, 7u) << "(ADDSET 1 + 1) + (DATAST 4 + 1) from FSMC_BTR4 = 0x10000401";
  std::uint64_t longest = 0;
  for (const auto& c : profiled(board, "ILI9341_FillColor").calls) longest = std::max(longest, c.cycles());
  // the memory-write command and 76,800 pixels, each store waiting for the one before: the
  // fill loop (32 stores a pass) runs behind the bus but for its branch back, whose refill
  // (P = 2 + 2 wait states) and the wait for the next flash line cost at most 4 cycles a
  // pass beyond the bus; without the write buffer a pixel would cost its instructions and
  // the bus both.
  const std::uint64_t waits = 240 * 320;
  EXPECT_GE(longest, waits * store);
  EXPECT_LE(longest, waits * store + waits / 32 * 4 + 64);
}

TEST(Profile, CallsLastFromEntryToTheReturnToTheirCaller) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  vboard::Board plain(tessaly({}));
  vboard::Board board(tessaly({"Tessaly_Pass", "Delay_us"}));
  // passes a second apart from about 0.15 s on: three end by 3.5 s
  ASSERT_EQ(plain.run(3.5), 0);
  ASSERT_EQ(board.run(3.5), 0);
  EXPECT_EQ(board.stats().cpu_cycles, plain.stats().cpu_cycles) << "profiling only watches";
  EXPECT_EQ(board.stats().interrupts, plain.stats().interrupts);

  const auto& pauses = profiled(board, "Delay_us").calls;
  const auto& passes = profiled(board, "Tessaly_Pass").calls;
  ASSERT_EQ(pauses.size(), 3u);
  ASSERT_EQ(passes.size(), 3u) << "one pause per pass";
  for (std::size_t i = 0; i < passes.size(); ++i) {
    // a million SysTick periods of 72 cycles, give or take where the last one ends (its
    // handler, the return and the loop's last round at their cost from flash)
    EXPECT_NEAR(static_cast<double>(pauses[i].cycles()), 72e6, 200.0) << i;
    EXPECT_GT(passes[i].cycles(), pauses[i].cycles());
    EXPECT_GE(pauses[i].entry_cycles, passes[i].entry_cycles);
    EXPECT_LE(pauses[i].exit_cycles, passes[i].exit_cycles);
  }
  ASSERT_TRUE(board.fast_forward());
  EXPECT_GT(board.fast_forward()->stats().jumps, 0u) << "the pause still jumps: it is not where a call starts or ends";
}

TEST(Profile, AHandlerAndItsTailCallEndAtTheExceptionReturn) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  vboard::Board board(tessaly({"SysTick_Handler", "TimingDelay_Decrement"}));
  ASSERT_EQ(board.run(1.45), 0);  // the first pause begins at about 0.15 s
  const auto& handler = profiled(board, "SysTick_Handler").calls;
  const auto& tail = profiled(board, "TimingDelay_Decrement").calls;
  ASSERT_GT(handler.size(), 1000u);
  EXPECT_EQ(tail.size(), handler.size()) << "entered by a branch from the handler";
  for (std::size_t i = 0; i < handler.size(); ++i) {
    EXPECT_EQ(tail[i].exit_cycles, handler[i].exit_cycles) << i;
    // a few instructions at their cost from flash with 2 wait states, and the return's 10
    EXPECT_LT(handler[i].cycles(), 40u) << i << ": a few instructions and the return";
  }
}

TEST(Profile, AnUnknownFunctionIsABadCommandLine) {
  if (!have("Tessaly")) GTEST_SKIP() << "needs Tessaly.elf and the glyph image";
  EXPECT_THROW(vboard::Board board(tessaly({"No_Such_Function"})), std::runtime_error);
}

}  // namespace
