// The CPU core of the virtual board running vbtest_core.elf (vboard/testfw): exception
// priorities and masks, the IT-block rule and stack realignment, as the image saw them.
#include <gtest/gtest.h>

#include <string>

#include "board.hpp"
#include "core/cycle_model.hpp"
#include "elf32.hpp"

namespace {

// A board for one of the core's own test images (vboard/testfw), its console discarded.
vboard::Options testImage(const char* name) {
  vboard::Options o;
  o.image = std::string(FW_OUTPUT_DIR) + "/vboard-testfw/" + name + ".elf";
  o.console = "/dev/null";
  return o;
}

class CoreImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const vboard::Options o = testImage("vbtest_core");
    elf_ = new elf32::File(o.image);
    board_ = new vboard::Board(o);
    status_ = board_->run(0.01);
  }
  static void TearDownTestSuite() {
    delete board_;
    delete elf_;
  }
  static std::uint32_t address(const char* symbol) {
    auto s = elf_->symbol(symbol);
    EXPECT_TRUE(s) << symbol;
    return s ? s->value & ~1u : 0;
  }
  static std::uint32_t word(const char* symbol, unsigned index = 0) {
    return board_->ram_word(address(symbol) + 4 * index);
  }
  static std::string log() {
    std::string s;
    const std::uint32_t at = address("vb_log");
    for (std::uint32_t i = 0; i < word("vb_log_len"); ++i) s += static_cast<char>(board_->ram_word(at + i) & 0xFF);
    return s;
  }

  static inline elf32::File* elf_ = nullptr;
  static inline vboard::Board* board_ = nullptr;
  static inline int status_ = -1;
};

