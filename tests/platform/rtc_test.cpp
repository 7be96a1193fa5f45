// RTC register protocol: configuration mode around counter and prescaler writes, the
// bounded waits on RTOFF and RSF, the torn-read guard of the counter, and the flags.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/registers.hpp"
#include "stm32f10x.h"
#include "support/fake_bus.hpp"

namespace {

namespace rtc = stm32::rtc;
using std::uint16_t;
using std::uint32_t;

// The RTC as the APB side sees it: CRL flags clear on writing 0, RTOFF is read-only and
// comes up after a number of CRL reads, RSF is set again some reads after it is cleared,
// counter and prescaler writes only land in configuration mode.
class RtcModel : public fake::Device {
 public:
  // One write as the RTC saw it. inConfig is the CNF state before this write landed, so the CRL
  // write that sets CNF itself records false. Defaulted equality lets whole write lists be
  // compared.
  struct Write {
    std::uintptr_t address;
    uint16_t value;
    bool inConfig;
    bool operator==(const Write&) const = default;
  };

  // RTOFF reads as set once crlReads exceeds this count. With 0 it shows from the first read; with
  // 3 it first shows on the fourth.
  std::optional<unsigned> rtoffAfterReads = 0;     // nullopt: the last write never completes
  // RSF is set again on the first CRL read at least this many reads after it was cleared. With 0
  // that is the very next read.
  std::optional<unsigned> rsfAfterReads = 0;       // reads after RSF was cleared; nullopt: never
  // On the read that makes counterReads equal to this, the counter advances after that read's half
  // was already taken. Only later reads see the new value.
  std::optional<unsigned> carryAfterCounterReads;  // the counter ticks after that many CNTx reads

  uint16_t crh = 0;
  // Only the low four bits are kept here. CNF is held apart in cnf and RTOFF is computed on each
  // read.
  uint16_t flags = 0;  // SECF, ALRF, OWF, RSF
  bool cnf = false;
  uint32_t counter = 0;
  uint32_t prescaler = 0;
  unsigned crlReads = 0;
  // This is set only when CNF goes from 0 to 1, so it tells how many CRL reads had happened before
  // configuration mode was entered.
  unsigned crlReadsWhenCnfSet = 0;
  std::vector<Write> writes;

  // Other addresses, the prescaler included, read as 0.
  uint32_t read(std::uintptr_t address, unsigned) override {
    switch (address) {
      case rtc::CRH::address: return crh;
      case rtc::CRL::address: return read_crl();
      case rtc::CNTH::address: return read_counter(counter >> 16);
      case rtc::CNTL::address: return read_counter(counter & 0xFFFF);
      default: return 0;
    }
  }

  void write(std::uintptr_t address, uint32_t value, unsigned) override {
    // The RTC registers are 16 bits wide, so higher bits of a bus write are dropped before
    // recording.
    const auto v = static_cast<uint16_t>(value);
    // The write is recorded before it is applied, so inConfig reflects the mode the write arrived
    // in.
    writes.push_back({address, v, cnf});
    switch (address) {
      case rtc::CRH::address: crh = v & 0x7; break;
      case rtc::CRL::address:
        // crlReadsWhenCnfSet is recorded only on the transition, so rewriting CNF while already in
        // configuration mode keeps the first count.
        if ((v & rtc::crl::CNF) && !cnf) crlReadsWhenCnfSet = crlReads;
        cnf = (v & rtc::crl::CNF) != 0;
        // RSF counts as cleared only when a write holds its bit at 0 while it is set. That starts
        // the rsfAfterReads count.
        if (!(v & rtc::crl::RSF) && (flags & rtc::crl::RSF)) rsfClearedAt = crlReads;
        // A 0 clears a flag and a 1 leaves it as it is. For example, with SECF and ALRF set, a
        // write carrying ALRF but not SECF leaves only ALRF.
        flags &= v | ~0xFu;  // write 0 to clear, 1 leaves the flag
        break;
      case rtc::CNTH::address:
        // Outside configuration mode counter and prescaler writes are dropped. A call that skips
        // entering the mode therefore leaves the model's value unchanged.
        if (cnf) counter = (counter & 0xFFFF) | (uint32_t{v} << 16);
        break;
      case rtc::CNTL::address:
        if (cnf) counter = (counter & 0xFFFF0000) | v;
        break;
      case rtc::PRLH::address:
        // The prescaler is 20 bits: PRLH keeps four bits and the low sixteen come from PRLL.
        if (cnf) prescaler = (prescaler & 0xFFFF) | (uint32_t{v & 0xFu} << 16);
        break;
      case rtc::PRLL::address:
        if (cnf) prescaler = (prescaler & 0xF0000) | v;
        break;
      default: break;
    }
  }

