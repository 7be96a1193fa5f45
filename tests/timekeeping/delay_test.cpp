// The two delay services: the SysTick microsecond countdown and the DWT cycle-counter
// delay, over the fake bus for the core registers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>

#include "bsp_SysTick.h"
#include "core_delay.h"
#include "platform/registers.hpp"
#include "stm32f10x_it.h"
#include "support/fake_platform.hpp"

namespace {

namespace st = stm32::systick;

// Sets SystemCoreClock for one scope and puts the saved value back on destruction, so a clock set
// by one case never reaches the next.
class ClockRestore {
 public:
  explicit ClockRestore(std::uint32_t hz) : saved_(SystemCoreClock) { SystemCoreClock = hz; }
  ~ClockRestore() { SystemCoreClock = saved_; }

 private:
  std::uint32_t saved_;
};

// TimingDelay is a global shared by every test, so the destructor zeroes it.
class SysTickDelay : public ::testing::Test {
 protected:
  ~SysTickDelay() override { TimingDelay = 0; }
  fake::Bus bus;
  fake::Platform platform;
};

// At 72 MHz, SysTick_Init asks SysTick_Config for 72 ticks, one microsecond, and LOAD ends at 71,
// one below.
struct InitCase {
  std::uint32_t coreHz;
  std::uint32_t ticks;  // argument of SysTick_Config
  std::uint32_t load;
};
std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.coreHz << " Hz"; }

class SysTickInit : public SysTickDelay, public ::testing::WithParamInterface<InitCase> {};

// After SysTick_Init the counter is left stopped with VAL at 0. Only ENABLE is cleared from CTRL;
// the clock source and the tick interrupt stay set.
TEST_P(SysTickInit, ConfiguresOneMicrosecondAndLeavesTheCounterStopped) {
  ClockRestore clock(GetParam().coreHz);
  SysTick_Init();
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"SysTick_Config(" + std::to_string(GetParam().ticks) + ")"}));
  EXPECT_EQ(st::LOAD::read(), GetParam().load);
  EXPECT_EQ(st::VAL::read(), 0u);
  EXPECT_EQ(stm32::scb::shpr(st::EXCEPTION).read(), 0xF0) << "lowest priority";
  EXPECT_EQ(st::CTRL::read(), st::ctrl::CLKSOURCE | st::ctrl::TICKINT) << "enable cleared, the rest kept";
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickInit,
                         ::testing::Values(InitCase{72000000, 72, 71}, InitCase{8000000, 8, 7},
                                           InitCase{36000000, 36, 35}));

// before is the count the handler sees, and after is what it must leave.
struct CountdownCase {
  std::uint32_t before, after;
};
std::ostream& operator<<(std::ostream& os, const CountdownCase& c) { return os << c.before; }

class Countdown : public SysTickDelay, public ::testing::WithParamInterface<CountdownCase> {};