TEST_F(CoreImage, RunsToTheEndWithoutStrayExceptionsAndSleepsInWfi) {
  EXPECT_EQ(status_, 0);
  EXPECT_EQ(word("vb_done"), 1u);
  EXPECT_EQ(word("vb_unexpected"), 0u);
  // 10 ms at 8 MHz would be 80,000 cycles; WFI skipped the idle time
  EXPECT_LT(board_->stats().instructions, 10'000u);
  EXPECT_NEAR(board_->seconds(), 0.01, 1e-6);
}

TEST_F(CoreImage, TakesInterruptsByGroupThenSubPriorityThenNumber) {
  // ABa: group 0 pre-empts group 1;  AcDC: same group waits, then sub 1 before sub 7;
  // DC: PRIMASK held both, then sub order;  DE: equal priority, lower number first;
  // BA: BASEPRI 0x80 holds group 1 but lets group 0 through
  EXPECT_EQ(log(), "ABa|AcDC|DC|DE|BA|");
  EXPECT_EQ(word("vb_masked_marks", 0), 9u) << "an interrupt ran while PRIMASK was set";
  EXPECT_EQ(word("vb_masked_marks", 1), 15u) << "an interrupt ran through BASEPRI";
}

TEST_F(CoreImage, EntersNoExceptionInsideAnItBlock) {
  const std::uint32_t tail = address("vb_it_block_end");
  EXPECT_EQ(word("vb_it_sum"), 3u);
  EXPECT_GE(word("vb_it_return"), tail) << "taken inside the IT block";
  EXPECT_LE(word("vb_it_return"), tail + 8) << "taken late";
  EXPECT_EQ(word("vb_it_xpsr") & 0x0600FC00, 0u) << "IT bits stacked";
}

TEST_F(CoreImage, RealignsAFourByteAlignedStackWithStkalignAndRestoresIt) {
  // the r1p1 core (CPUID 0x411FC231) comes out of reset with CCR.STKALIGN 0
  EXPECT_EQ(word("vb_ccr_at_reset"), 0u);
  struct Case {
    unsigned index;
    std::uint32_t before_mod8, stacked_bit9, frame_bytes, handler_mod8;
  };
  // STKALIGN 0 at a 4-aligned stack, then STKALIGN 1 at a 4- and an 8-aligned one
  for (const Case c : {Case{0, 4, 0, 32, 4}, Case{1, 4, 1, 36, 0}, Case{2, 0, 0, 32, 0}}) {
    SCOPED_TRACE(c.index);
    const std::uint32_t before = word("vb_sp_before", c.index);
    EXPECT_EQ(before % 8, c.before_mod8);
    EXPECT_EQ(word("vb_sp_handler", c.index), before - c.frame_bytes);
    EXPECT_EQ(word("vb_sp_handler", c.index) % 8, c.handler_mod8);
    EXPECT_EQ((word("vb_stacked_xpsr", c.index) >> 9) & 1, c.stacked_bit9);
    EXPECT_EQ(word("vb_sp_after", c.index), before);
  }
}

TEST(CoreDeterminism, SameImageSameCyclesAndInterrupts) {
  const vboard::Options o = testImage("vbtest_core");
  vboard::Board a(o), b(o);
  a.run(0.001);
  b.run(0.001);
  EXPECT_EQ(a.cpu_cycles(), b.cpu_cycles());
  EXPECT_EQ(a.stats().interrupts, b.stats().interrupts);
  EXPECT_EQ(a.stats().instructions, b.stats().instructions);
}

TEST(CoreRunLoop, RunInSlicesOrStoppedAndResumedEndsAsOneRun) {
  const vboard::Options o = testImage("vbtest_core");
  vboard::Board whole(o), sliced(o);
  const vboard::Tick end = vboard::kTickHz / 1000;
  EXPECT_EQ(whole.run_until(end), vboard::Board::RunEnd::Time);
  for (vboard::Tick t = end / 7; t < end; t += end / 7) EXPECT_EQ(sliced.run_until(t), vboard::Board::RunEnd::Time);
  // a stop request made between runs ends the next one at once, where it stands
  sliced.request_stop();
  const vboard::Tick at = sliced.now();
  EXPECT_EQ(sliced.run_until(end), vboard::Board::RunEnd::Stopped);
  EXPECT_EQ(sliced.now(), at);
  EXPECT_EQ(sliced.run_until(end), vboard::Board::RunEnd::Time);
  EXPECT_EQ(sliced.now(), whole.now());
  EXPECT_EQ(sliced.cpu_cycles(), whole.cpu_cycles());
  EXPECT_EQ(sliced.stats().instructions, whole.stats().instructions);
  EXPECT_EQ(sliced.stats().interrupts, whole.stats().interrupts);
}

// vbtest_timing.elf: sequences timed with DWT CYCCNT against the Cortex-M3 TRM's counts,
// and a read-modify-write that races the SysTick handler.
class TimingImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const vboard::Options o = testImage("vbtest_timing");
    elf_ = new elf32::File(o.image);
    board_ = new vboard::Board(o);
    status_ = board_->run(0.1);
  }
  static void TearDownTestSuite() {
    delete board_;
    delete elf_;
  }
  static std::uint32_t word(const char* symbol, unsigned index = 0) {
    return board_->ram_word((elf_->symbol(symbol)->value & ~1u) + 4 * index);
  }
  static inline elf32::File* elf_ = nullptr;
  static inline vboard::Board* board_ = nullptr;
  static inline int status_ = -1;
};

