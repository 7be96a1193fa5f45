// The linked images against their 1 KiB stack: the proven worst case (main's deepest
// chain, one interrupt, a fault, an NMI and their exception frames) must fit. Grows the
// firmware's stack use past the stack, this fails. A run on the virtual board checks the
// proof from the other side: what the image really uses stays below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stack_measure.hpp"
#include "stackbound.hpp"

namespace {

const std::filesystem::path kFirmware = FW_OUTPUT_DIR;

struct ImageCase {
  const char* name;
  bool deliverable;  // the two clocks must be there; the helper images may be missing
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class StackBound : public ::testing::TestWithParam<ImageCase> {
 protected:
  static void SetUpTestSuite() {
    compiled_ = new stackbound::CompilerData(stackbound::load_compiler_data(kFirmware / "Project"));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }

  void SetUp() override {
    elf_ = kFirmware / (std::string(GetParam().name) + ".elf");
    if (!std::filesystem::exists(elf_)) {
      if (GetParam().deliverable) FAIL() << elf_ << " not built; `make test` builds the firmware first";
      GTEST_SKIP() << elf_ << " not built";
    }
    program_ = stackbound::load_program(elf_, stackbound::disassemble(elf_), *compiled_);
    bound_ = stackbound::bound_stack(program_);
  }

  static inline stackbound::CompilerData* compiled_ = nullptr;
  std::filesystem::path elf_;
  stackbound::Program program_;
  stackbound::StackBound bound_;
};

TEST_P(StackBound, IsProvenAndFitsTheOneKibibyteStack) {
  for (const auto& e : bound_.errors) ADD_FAILURE() << e;
  EXPECT_EQ(program_.stack_size, 1024u);
  EXPECT_LE(bound_.worst_case(), program_.stack_size)
      << "main " << bound_.thread.bytes << " + handlers " << bound_.handlers_bytes() << " + exception frames "
      << bound_.exception_frame_bytes();
}

TEST_P(StackBound, TakesTheFramesOfOurCodeFromTheCompiler) {
  // without the compiler's call-graph files every frame would rest on the disassembly alone
  for (const char* name : {"main", "Reset_Handler", "HardFault_Handler"}) {
    const stackbound::Function* f = program_.find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(f->compiler_frame.has_value()) << name << " has no frame from the compiler";
  }
  EXPECT_GT(bound_.compiler_frames, bound_.disassembly_frames);
  // the reader of the disassembly is checked against every one of those frames and calls
  EXPECT_GT(program_.frames_compared, 0u);
  EXPECT_GT(program_.calls_confirmed, 0u);
}

TEST_P(StackBound, FollowsTheMainFlowFromResetThroughMain) {
  ASSERT_GE(bound_.thread.steps.size(), 3u);
  EXPECT_EQ(bound_.thread.steps[0].function, "Reset_Handler");
  bool through_main = false;
  for (const auto& s : bound_.thread.steps) through_main = through_main || s.function == "main";
  EXPECT_TRUE(through_main);
}

TEST_P(StackBound, StaysAboveWhatTheImageUsesOnTheVirtualBoard) {
  if (!GetParam().deliverable) GTEST_SKIP() << "only the clocks run here";
  // a dead SPI flash sends every glyph lookup into the console's time-out report: the
  // deepest chain of the main flow
  for (const std::vector<std::string>& board : {std::vector<std::string>{}, {"--spi", "dead"}}) {
    const bench::StackMeasurement m = bench::measure_stack(elf_, 1.5, board);
    EXPECT_TRUE(m.clean) << m.failure;
    EXPECT_GT(m.high_water, 200u) << "the stack was not zeroed at start, or the run never got going";
    EXPECT_LE(m.high_water, bound_.worst_case()) << (board.empty() ? "sound board" : "SPI dead");
  }
}

INSTANTIATE_TEST_SUITE_P(Images, StackBound,
                         ::testing::Values(ImageCase{"Tessaly", true}, ImageCase{"Brinmor", true},
                                           ImageCase{"GlyphLoader", false}, ImageCase{"Bringup", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
