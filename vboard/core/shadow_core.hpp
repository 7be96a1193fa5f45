// A second, much smaller interpreter of Thumb code that runs alongside Unicorn while the
// fast path (fast_forward.hpp) watches a stretch of code, and that knows how each value
// depends on the number of the period being run.
//
// Values. Every register and every RAM word is either the same in every period (slope 0)
// or drifts: its value in period j is x + j * slope (modulo 2^32), x its value in the
// traced period. Drift enters only through the seeds the fast path gives (the locations
// that changed from one period to the next) and the cycle counter's reads (set_clock:
// the counter moves by the period's cycles), and moves only by copies, loads, stores,
// additions of values that do not drift and subtractions (SUBS, CMP) from a value that
// does not drift or from one that drifts alike (two reads of the counter: the difference
// stands still). Anything else that reads a drifting value (a multiplication, a logic
// operation, an address, a shift, two drifting operands otherwise) is refused, and so is every instruction outside the subset below: the fast path then
// leaves the code to the plain path.
//
// Decisions. The flags an instruction sets from a drifting value (CMP, ADDS, SUBS, MOVS,
// CBZ/CBNZ's zero test) are recorded as a Bound: the unsigned range around the value in
// which all of them come out the same (for two values drifting alike, one Bound for each:
// neither wraps nor crosses 0x80000000). Branches then depend on flags that are the same in
// every period whose value lies within every Bound.
//
// Concrete values are computed as well (addresses, branch targets, flags), starting each
// block from the registers Unicorn really has; the fast path compares the result with
// Unicorn's at the end of the block, so a mistake in this interpreter is caught, never
// trusted.
//
// Subset: the 16-bit Thumb instructions (IT included) without LDM/STM, CPS, SVC, BKPT, WFI/WFE,
// shifts by register, ADC/SBC/ROR and REV; of the 32-bit ones BL, B.W, B<c>.W, the
// data-processing instructions with a modified or plain immediate (MOV.W, ORR.W, ADDW,
// MOVW/MOVT, CMP.W, ...) and the single loads and stores with an immediate offset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

// A drifting value's flags stay the same while it lies in [low, high] (unsigned).
struct Bound {
  std::uint32_t value = 0;  // in the traced period
  std::int64_t slope = 0;   // per period
  std::uint32_t low = 0, high = 0xFFFFFFFF;

  // Periods after the traced one for which the value stays in range (and does not wrap).
  std::uint64_t periods() const;
};

// The range around `x` in which the flags of x + y + carry_in (AddWithCarry, so x - c is
// y = ~c with carry_in 1) are all the same.
Bound add_bound(std::uint32_t x, std::int64_t slope, std::uint32_t y, bool carry_in);
// The same for N and Z of x itself (MOVS), and for the zero test of CBZ/CBNZ.
Bound nz_bound(std::uint32_t x, std::int64_t slope);
Bound zero_bound(std::uint32_t x, std::int64_t slope);

class ShadowCore {
 public:
  using Regs = std::array<std::uint32_t, 16>;  // r0..r12, sp, lr, pc
  // Reads `bytes` at `address` from RAM, flash or a steady device register (the same in
  // every period) as they are before the block runs; nullopt for anything else (another
  // device read: the fast path leaves such code alone).
  using Memory = std::function<std::optional<std::uint32_t>(std::uint32_t address, unsigned bytes)>;

  static constexpr std::uint32_t kNzcvq = 0xF8000000;

  explicit ShadowCore(std::uint32_t ram_base, std::uint32_t ram_size) : ram_base_(ram_base), ram_size_(ram_size) {}

  // A word that reads as a clock (DWT CYCCNT): `read(pc)` is what the load at pc finds,
  // and the value drifts by `slope` per period.
  using Clock = std::function<std::uint32_t(std::uint32_t pc)>;
  void set_clock(std::uint32_t address, Clock read, std::int64_t slope) {
    clock_address_ = address;
    clock_ = std::move(read);
    clock_slope_ = slope;
  }