TEST_F(TimingImage, SequencesTakeTheManualsCyclesAt8MHz) {
  ASSERT_EQ(status_, 0) << board_->failure();
  ASSERT_EQ(word("vb_done"), 1u);
  struct Case {
    unsigned index;
    const char* what;
    std::uint32_t cycles;
  };
  // cycles beyond the calibration (a NOP between the two reads of CYCCNT)
  const Case cases[] = {
      {1, "4 x ADDS", 4},
      {2, "LDR", 2},
      {3, "LDR, LDR: the second pipelines", 3},
      {4, "LDR, LDR from the loaded address: no pipelining", 4},
      {5, "STR", 2},
      {6, "MULS", 1},
      {7, "PUSH {4 registers}, POP {4 registers}: 1 + N each", 10},
      {8, "LDM {3 registers}: 1 + N", 4},
      {10, "B taken to a 16-bit instruction: 1 + P, P = 2 without wait states", 3},
      {13, "B taken to a word-aligned 32-bit instruction, then it: 1 + 2, 1", 4},
      {14, "B taken to a 32-bit instruction that straddles two words: 1 + 3, 1", 5},
      // UDIV stops early: 1 + a cycle for every 3 bits of the quotient, at least 2
      {9, "UDIV 100 / 100: a 1-bit quotient", 2},
      {15, "UDIV 0x20000030 / 100: a 24-bit quotient", 9},
      {16, "UDIV 100 / 0x20000030: a quotient of 0", 2},
  };
  const std::uint32_t nop = word("vb_hsi", 0);
  for (const Case& c : cases) EXPECT_EQ(word("vb_hsi", c.index) - nop, c.cycles) << c.what;
  // LDR 2, ADDS 1, STR 2, SUBS 1, BNE taken 1 + P: 9 a round (one cycle each made it 5)
  EXPECT_EQ(word("vb_hsi", 12) - word("vb_hsi", 11), 100u * 9);
}

TEST_F(TimingImage, FlashWaitStatesAndThePrefetchBufferAt72MHz) {
  ASSERT_EQ(word("vb_done"), 1u);
  const std::uint32_t nop = word("vb_pll", 0);
  // a taken branch refetches: P = 2 + 2 wait states
  EXPECT_EQ(word("vb_pll", 1) - nop, 1u + 4);
  // the loop's branch back to the line before pays the refill every round: 6 + 1 + 4
  EXPECT_EQ(word("vb_pll", 3) - word("vb_pll", 2), 100u * 11);
  // a loop inside one line branches into the prefetch buffer: 3 + 1 + 2
  EXPECT_EQ(word("vb_pll", 8) - word("vb_pll", 7), 100u * 6);
  // a literal load from flash waits the 2 wait states; a load from SRAM does not
  EXPECT_EQ(word("vb_pll", 10) - word("vb_pll", 9), 2u);
  // `subs; bne` from SRAM: no wait states, P = 2: 1 + 1 + 2 a pass
  EXPECT_EQ(word("vb_ram", 1) - word("vb_ram", 0), 100u * 4);
  // 16-bit code: a 64-bit line holds 4 cycles of work, the prefetch hides the 3-cycle read
  EXPECT_EQ(word("vb_pll", 5) - word("vb_pll", 4), 4u);
  // 32-bit code: 2 instructions a line, so the core waits for every line after the first
  EXPECT_EQ(word("vb_pll", 6) - nop, 8u + 3);
}

TEST_F(TimingImage, AnInterruptBetweenLoadAndStoreLosesUpdates) {
  ASSERT_EQ(word("vb_done"), 1u);
  const std::uint32_t ticks = word("vb_ticks"), rounds = word("vb_rounds");
  EXPECT_GT(ticks, 200u);
  const std::uint32_t lost = rounds + ticks - word("vb_shared");
  // the handler runs after the instruction whose cycles reach the SysTick event: after
  // the LDR or the ADDS (3 of a round's 8 cycles), the handler's increment is lost
  EXPECT_GT(lost, ticks / 5) << "interrupts taken only between blocks never split the loop";
  EXPECT_LT(lost, ticks);
}

