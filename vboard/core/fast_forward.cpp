/*
 * Recognises a spin loop from the SysTick entries it is told of and skips whole repetitions of it.
 * anchor keeps a ring of recent anchors and, when a pattern repeats, snapshots A0 and moves from
 * Idle to Snap. pattern_ anchors later start_trace snapshots A1, derives the drifting registers
 * and RAM words and moves to Trace; pattern_ anchors after that, finish_trace checks the third
 * repetition and writes the jump. During Trace, block_runs runs each block in a ShadowCore and
 * sets expect_, and the next before_block or exception_returning compares it with Unicorn. Any
 * mismatch goes through drop, which returns to Idle, arms a backoff for the anchor PC and clears
 * the anchor history.
 */
#include "core/fast_forward.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cpu.hpp"

namespace vboard {

using namespace bus;

namespace {

// Finding the longest pattern needs 2 × 24 + 1 = 49 recorded anchors, which the 64-entry seen_
// ring holds.
constexpr unsigned kMaxPattern = 24;      // SysTick periods in one repeating period
constexpr std::size_t kMaxDrifting = 16;  // drifting RAM words in one period
// finish_trace subtracts this from the smallest Bound: a bound 40 periods away allows a jump of at
// most 32.
constexpr std::uint64_t kMargin = 8;      // periods kept clear of every bound
// Once an attempt has traced its period, any jump is cheaper than running the periods it
// skips: short waits (the DHT11's bits, tens of microseconds) are worth it too.
constexpr std::uint64_t kMinJump = 2;
// Wait lengths in anchors: 16 after a first drop, then 32, 64 and so on up to 4096, and back to 16
// whenever the drop found the wait ending.
constexpr std::uint64_t kFirstBackoff = 16, kMaxBackoff = 4096;  // anchors to wait after a drop

std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The offset of the first word in [from, end) where the two images of RAM differ; `end`
// when none does. Most of RAM stands still from one anchor to the next: whole stretches
// are compared at once, words only inside a stretch that differs.
std::uint32_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t from, std::uint32_t end) {
  // Stretches end on 256-byte boundaries: from 0x104 the first memcmp covers 0xFC bytes, up to
  // 0x200. A mismatch leaves off at the stretch's start for the word scan, so from and end must be
  // word-aligned for that scan to land on word starts.
  constexpr std::uint32_t kStretch = 256;
  std::uint32_t off = from;
  while (off < end) {
    const std::uint32_t n = std::min(kStretch - off % kStretch, end - off);
    if (std::memcmp(a + off, b + off, n) != 0) break;
    off += n;
  }
  for (; off < end; off += 4)
    if (le32(a + off) != le32(b + off)) return off;
  return end;
}

// The 64-bit product wraps to 32 bits, so a negative slope subtracts: value 100, slope -1 and 30
// periods give 70.
std::uint32_t moved(std::uint32_t value, std::int64_t slope, std::uint64_t periods) {
  return static_cast<std::uint32_t>(value + periods * static_cast<std::uint64_t>(slope));
}

}  // namespace

FastForward::FastForward(Cpu& cpu, Scheduler& scheduler, SystemBus& bus, const Nvic& nvic, const Profiler& profiler,
                         SysTick& systick, Dwt& dwt)
    : cpu_(cpu),
      sched_(scheduler),
      bus_(bus),
      nvic_(nvic),
      profiler_(profiler),
      ram_(bus.ram()),
      flash_(bus.flash()),
      systick_(&systick),
      dwt_(&dwt) {}

FastForward::~FastForward() = default;