  // Drift of the locations at the start of the traced stretch.
  void seed_register(unsigned r, std::int64_t slope) { slope_[r] = slope; }
  void seed_word(std::uint32_t address, std::int64_t slope) { ram_slope_[address] = slope; }

  // Runs the block of `size` bytes at `pc`, starting from Unicorn's registers and APSR.
  // False when it leaves the subset or the rules (why() says what).
  bool run_block(const Regs& regs, std::uint32_t apsr, std::uint32_t pc, std::uint32_t size, const Memory& memory);

  // Results of the last block: registers (r15 is the next PC; unknown after an
  // exception return), APSR, and the bytes it stored, in order.
  const Regs& regs() const { return r_; }
  std::uint32_t apsr() const { return apsr_; }
  bool exception_return() const { return exception_return_; }
  struct Store {
    std::uint32_t address;
    unsigned bytes;
    std::uint32_t value;
  };
  const std::vector<Store>& stores() const { return stores_; }

  // Exception entry stacks r0-r3, r12, lr, the return address and xPSR at `frame`; the
  // return loads them back. Only the first six may drift.
  bool exception_entered(std::uint32_t frame);
  bool exception_returned(std::uint32_t frame);

  std::int64_t register_slope(unsigned r) const { return slope_[r]; }
  const std::map<std::uint32_t, std::int64_t>& word_slopes() const { return ram_slope_; }
  const std::vector<Bound>& bounds() const { return bounds_; }
  const std::string& why() const { return why_; }

 private:
  bool refuse(const std::string& why);
  bool step_in_it(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, unsigned length);
  bool step(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, unsigned length);
  bool step16(std::uint32_t pc, std::uint16_t op);
  bool step32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2);
  bool load(std::uint32_t address, unsigned bytes, bool sign, unsigned rt);
  bool store(std::uint32_t address, unsigned bytes, unsigned rt);
  bool load_word_value(std::uint32_t address, std::uint32_t& value, std::int64_t& slope);
  bool store_word_value(std::uint32_t address, std::uint32_t value, std::int64_t slope);
  std::optional<std::uint32_t> read(std::uint32_t address, unsigned bytes);
  bool in_ram(std::uint32_t address, unsigned bytes) const {
    return address - ram_base_ < ram_size_ && ram_size_ - (address - ram_base_) >= bytes;
  }
  // Rd = x + y + carry_in, with the drift of x (y never drifts) and, if set_flags, the
  // flags and their Bound.
  void add(unsigned rd, std::uint32_t x, std::int64_t slope, std::uint32_t y, bool carry_in, bool set_flags);
  void logic_flags(std::uint32_t result, bool carry);
  // Rd = Rn - Rm where Rm drifts: alike with Rn (the difference stands still) or alone.
  bool sub_drifting(unsigned rd, unsigned rn, unsigned rm, bool set_flags);
  void write(unsigned rd, std::uint32_t value, std::int64_t slope = 0);
  bool branch(std::uint32_t target);
  bool branch_if(bool taken, std::uint32_t target);
  bool condition(unsigned cond) const;
  std::uint32_t get(unsigned r) const { return r == 15 ? pc_ + 4 : r_[r]; }

  std::uint32_t ram_base_, ram_size_;
  Regs r_{};
  std::uint32_t apsr_ = 0;
  std::uint32_t pc_ = 0;       // of the instruction being run
  std::uint32_t next_pc_ = 0;  // the target of the block's branch
  bool branched_ = false, taken_ = false;
  std::uint8_t it_state_ = 0;  // ITSTATE: the condition of the next instruction and the rest of the block
  bool exception_return_ = false;
  std::array<std::int64_t, 16> slope_{};
  std::map<std::uint32_t, std::int64_t> ram_slope_;  // word address -> slope (never 0)
  std::vector<Bound> bounds_;
  std::vector<Store> stores_;
  const Memory* memory_ = nullptr;
  std::uint32_t clock_address_ = 0;
  Clock clock_;
  std::int64_t clock_slope_ = 0;
  std::string why_;
};

}  // namespace vboard