// The divide's early termination at the rule's edges (the image above measures UDIV on
// the core): 3 quotient bits a cycle after one to set up, 2 at least, 12 at most.
TEST(CoreTiming, DivideCyclesFollowTheQuotientsBits) {
  struct Case {
    std::uint32_t dividend, divisor;
    bool is_signed;
    std::uint32_t cycles;
  };
  const Case cases[] = {
      {0, 7, false, 2},                    // quotient 0
      {5, 0, false, 2},                    // a divisor of 0 gives 0 at once
      {7, 1, false, 2},                    // 3 bits
      {8, 1, false, 3},                    // 4 bits
      {0xFFFFFFFF, 1, false, 12},          // 32 bits: the most
      {0x7FFFFFFF, 1, false, 12},          // 31 bits
      {0xFFFFFF9C, 7, true, 3},            // SDIV -100 / 7: magnitudes, 5 bits
      {0x80000000, 0xFFFFFFFF, true, 12},  // SDIV INT_MIN / -1: 32 bits
      {0xFFFFFF9C, 0xFFFFFFFF, false, 2},  // UDIV: the same words unsigned, quotient 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(vboard::divide_cycles(c.dividend, c.divisor, c.is_signed), c.cycles)
        << std::hex << c.dividend << (c.is_signed ? " sdiv " : " udiv ") << c.divisor;
}

TEST(CoreReset, SysResetReqRestartsFromTheVectorsAndKeepsRam) {
  const vboard::Options o = testImage("vbtest_reset");
  elf32::File elf(o.image);
  vboard::Board board(o);
  EXPECT_EQ(board.run(0.001), 0);
  EXPECT_EQ(board.ram_word(elf.symbol("vb_boots")->value), 3u);
  EXPECT_EQ(board.ram_word(elf.symbol("vb_done")->value), 1u);
  EXPECT_TRUE(board.bus_read(0x40021024, 4) & (1u << 28)) << "RCC_CSR.SFTRSTF";
}

TEST(CoreFault, UndefinedInstructionEndsTheRunWithAReport) {
  const vboard::Options o = testImage("vbtest_fault");
  elf32::File elf(o.image);
  vboard::Board board(o);
  EXPECT_EQ(board.run(0.001), 1);
  ASSERT_TRUE(board.failed());
  EXPECT_NE(board.failure().find("undefined instruction"), std::string::npos) << board.failure();
  EXPECT_NE(board.failure().find("in main"), std::string::npos) << board.failure();
  EXPECT_EQ(board.ram_word(elf.symbol("vb_after_fault")->value), 0u);
}

// vbtest_usage_fault.elf: each fault the core raises reaches the firmware's handler with
// its status bits and the faulting instruction's address stacked; the run reports it.
TEST(CoreFault, UsageFaultsReachTheirHandlerWithTheirStatusAndTheFaultingPc) {
  const vboard::Options o = testImage("vbtest_usage_fault");
  elf32::File elf(o.image);
  vboard::Board board(o);
  EXPECT_EQ(board.run(0.001), 1) << "a run in which the core took a fault";
  ASSERT_FALSE(board.failed()) << board.failure();
  const auto word = [&](const char* name, unsigned index = 0) {
    return board.ram_word(elf.symbol(name)->value + 4 * index);
  };
  ASSERT_EQ(word("vb_done"), 1u);
  constexpr std::uint32_t kUnaligned = 1u << 24, kDivByZero = 1u << 25, kForced = 1u << 30;
  struct Case {
    const char* at;  // the faulting instruction's label
    unsigned exception;
    std::uint32_t cfsr, hfsr;
  };
  const Case cases[] = {
      {"vb_at_ldrd", 6, kUnaligned, 0},
      {"vb_at_strd", 6, kUnaligned, 0},
      {"vb_at_ldm", 6, kUnaligned, 0},
      {"vb_at_stm", 6, kUnaligned, 0},
      {"vb_at_ldm_derived", 6, kUnaligned, 0},      // base set in the same block
      {"vb_at_ldm_loaded", 6, kUnaligned, 0},       // base loaded in the same block
      {"vb_at_ldr", 6, kUnaligned, 0},              // CCR.UNALIGN_TRP
      {"vb_at_udiv", 6, kDivByZero, 0},             // CCR.DIV_0_TRP
      {"vb_at_escalated", 3, kUnaligned, kForced},  // SHCSR.USGFAULTENA clear
  };
  ASSERT_EQ(word("vb_case"), std::size(cases)) << "every fault once, nothing else";
  for (unsigned i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.at);
    EXPECT_EQ(word("vb_exception", i), c.exception);
    EXPECT_EQ(word("vb_cfsr", i), c.cfsr);
    EXPECT_EQ(word("vb_hfsr", i), c.hfsr);
    EXPECT_EQ(word("vb_pc", i), elf.symbol(c.at)->value & ~1u);
  }
  EXPECT_EQ(word("vb_quotient"), 0u) << "a divide by zero without the trap gives 0";
  ASSERT_EQ(board.faults().size(), std::size(cases));
  EXPECT_NE(board.faults()[0].find("UsageFault (UNALIGNED"), std::string::npos) << board.faults()[0];
  EXPECT_NE(board.faults()[0].find("CFSR 0x01000000"), std::string::npos) << board.faults()[0];
  EXPECT_NE(board.faults()[0].find("multi_word_cases"), std::string::npos) << board.faults()[0];
  EXPECT_NE(board.faults()[8].find("HFSR 0x40000000"), std::string::npos) << board.faults()[8];
}