// 0 stays 0 rather than wrapping to 0xFFFFFFFF, and the largest value still drops by exactly one.
TEST_P(Countdown, DecrementsButNeverBelowZero) {
  TimingDelay = GetParam().before;
  SysTick_Handler();  // the handler does nothing else
  EXPECT_EQ(TimingDelay, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Values, Countdown,
                         ::testing::Values(CountdownCase{0, 0}, CountdownCase{1, 0}, CountdownCase{2, 1},
                                           CountdownCase{1000000, 999999}, CountdownCase{0xFFFFFFFF, 0xFFFFFFFE}));

// Delay_us(0) sets ENABLE in CTRL and returns with the count still 0.
TEST_F(SysTickDelay, ZeroReturnsAtOnceAndStartsTheCounter) {
  SysTick_Init();
  Delay_us(0);
  EXPECT_EQ(st::CTRL::read(), st::ctrl::CLKSOURCE | st::ctrl::TICKINT | st::ctrl::ENABLE);
  EXPECT_EQ(TimingDelay, 0u);
}

// 1000 handler runs after a finished delay leave the count at 0, so a stray tick cannot wrap it
// into a huge wait.
TEST_F(SysTickDelay, TicksBetweenDelaysLeaveTheCountAtZero) {
  SysTick_Init();
  Delay_us(0);
  for (int i = 0; i < 1000; ++i) SysTick_Handler();
  EXPECT_EQ(TimingDelay, 0u);
}

// A second thread plays the SysTick interrupt: it waits for the delay to store its count,
// then ticks until the count is spent. The delay must not return before the last tick.
std::uint32_t ticksWaited(void (*delay)()) {
  // returned tells the interrupt thread that the delay is back. It also ends the first spin when a
  // delay stores no count.
  std::atomic<bool> returned{false};
  std::atomic<std::uint32_t> started{0};
  std::atomic<bool> early{false};
  std::thread interrupt([&] {
    while (TimingDelay == 0 && !returned) std::this_thread::yield();
    // The count the delay stored, returned as the number of ticks it asked for.
    started = TimingDelay;
    while (TimingDelay != 0) {
      // A tick still needed after the delay has returned marks the delay as early.
      if (returned) early = true;
      SysTick_Handler();
    }
  });
  delay();
  returned = true;
  // Joining first lets the thread finish its ticks before early and TimingDelay are checked.
  interrupt.join();
  EXPECT_FALSE(early) << "returned before the count reached 0";
  EXPECT_EQ(TimingDelay, 0u);
  return started;
}

// Delay_us(n) stores n microsecond ticks and Delay_ms(n) stores n times 1000, so Delay_ms(1000)
// waits 1000000 ticks.
TEST_F(SysTickDelay, WaitsForExactlyTheCountOfTicks) {
  SysTick_Init();
  EXPECT_EQ(ticksWaited([] { Delay_us(1); }), 1u);
  EXPECT_EQ(ticksWaited([] { Delay_us(72); }), 72u);
  EXPECT_EQ(ticksWaited([] { Delay_ms(1); }), 1000u);
  EXPECT_EQ(ticksWaited([] { Delay_ms(1 + 1); }), 2000u);
  EXPECT_EQ(ticksWaited([] { Delay_ms(1000); }), 1000000u) << "one second";
}

// ---------------------------------------------------------------- cycle counter

class CycleDelay : public ::testing::Test {
 protected:
  fake::Bus bus;
  // The cycle counter model sits on the bus. Its script, step, reads and zeroWrites fields set the
  // readings and count the accesses.
  fake::CycleCounter cycles{bus};
};

// DEMCR bit 0 and CTRL bit 30 are preset to show that init ORs its bits in: TRCENA is added to
// DEMCR, bit 0 of CTRL is set, and the counter is zeroed exactly once.
TEST_F(CycleDelay, InitPowersTraceZeroesAndStartsTheCounter) {
  bus.poke(stm32::coredebug::DEMCR::address, 0x1);  // other DEMCR bits stay
  cycles.ctrl = 0x40000000;
  CPU_TS_TmrInit();
  EXPECT_EQ(bus.peek(stm32::coredebug::DEMCR::address), 0x1u | CoreDebug_DEMCR_TRCENA_Msk);
  EXPECT_EQ(cycles.zeroWrites, 1);
  EXPECT_EQ(cycles.ctrl, 0x40000001u);
  cycles.script = {12345};
  EXPECT_EQ(CPU_TS_TmrRd(), 12345u);
}

struct CycleCase {
  const char* what;
  std::uint32_t us;
  std::deque<std::uint32_t> readings;  // the counter's answers after the zeroing
  long reads;                          // readings taken before the delay returns
};
std::ostream& operator<<(std::ostream& os, const CycleCase& c) { return os << c.what; }

class CycleDelayReadings : public CycleDelay, public ::testing::WithParamInterface<CycleCase> {};

// Elapsed cycles are summed over successive readings, starting from the first reading after the
// zeroing, so an unchanged reading adds nothing. At 72 cycles per microsecond, 1 us ends at the
// first sum of 72 or more.
TEST_P(CycleDelayReadings, EndsAtTheFirstReadingThatCompletesTheCount) {
  cycles.script = GetParam().readings;
  CPU_TS_Tmr_Delay_US(GetParam().us);
  EXPECT_EQ(cycles.reads, GetParam().reads) << GetParam().what;
  EXPECT_EQ(cycles.zeroWrites, 1) << "every delay restarts the counter";
}

// With 0 us the readings 5, 5, 5 sum to nothing, and the delay only ends at the fourth reading, 6,
// the first one that moved.
INSTANTIATE_TEST_SUITE_P(
    Readings, CycleDelayReadings,
    ::testing::Values(
        CycleCase{"0 us: ends once the counter has moved", 0, {5, 5, 5, 6, 7}, 4},
        CycleCase{"72 cycles exactly is enough", 1, {100, 172, 173}, 2},
        CycleCase{"71 cycles is not", 1, {100, 171, 172, 173}, 3},
        CycleCase{"unchanged readings add nothing", 1, {100, 100, 100, 171, 171, 172}, 6},
        // 0xC0 + 0x50 + 0x50 = 352 cycles, then 0x10 more: 368 >= 360
        CycleCase{"wrap past 0xFFFFFFFF counts both sides", 5, {0xFFFFFF00, 0xFFFFFFC0, 0x10, 0x60, 0x70, 0x80}, 5}));

// The forms in ms and s, at 72 and 8 MHz: cycles waited = the first multiple of the
// counter's step that reaches the target.
TEST_F(CycleDelay, MillisecondAndSecondFormsScaleTheCount) {
  // cycles is the target: microseconds times the clock in MHz, e.g. 18 us at 72 MHz is 1296.
  struct Case {
    std::uint32_t hz;
    void (*delay)();
    std::uint64_t cycles;
  };
  // 18 ms at 72 MHz is 1296000 cycles, 2 s is 144000000, and 2 ms at 8 MHz is 16000.
  const Case cases[] = {
      {72000000, [] { CPU_TS_Tmr_Delay_US(18); }, 1296},
      {72000000, [] { CPU_TS_Tmr_Delay_MS(18); }, 1296000},
      {72000000, [] { CPU_TS_Tmr_Delay_S(2); }, 144000000},
      {8000000, [] { CPU_TS_Tmr_Delay_MS(1 + 1); }, 16000},
  };
  // Each reading advances the counter by 1000 cycles and the first reading is the starting point,
  // so (reads - 1) * 1000 cycles were waited. That must reach the target and overshoot it by less
  // than one step.
  for (const auto& c : cases) {
    ClockRestore clock(c.hz);
    cycles.step = 1000;
    cycles.reads = 0;
    c.delay();
    const std::uint64_t waited = static_cast<std::uint64_t>(cycles.reads - 1) * cycles.step;
    EXPECT_GE(waited, c.cycles);
    EXPECT_LT(waited, c.cycles + cycles.step);
  }
}

}  // namespace