ShadowCore::Regs FastForward::read_regs(std::uint32_t& xpsr) const {
  static constexpr int kIds[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                   UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                   UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
  ShadowCore::Regs r{};
  void* ptrs[17];
  for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
  ptrs[16] = &xpsr;
  uc_reg_read_batch(cpu_.engine(), const_cast<int*>(kIds), ptrs, 17);
  return r;
}

void FastForward::take(Snapshot& s, std::uint32_t pc) const {
  s.r = read_regs(s.xpsr);
  s.r[15] = pc;
  uc_reg_read(cpu_.engine(), UC_ARM_REG_PRIMASK, &s.primask);
  uc_reg_read(cpu_.engine(), UC_ARM_REG_BASEPRI, &s.basepri);
  uc_reg_read(cpu_.engine(), UC_ARM_REG_FAULTMASK, &s.faultmask);
  uc_reg_read(cpu_.engine(), UC_ARM_REG_CONTROL, &s.control);
  // Each snapshot holds a full copy of RAM; start_trace and finish_trace diff these copies, not
  // live memory.
  s.ram.assign(ram_, ram_ + kRamSize);
  s.now = sched_.now();
  s.cycles = cpu_.cycles();
  s.instructions = cpu_.stats().instructions;
  s.interrupts = cpu_.stats().interrupts;
  s.events = sched_.event_runs();
  s.zeros = systick_->wraps();
  s.systick = systick_->phase();
  s.nvic = nvic_;
  s.ipsr = cpu_.current_exception();
}

// Everything but the drifting locations and the clocks: the same at both anchors.
bool FastForward::same_frame(const Snapshot& a, const Snapshot& b, std::string& why) const {
  // Checked in this order; the first difference names the refusal. Equal event and zero counts
  // mean that every scheduler event run in the period was a SysTick count to zero. The external
  // bus must also be free by the earlier anchor's time.
  if (a.r[15] != b.r[15])
    why = "another anchor PC";
  else if (a.r[13] != b.r[13])
    why = "another stack pointer";
  else if (a.xpsr != b.xpsr)
    why = "another xPSR";
  else if (a.primask != b.primask || a.basepri != b.basepri || a.faultmask != b.faultmask || a.control != b.control)
    why = "other masks or CONTROL";
  else if (a.ipsr != b.ipsr)
    why = "another exception level";
  else if (!(a.nvic == b.nvic))
    why = "another NVIC state";
  else if (!a.systick || !b.systick || !(*a.systick == *b.systick))
    why = "another SysTick phase";
  else if (b.events - a.events != b.zeros - a.zeros)
    why = "a board event";
  else if (bus_.external_free() > a.now)
    why = "the external bus busy";
  else
    return true;
  return false;
}

void FastForward::drop(const std::string& why, bool ending) {
  // Only a live attempt arms a backoff. With no length yet, or with ending set, the wait is 16
  // anchors; otherwise it doubles, e.g. from 32 to 64, capped at 4096, and is counted from the
  // current anchor_count_.
  if (phase_ != Phase::Idle) {
    Backoff& b = backoffs_[attempt_pc_];
    b.length = ending || !b.length ? kFirstBackoff : std::min(2 * b.length, kMaxBackoff);
    b.until = anchor_count_ + b.length;
  }
  phase_ = Phase::Idle;
  shadow_.reset();
  seed_words_.clear();
  expect_ = false;
  anchored_ = false;
  stats_.last_refusal = why;
  // instruction and tick counts can repeat every period while the state repeats only
  // every few (a flag the handler toggles): the next attempt looks for a longer pattern
  if (pattern_) first_pattern_ = pattern_ < kMaxPattern ? pattern_ + 1 : 1;
  reset_history();
}

// ---------------------------------------------------------------- anchors

void FastForward::anchor(std::uint32_t pc) {
  ++anchor_count_;
  if (phase_ == Phase::Idle) {
    seen_[seen_count_ % seen_.size()] =
        Seen{pc, sched_.now(), cpu_.stats().instructions, systick_->next_zero() - sched_.now()};
    ++seen_count_;
    // The anchor is recorded before the backoff check, so the history keeps filling while this PC
    // waits out its backoff.
    if (const auto it = backoffs_.find(pc); it != backoffs_.end() && it->second.until > anchor_count_) return;
    const auto at = [&](std::uint64_t back) -> const Seen& { return seen_[(seen_count_ - 1 - back) % seen_.size()]; };
    for (unsigned i = 0; i < kMaxPattern; ++i) {
      // Lengths are tried from first_pattern_ upward and wrap around: with first_pattern_ 3 the
      // order is 3, 4, …, 24, 1, 2.
      const unsigned l = (first_pattern_ - 1 + i) % kMaxPattern + 1;
      if (seen_count_ < 2 * l + 1) continue;
      // k is the newest anchor, m one pattern back and e two back. Both spans must agree in PC, in
      // distance to SysTick's next zero, in elapsed time and in instructions run.
      const Seen &k = at(0), &m = at(l), &e = at(2 * l);
      if (k.pc != m.pc || m.pc != e.pc || k.systick_ahead != m.systick_ahead || m.systick_ahead != e.systick_ahead)
        continue;
      if (k.now - m.now != m.now - e.now || k.instructions - m.instructions != m.instructions - e.instructions)
        continue;
      pattern_ = l;
      anchors_ = 0;
      take(a0_, pc);
      attempt_pc_ = pc;
      phase_ = Phase::Snap;
      // Set so that the SysTick entry following this anchor passes exception_entered.
      anchored_ = true;
      ++stats_.attempts;
      return;
    }
    return;
  }
  anchored_ = true;
  // Only every pattern_-th anchor acts: in Snap it calls start_trace, in Trace it calls
  // finish_trace.
  if (++anchors_ < pattern_) return;
  anchors_ = 0;
  if (phase_ == Phase::Snap) {
    start_trace(pc);
  } else {
    finish_trace(pc);
  }
}

bool FastForward::start_trace(std::uint32_t pc) {
  take(a1_, pc);
  std::string why;
  if (!same_frame(a0_, a1_, why)) {
    drop(why);
    return false;
  }
  seed_regs_.fill(0);
  seed_words_.clear();
  for (unsigned i = 0; i < 15; ++i)
    if (i != 13 && a1_.r[i] != a0_.r[i]) seed_regs_[i] = static_cast<std::int32_t>(a1_.r[i] - a0_.r[i]);
  const std::uint8_t *ram0 = a0_.ram.data(), *ram1 = a1_.ram.data();
  // Each differing word restarts the search four bytes later; first_difference returns kRamSize
  // once no more words differ.
  for (std::uint32_t off = first_difference(ram0, ram1, 0, kRamSize); off < kRamSize;
       off = first_difference(ram0, ram1, off + 4, kRamSize)) {
    const std::uint32_t v0 = le32(ram0 + off), v1 = le32(ram1 + off);
    if (seed_words_.size() == kMaxDrifting) {
      drop("too many RAM words change");
      return false;
    }
    seed_words_[kRamBase + off] = static_cast<std::int32_t>(v1 - v0);
  }
  shadow_ = std::make_unique<ShadowCore>(kRamBase, kRamSize);
  for (unsigned i = 0; i < 15; ++i)
    if (seed_regs_[i]) shadow_->seed_register(i, seed_regs_[i]);
  for (const auto& [address, slope] : seed_words_) shadow_->seed_word(address, slope);
  // The cycle counter drifts by the period's cycles only while DWT is counting; otherwise its
  // slope is 0.
  const std::int64_t cycles = dwt_->counting() ? static_cast<std::int64_t>(a1_.cycles - a0_.cycles) : 0;
  shadow_->set_clock(
      kCycleCounter, [this](std::uint32_t pc) { return cycle_counter_at(pc); }, cycles);
  phase_ = Phase::Trace;
  expect_ = false;
  return true;
}

// Accepts the traced period only if A2 repeats A1 as A1 repeated A0, then chooses n and writes the
// jump; each refusal returns through drop.
void FastForward::finish_trace(std::uint32_t pc) {
  Snapshot a2;
  take(a2, pc);
  std::string why;
  if (!same_frame(a1_, a2, why)) return drop(why);
  if (a2.now - a1_.now != a1_.now - a0_.now || a2.cycles - a1_.cycles != a1_.cycles - a0_.cycles ||
      a2.instructions - a1_.instructions != a1_.instructions - a0_.instructions ||
      a2.interrupts - a1_.interrupts != a1_.interrupts - a0_.interrupts ||
      a2.zeros - a1_.zeros != a1_.zeros - a0_.zeros)
    return drop("the period took another time or count");
  // the drifting locations are the seeds, each moved by its slope; the rest stood still
  for (unsigned i = 0; i < 15; ++i) {
    if (shadow_->register_slope(i) != seed_regs_[i]) return drop("r" + std::to_string(i) + " drifts otherwise");
    if (a2.r[i] != moved(a1_.r[i], seed_regs_[i], 1)) return drop("r" + std::to_string(i) + " moved otherwise");
  }
  if (shadow_->word_slopes() != seed_words_) return drop("other RAM words drift");
  const std::uint8_t *ram1 = a1_.ram.data(), *ram2 = a2.ram.data();
  const auto moved_otherwise = [&](std::uint32_t off) {
    drop("the RAM word at " + hex(kRamBase + off) + " moved otherwise");
  };
  // seed_words_ is ordered by address, so the gaps between seeds are checked upward from offset 0.
  std::uint32_t from = 0;  // the words before it are checked
  for (const auto& [address, slope] : seed_words_) {
    const std::uint32_t at = address - kRamBase;
    if (const std::uint32_t off = first_difference(ram1, ram2, from, at); off != at) return moved_otherwise(off);
    if (le32(ram2 + at) != moved(le32(ram1 + at), slope, 1)) return moved_otherwise(at);
    from = at + 4;
  }
  if (const std::uint32_t off = first_difference(ram1, ram2, from, kRamSize); off != kRamSize)
    return moved_otherwise(off);

  // how far: inside every bound, before the next event and the end of the run
  std::uint64_t n = ~std::uint64_t{0};
  for (const Bound& b : shadow_->bounds()) n = std::min(n, b.periods());
  // Passed as ending: a near bound means the wait itself is about to end.
  if (n <= kMargin) return drop("a bound is near", true);
  n -= kMargin;
  const Tick step = a2.now - a1_.now;
  const Tick limit = std::min(sched_.next_except(systick_->event()), cpu_.run_end());
  // Counts whole periods until the next non-SysTick event or the run's end: with 10 of them, n is
  // at most 9.
  const std::uint64_t room = limit > a2.now ? (limit - a2.now) / step : 0;
  // the jump ends strictly before the event: at its time the plain path would run it
  // before the anchor's exception entry, after which the jump lands
  if (room <= 1) return drop("an event or the end of the run is near", true);
  n = std::min(n, room - 1);
  if (n < kMinJump) return drop("too little to skip", true);

  // the jump
  for (unsigned i = 0; i < 15; ++i) {
    if (!seed_regs_[i]) continue;
    const std::uint32_t v = moved(a2.r[i], seed_regs_[i], n);
    uc_reg_write(cpu_.engine(), UC_ARM_REG_R0 + static_cast<int>(i), &v);
  }
  for (const auto& [address, slope] : seed_words_) {
    std::uint8_t* p = ram_ + (address - kRamBase);
    const std::uint32_t v = moved(le32(p), slope, n);
    std::memcpy(p, &v, 4);
  }
  // Each counter moves by n times its per-period step. event_runs can step this way because
  // same_frame matched its growth to SysTick's zeros.
  sched_.advance(n * step);
  cpu_.add_skipped(n * (a2.cycles - a1_.cycles), n * (a2.instructions - a1_.instructions),
                   n * (a2.interrupts - a1_.interrupts));
  sched_.event_runs() += n * (a2.events - a1_.events);
  systick_->skip(n * step, n * (a2.zeros - a1_.zeros));

  ++stats_.jumps;
  stats_.periods += n * pattern_;
  stats_.ticks += n * step;
  phase_ = Phase::Idle;
  shadow_.reset();
  first_pattern_ = pattern_;
  backoffs_.erase(attempt_pc_);
  reset_history();
}

// ---------------------------------------------------------------- blocks and exceptions

bool FastForward::verify_block() {
  std::uint32_t xpsr = 0;
  const ShadowCore::Regs r = read_regs(xpsr);
  const ShadowCore::Regs& p = shadow_->regs();
  for (unsigned i = 0; i < 15; ++i) {
    if (r[i] != p[i]) {
      drop("the shadow core computed r" + std::to_string(i) + " = " + hex(p[i]) + ", Unicorn " + hex(r[i]));
      return false;
    }
  }
  if ((xpsr & ShadowCore::kNzcvq) != shadow_->apsr()) {
    drop("the shadow core computed other flags");
    return false;
  }
  for (const ShadowCore::Store& s : shadow_->stores()) {
    // the last store to each byte is what RAM holds now
    for (unsigned k = 0; k < s.bytes; ++k) {
      const std::uint32_t a = s.address + k;
      std::uint8_t want = static_cast<std::uint8_t>(s.value >> (8 * k));
      for (const ShadowCore::Store& t : shadow_->stores())
        if (&t > &s && a - t.address < t.bytes) want = static_cast<std::uint8_t>(t.value >> (8 * (a - t.address)));
      if (ram_[a - kRamBase] != want) {
        drop("the shadow core stored otherwise at " + hex(a));
        return false;
      }
    }
  }
  return true;
}

// Runs in every phase: a profiled function drops even in Idle, which records the refusal and
// clears the anchor history. In Trace it compares the previous block; a shadow that predicted an
// exception return while Unicorn started a block counts as a mismatch.
void FastForward::before_block(std::uint32_t pc) {
  if (profiler_.watches(pc)) return drop("a profiled function");
  if (phase_ != Phase::Trace || !expect_) return;
  expect_ = false;
  if (shadow_->exception_return()) return drop("an exception return that did not happen");
  if (!verify_block()) return;
  if (shadow_->regs()[15] != pc)
    drop("the shadow core went to " + hex(shadow_->regs()[15]) + ", Unicorn to " + hex(pc));
}

// What the cycle counter reads for the instruction at `pc` in the block about to run: the
// instructions before it in the block have spent their cycles by then (core/cycle_model).
std::uint32_t FastForward::cycle_counter_at(std::uint32_t pc) const {
  // The block about to run has already been charged, so subtracting its charge gives the count at
  // the block's start.
  std::uint64_t cycles = cpu_.cycles() - cpu_.charged_cycles();  // at the block's start
  if (const BlockCost* k = cpu_.block()) {
    const std::uint32_t start = cpu_.pc() < kFlashSize ? cpu_.pc() + kFlashBase : cpu_.pc();
    // The matching instruction adds after[i - 1]; the block's first instruction (i = 0) reads the
    // start count.
    for (std::uint32_t i = 1; i < k->instructions(); ++i)
      if (start + k->offset[i] == pc) cycles += k->after[i - 1];
  }
  return dwt_->cyccnt_at(cycles);
}

void FastForward::block_runs(std::uint32_t pc, std::uint32_t size) {
  if (phase_ != Phase::Trace) return;
  std::uint32_t xpsr = 0;
  const ShadowCore::Regs r = read_regs(xpsr);
  // Serves the shadow's reads from RAM, then from flash by address or offset, then from the bus's
  // steady value for anything else. The unsigned subtractions reject addresses below each base.
  const ShadowCore::Memory memory = [this](std::uint32_t address, unsigned bytes) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (address - kRamBase <= kRamSize - bytes) {
      std::memcpy(&v, ram_ + (address - kRamBase), bytes);
      return v;
    }
    const std::uint32_t f = address - kFlashBase < kFlashSize ? address - kFlashBase : address;
    if (f <= kFlashSize - bytes) {
      std::memcpy(&v, flash_ + f, bytes);
      return v;
    }
    return bus_.steady_value(address, bytes);
  };
  if (!shadow_->run_block(r, xpsr, pc, size, memory)) return drop("at " + hex(pc) + ": " + shadow_->why());
  expect_ = true;
}

void FastForward::exception_entered(std::uint32_t frame) {
  // Inside an attempt, only the entry announced by an anchor is allowed; clearing anchored_ lets
  // exactly one entry through per anchor.
  if (!anchored_) return drop("another exception");
  anchored_ = false;
  if (phase_ == Phase::Trace && !shadow_->exception_entered(frame)) drop(shadow_->why());
}

void FastForward::exception_returning() {
  if (phase_ != Phase::Trace) return;
  // The return must end the block just traced, and the shadow must have foreseen it.
  // verify_block's result is not needed, since it drops by itself on a mismatch.
  if (!expect_ || !shadow_->exception_return()) return drop("an exception return the shadow core did not see");
  expect_ = false;
  verify_block();
}

void FastForward::exception_returned(std::uint32_t frame) {
  // After Unicorn unstacks, the shadow pops its own frame at the same address.
  if (phase_ == Phase::Trace && !shadow_->exception_returned(frame)) drop(shadow_->why());
}

}  // namespace vboard