// A debugger's load replaces the code: the old instructions' checks go with it.
TEST(CoreFault, CodeProgrammedOverAFaultingInstructionIsCheckedAnew) {
  const vboard::Options o = testImage("vbtest_usage_fault");
  elf32::File elf(o.image);
  vboard::Board board(o);
  board.run(0.001);
  ASSERT_EQ(board.faults().size(), 9u);
  const std::uint32_t ldrd = elf.symbol("vb_at_ldrd")->value & ~1u;
  const std::uint8_t nops[] = {0x00, 0xBF, 0x00, 0xBF};
  board.program_flash(ldrd, nops);
  board.system_reset();
  board.run(0.001);
  EXPECT_EQ(board.ram_word(elf.symbol("vb_case")->value), 8u) << "the LDRD is gone, the other faults stay";
  EXPECT_EQ(board.ram_word(elf.symbol("vb_pc")->value), elf.symbol("vb_at_strd")->value & ~1u);
}

}  // namespace

// The bench images (vbbench_compute.elf, vbbench_ldm_sites.elf): how the core runs them
// must not change what they compute or the cycles they take, on the fast path or with
// --exact; only a change to the timing itself moves these figures.
struct Outcome {
  std::uint64_t cycles, instructions;
  std::uint32_t rounds, sum;
};

Outcome run_compute(bool exact) {
  vboard::Options o = testImage("vbbench_compute");
  o.exact = exact;
  const elf32::File elf(o.image);
  vboard::Board board(o);
  EXPECT_EQ(board.run(0.05), 0) << board.failure();
  auto word = [&](const char* s) { return board.ram_word(elf.symbol(s)->value); };
  return {board.cpu_cycles(), board.stats().instructions, word("vb_rounds"), word("vb_sum")};
}

TEST(BenchImages, ComputeTakesTheSameCyclesOnEitherPath) {
  const Outcome fast = run_compute(false), exact = run_compute(true);
  EXPECT_EQ(fast.cycles, exact.cycles);
  EXPECT_EQ(fast.instructions, exact.instructions);
  EXPECT_EQ(fast.rounds, exact.rounds);
  EXPECT_EQ(fast.sum, exact.sum);
  // what the core's timing gives for this work
  EXPECT_EQ(fast.cycles, 3451787u);
  EXPECT_EQ(fast.instructions, 1668350u);
  EXPECT_EQ(fast.rounds, 50u);
  EXPECT_EQ(fast.sum, 247802892u);
}

TEST(BenchImages, ALoopCostsTheSameCyclesAfterOtherLdmSitesRan) {
  const vboard::Options o = testImage("vbbench_ldm_sites");
  const elf32::File elf(o.image);
  vboard::Board board(o);
  ASSERT_EQ(board.run(5), 0) << board.failure();
  auto word = [&](const char* s, unsigned i = 0) { return board.ram_word(elf.symbol(s)->value + 4 * i); };
  ASSERT_EQ(word("vb_phase"), 4u);
  EXPECT_EQ(word("vb_cycles", 0), word("vb_cycles", 1));
  // LDM.W 5, ADDS 1, STM.W 5, SUBS 1, BNE 1 + P, P = 3: the LDM.W it goes back to straddles two words
  EXPECT_EQ(word("vb_cycles", 0), 16000012u);
}