  // This gives CRL's flags and CNF without counting a read and without RTOFF, for assertions that
  // must not disturb the polling counts.
  uint16_t crl_now() const { return static_cast<uint16_t>(flags | (cnf ? rtc::crl::CNF : 0)); }

 private:
  std::optional<unsigned> rsfClearedAt;
  unsigned counterReads = 0;

  uint32_t read_crl() {
    ++crlReads;
    // The reappearance of RSF is checked before RTOFF, on the same read that is counted.
    if (rsfClearedAt && rsfAfterReads && crlReads - *rsfClearedAt >= *rsfAfterReads) {
      flags |= rtc::crl::RSF;
      rsfClearedAt.reset();
    }
    // With nullopt RTOFF never shows, which models a write that never completes.
    const bool rtoff = rtoffAfterReads && crlReads > *rtoffAfterReads;
    return crl_now() | (rtoff ? rtc::crl::RTOFF : 0);
  }

  uint32_t read_counter(uint32_t half) {
    ++counterReads;
    // The half was passed in before this increment. A carry on this read only shows in later
    // reads, as on a bus where the halves are read one after another.
    if (carryAfterCounterReads && counterReads == *carryAfterCounterReads) ++counter;
    return half;
  }
};

class RtcTest : public ::testing::Test {
 protected:
  // The model answers every access in the RTC's 1 KiB window.
  RtcTest() { bus.attach(rtc::base, rtc::base + 0x3FF, model); }
  fake::Bus bus;
  RtcModel model;
};

struct ConfigWriteCase {
  const char* name;
  void (*call)(uint32_t);
  uint32_t value;
  // The two registers each call must write, and the 16-bit values expected in them, high half
  // first.
  std::uintptr_t high, low;
  uint16_t highValue, lowValue;
};

void PrintTo(const ConfigWriteCase& c, std::ostream* os) { *os << c.name; }

class RtcConfigWrite : public RtcTest, public ::testing::WithParamInterface<ConfigWriteCase> {};

TEST_P(RtcConfigWrite, WaitsForRtoffThenWritesHighAndLowInsideConfigurationMode) {
  const auto& c = GetParam();
  // RTOFF first shows on the fourth CRL read. Setting CNF after only three reads would start
  // configuration mode while the earlier write was still in flight.
  model.rtoffAfterReads = 3;  // a previous write still in flight
  c.call(c.value);

  EXPECT_GT(model.crlReadsWhenCnfSet, 3u) << "CNF set before RTOFF was seen";
  std::vector<RtcModel::Write> dataWrites;
  // The CRL writes (enter, exit) are filtered out. What remains must be exactly the high write
  // then the low write, both made inside configuration mode.
  for (const auto& w : model.writes)
    if (w.address != rtc::CRL::address) dataWrites.push_back(w);
  const std::vector<RtcModel::Write> expected = {{c.high, c.highValue, true}, {c.low, c.lowValue, true}};
  EXPECT_EQ(dataWrites, expected);
  EXPECT_FALSE(model.cnf) << "configuration mode left open";
  ASSERT_FALSE(model.writes.empty());
  // The last write must be to CRL, leaving configuration mode, which is what starts the RTC's
  // update of the written registers.
  EXPECT_EQ(model.writes.back().address, rtc::CRL::address);
}

// For PrescalerTwentyBits, 0xFABCDE must put 0xA in PRLH. The Write records the full 16-bit value
// written, so the call itself must drop the bits above bit 19; the model's masking would not hide
// 0xFA.
INSTANTIATE_TEST_SUITE_P(Registers, RtcConfigWrite,
                         ::testing::Values(ConfigWriteCase{"PrescalerOneSecond", RTC_SetPrescaler, 32767,
                                                           rtc::PRLH::address, rtc::PRLL::address, 0, 0x7FFF},
                                           ConfigWriteCase{"PrescalerTwentyBits", RTC_SetPrescaler, 0xFABCDE,
                                                           rtc::PRLH::address, rtc::PRLL::address, 0xA, 0xBCDE},
                                           ConfigWriteCase{"CounterZero", RTC_SetCounter, 0, rtc::CNTH::address,
                                                           rtc::CNTL::address, 0, 0},
                                           ConfigWriteCase{"CounterBothHalves", RTC_SetCounter, 0x12345678,
                                                           rtc::CNTH::address, rtc::CNTL::address, 0x1234, 0x5678}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RtcTest, SetCounterLandsInTheModelCounter) {
  RTC_SetCounter(0xCAFE0001);
  EXPECT_EQ(model.counter, 0xCAFE0001u);
  RTC_SetPrescaler(32767);
  EXPECT_EQ(model.prescaler, 32767u);
}

// A dead LSE crystal: RTOFF and RSF never come. Every wait must give up after its budget.
TEST_F(RtcTest, EveryWaitEndsWhenItsFlagNeverComes) {
  // With both reset, RTOFF never shows and RSF never returns once cleared.
  model.rtoffAfterReads.reset();
  model.rsfAfterReads.reset();
  // RSF starts set, so WaitForSynchro has a flag to clear and then waits on one that never comes
  // back.
  model.flags = rtc::crl::RSF;

  const struct {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*call)();
  } waits[] = {
      {"WaitForLastTask", RTC_WaitForLastTask},          {"WaitForSynchro", RTC_WaitForSynchro},
      {"EnterConfigMode", RTC_EnterConfigMode},          {"SetCounter", [] { RTC_SetCounter(5); }},
      {"SetPrescaler", [] { RTC_SetPrescaler(32767); }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    const unsigned before = model.crlReads;
    w.call();  // returning at all is the point
    const unsigned polls = model.crlReads - before;
    // The lower bound makes the wait outlast a slow low-speed domain, and the upper bound makes it
    // end in bounded time.
    EXPECT_GE(polls, 0x1000u) << "gave up too soon to ride out a slow 32 kHz domain";
    EXPECT_LE(polls, 0x100000u);
    // EnterConfigMode and any setter that gives up can leave CNF set. Clearing it starts the next
    // call outside configuration mode.
    model.cnf = false;
  }
}

TEST_F(RtcTest, WaitForSynchroClearsRsfAndWaitsForTheNextSynchronisation) {
  // SECF is set alongside the stale RSF to check that the clearing write keeps it.
  model.flags = rtc::crl::RSF | rtc::crl::SECF;  // stale RSF from before a reset
  model.rsfAfterReads = 5;
  RTC_WaitForSynchro();
  // RSF returns only five reads after it is cleared. Returning earlier means the call accepted the
  // flag left from before instead of clearing it first.
  EXPECT_GE(model.crlReads, 5u) << "returned on the stale RSF";
  EXPECT_TRUE(model.flags & rtc::crl::RSF);
  // The write that clears RSF must carry 1 for SECF, or SECF would be cleared too.
  EXPECT_TRUE(model.flags & rtc::crl::SECF) << "only RSF may be cleared";
}

TEST_F(RtcTest, WaitForLastTaskReturnsOnceRtoffIsSet) {
  model.rtoffAfterReads = 7;
  RTC_WaitForLastTask();
  // RTOFF first shows on read 8 (crlReads > 7). Exactly 8 reads means polling stops on the first
  // read that sees it.
  EXPECT_EQ(model.crlReads, 8u);
}

// The counter is two 16-bit registers; a carry between the reads must not yield a torn value.
TEST_F(RtcTest, GetCounterNeverReturnsATornValueAcrossACarry) {
  // 0x0001FFFF to 0x00020000 changes both halves. With carryAfter 1, a plain read of high then low
  // gets 0x0001 then 0x0000, giving 0x00010000, which is neither value. Case 0 never carries.
  for (unsigned carryAfter : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(carryAfter);
    // Each case gets a new model, so its counterReads starts at zero and the carry lands on the
    // intended read.
    RtcModel fresh;
    fresh.counter = 0x0001FFFF;
    if (carryAfter) fresh.carryAfterCounterReads = carryAfter;
    fake::Bus local;
    local.attach(rtc::base, rtc::base + 0x3FF, fresh);
    const uint32_t value = RTC_GetCounter();
    // Either side of the tick is acceptable. Only a mix of the two halves is not.
    EXPECT_TRUE(value == 0x0001FFFF || value == 0x00020000) << std::hex << value;
    if (carryAfter == 0) {
      EXPECT_EQ(value, 0x0001FFFFu);
    }
  }
}

TEST_F(RtcTest, GetCounterJoinsTheHalves) {
  // The halves 0xDEAD and 0xBEEF must be joined high above low.
  model.counter = 0xDEADBEEF;
  EXPECT_EQ(RTC_GetCounter(), 0xDEADBEEFu);
}

// before and after hold flags plus CNF in the CRL layout that crl_now returns.
struct ClearCase {
  uint16_t before;
  uint16_t it;
  uint16_t after;
};

TEST_F(RtcTest, ClearITPendingBitClearsOnlyTheGivenFlagsAndKeepsConfigurationMode) {
  using namespace rtc::crl;
  const ClearCase cases[] = {
      {SECF | ALRF | OWF | RSF, RTC_IT_SEC, ALRF | OWF | RSF},
      {SECF | ALRF | OWF | RSF | CNF, RTC_IT_SEC, ALRF | OWF | RSF | CNF},
      {SECF | ALRF | OWF | CNF, RTC_IT_ALR | RTC_IT_OW, SECF | CNF},
      {ALRF | RSF, RTC_IT_SEC, ALRF | RSF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.before << " clear " << c.it);
    // The low four bits go to the flags. CNF is set apart so the case can test that clearing a
    // flag does not end configuration mode.
    model.flags = c.before & 0xF;
    model.cnf = (c.before & CNF) != 0;
    RTC_ClearITPendingBit(c.it);
    EXPECT_EQ(model.crl_now(), c.after);
  }
}

// The interrupt counts as pending only when both its enable bit in CRH and its flag in CRL are
// set. An enabled ALR with ALRF set must not report SEC.
TEST_F(RtcTest, ITStatusNeedsTheInterruptEnabledAndFlagged) {
  const struct {
    uint16_t crh, flags;
    ITStatus expected;
  } cases[] = {
      {rtc::crh::SECIE, rtc::crl::SECF, SET},
      {0, rtc::crl::SECF, RESET},
      {rtc::crh::SECIE, 0, RESET},
      {rtc::crh::SECIE | rtc::crh::ALRIE, rtc::crl::ALRF, RESET},
  };
  for (const auto& c : cases) {
    model.crh = c.crh;
    model.flags = c.flags;
    EXPECT_EQ(RTC_GetITStatus(RTC_IT_SEC), c.expected) << c.crh << "/" << c.flags;
  }
}

// Each call is a read-modify-write of CRH: setting SECIE keeps OWIE, and clearing OWIE keeps
// SECIE.
TEST_F(RtcTest, ITConfigSetsAndClearsOnlyTheNamedEnables) {
  model.crh = rtc::crh::OWIE;
  RTC_ITConfig(RTC_IT_SEC, ENABLE);
  EXPECT_EQ(model.crh, rtc::crh::OWIE | rtc::crh::SECIE);
  RTC_ITConfig(RTC_IT_OW, DISABLE);
  EXPECT_EQ(model.crh, rtc::crh::SECIE);
}

}  // namespace
