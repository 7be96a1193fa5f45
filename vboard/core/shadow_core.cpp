/*
 * Re-executes one block of Thumb code beside the real core, tracking each register's value
 * together with a slope, the amount it drifts per period, and collecting Bounds: ranges of a
 * drifting input over which every flag the block computed stays the same. run_block fetches
 * halfwords through the given Memory and hands each instruction to step16 or step32 (through
 * step_in_it inside an IT block). These update r_, slope_, apsr_, stores_ and bounds_. Anything
 * outside the handled subset calls refuse, which records the reason in why_ and makes run_block
 * return false. Loads see the block's own earlier stores, the clock word, and drift remembered for
 * RAM words in ram_slope_, which exception_entered and exception_returned carry through stacked
 * frames.
 */
#include "core/shadow_core.hpp"

#include <algorithm>
#include <initializer_list>

namespace vboard {

namespace {

// APSR flag bits 31..28. kWords is 2^32, the count of 32-bit values, used as an exclusive upper
// end that no uint32 can hold.
constexpr std::uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr std::uint64_t kWords = std::uint64_t{1} << 32;

// The values p at which the flags of the instruction may differ between p - 1 and p;
// between two neighbours they are all the same.
Bound bound_from(std::uint32_t x, std::int64_t slope, std::initializer_list<std::uint32_t> points) {
  // Each point at or below x raises low and each point above lowers high. Example: x = 5 with
  // points {0, 1, 0x80000000} gives low = 1 and high = 0x80000000, so the flags hold for p in
  // 1..0x7FFFFFFF.
  std::uint64_t low = 0, high = kWords;  // [low, high)
  for (std::uint32_t p : points) {
    if (p <= x)
      low = std::max<std::uint64_t>(low, p);
    else
      high = std::min<std::uint64_t>(high, p);
  }
  // high - 1 makes the upper end inclusive, so that 2^32, when no point lies above x, becomes
  // 0xFFFFFFFF.
  return Bound{x, slope, static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high - 1)};
}

// Flips the sign bit, then subtracts it. This needs v's bits above bits - 1 clear. Example: v =
// 0xFF, bits = 8 gives 0x7F - 0x80 = 0xFFFFFFFF.
std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

// ThumbExpandImm_C (ARMv7-M A5.3.2): the constant and the carry it produces.
std::uint32_t expand_imm(std::uint32_t imm12, bool carry_in, bool& carry_out) {
  // The repeated-byte patterns pass the carry through unchanged; only the rotated form sets it,
  // from bit 31.
  carry_out = carry_in;
  if ((imm12 >> 10) == 0) {
    const std::uint32_t b = imm12 & 0xFF;
    // With b = 0xAB: case 0 gives 0x000000AB, 1 gives 0x00AB00AB, 2 gives 0xAB00AB00, and 3 gives
    // 0xABABABAB.
    switch ((imm12 >> 8) & 3) {
      case 0: return b;
      case 1: return b << 16 | b;
      case 2: return b << 24 | b << 8;
      default: return b << 24 | b << 16 | b << 8 | b;
    }
  }
  // An 8-bit value with its top bit forced on, rotated right. imm12 >> 10 is nonzero here, so
  // rotation is at least 8 and both shifts stay below 32. Example: imm12 = 0x4FF gives rotation 9
  // and 0xFF rotated to 0x7F800000, with carry 0.
  const std::uint32_t unrotated = 0x80 | (imm12 & 0x7F);
  const unsigned rotation = imm12 >> 7;  // 8..31
  const std::uint32_t v = unrotated >> rotation | unrotated << (32 - rotation);
  carry_out = (v >> 31) != 0;
  return v;
}

}  // namespace

// Counts the whole steps of slope that value can take before leaving [low, high]. A zero slope
// never leaves. Example: value 10, high 100, slope 30 gives 3 (40, 70, 100, with high inclusive).
std::uint64_t Bound::periods() const {
  if (slope == 0) return ~std::uint64_t{0};
  if (slope > 0) return (std::uint64_t{high} - value) / static_cast<std::uint64_t>(slope);
  return (std::uint64_t{value} - low) / static_cast<std::uint64_t>(-slope);
}

Bound add_bound(std::uint32_t x, std::int64_t slope, std::uint32_t y, bool carry_in) {
  // The result r = x + y + carry_in wraps to 0 at x0: Z holds at x0 only, C (carry out)
  // from x0 up, N flips where r passes 0x80000000 and at the wrap; V depends only on
  // the signs of x and r, which change at 0x80000000 and where r passes 0x80000000.
  const auto x0 = static_cast<std::uint32_t>(kWords - (std::uint64_t{y} + (carry_in ? 1 : 0)));
  return bound_from(x, slope, {x0, x0 + 1, x0 + 0x80000000u, 0x80000000u});
}

// A value passed straight through changes N only at 0x80000000 and Z only around 0. zero_bound
// below keeps only Z's points, for CBZ and CBNZ.
Bound nz_bound(std::uint32_t x, std::int64_t slope) { return bound_from(x, slope, {0, 1, 0x80000000u}); }

Bound zero_bound(std::uint32_t x, std::int64_t slope) { return bound_from(x, slope, {0, 1}); }

// ---------------------------------------------------------------- running a block

bool ShadowCore::refuse(const std::string& why) {
  // Returns false so that callers can write return refuse(...).
  why_ = why;
  return false;
}

bool ShadowCore::run_block(const Regs& regs, std::uint32_t apsr, std::uint32_t pc, std::uint32_t size,
                           const Memory& memory) {
  // slope_, bounds_ and ram_slope_ are not reset here, so they carry over from earlier calls.
  r_ = regs;
  apsr_ = apsr & kNzcvq;
  memory_ = &memory;
  stores_.clear();
  exception_return_ = false;
  why_.clear();
  it_state_ = 0;
  // ITSTATE[7:2] sits in bits 15:10 and [1:0] in bits 26:25. This gathers them into one byte;
  // nonzero means a block that starts in the middle of an IT block.
  if ((((apsr >> 8) & 0xFC) | ((apsr >> 25) & 3)) != 0) return refuse("a block that starts inside an IT block");
  std::uint32_t at = pc;
  const std::uint32_t end = pc + size;
  while (at != end) {
    // A 32-bit instruction that straddles end would step at past end without ever equalling it.
    // The unsigned difference catches that, even when pc + size wraps.
    if (at - pc > size) return refuse("an instruction runs past the end of the block");
    const auto hw1 = memory(at, 2);
    if (!hw1) return refuse("code outside flash and RAM");
    // First halfwords whose top five bits are 11101, 11110 or 11111 begin a 32-bit instruction.
    const unsigned top = *hw1 >> 11;
    const bool wide = top == 0x1D || top == 0x1E || top == 0x1F;
    std::uint16_t hw2 = 0;
    if (wide) {
      const auto h = memory(at + 2, 2);
      if (!h) return refuse("code outside flash and RAM");
      hw2 = static_cast<std::uint16_t>(*h);
    }
    // pc_ is the current instruction's address, which load_word_value hands to clock_.
    pc_ = at;
    branched_ = taken_ = false;
    const bool ok = it_state_ ? step_in_it(at, static_cast<std::uint16_t>(*hw1), hw2, wide ? 4 : 2)
                              : step(at, static_cast<std::uint16_t>(*hw1), hw2, wide ? 4 : 2);
    if (!ok) return false;
    // SP-relative addressing below uses get(13) without checking its slope, which relies on this
    // check.
    if (slope_[13] != 0) return refuse("the stack pointer would drift");
    at += wide ? 4 : 2;
    // A branch or exception return may only be the block's last instruction; a conditional branch
    // not taken falls through to at.
    if (branched_ || exception_return_) {  // Unicorn ends a block with every branch
      if (at != end) return refuse("a branch inside a block");
      r_[15] = taken_ ? next_pc_ : at;
      return true;
    }
  }
  // IT state is not handed back to the caller, so an IT block cannot continue past the block.
  if (it_state_) return refuse("a block that ends inside an IT block");
  r_[15] = end;
  return true;
}

// An instruction of an IT block: skipped when its condition fails; a 16-bit one other than
// CMP, CMN and TST sets no flags there (ARMv7-M ARM A7.3.3), so the flags and their bounds
// are put back after it.
bool ShadowCore::step_in_it(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, unsigned length) {
  // The condition is taken before the state advances, and it advances even when the instruction is
  // skipped. Example: ITE EQ sets it_state_ to 0x0C. The first instruction gets cond 0 (EQ) and
  // leaves 0x18; the second gets cond 1 (NE) and leaves 0.
  const unsigned cond = it_state_ >> 4;
  it_state_ = (it_state_ & 7) == 0 ? 0 : static_cast<std::uint8_t>((it_state_ & 0xE0) | ((it_state_ << 1) & 0x1F));
  if (!condition(cond)) return true;
  // CMP Rn,#imm8, CMP with high registers, and TST, CMP or CMN between registers set flags even
  // inside an IT block.
  const unsigned kind = (hw1 >> 6) & 15;  // of a data-processing instruction, register
  const bool compare =
      (hw1 >> 11) == 5 || (hw1 & 0xFF00) == 0x4500 || ((hw1 >> 10) == 0x10 && (kind == 8 || kind == 10 || kind == 11));
  if (length == 4 || compare) return step(pc, hw1, hw2, length);
  // Saves the flags and the count of bounds, so whatever this step sets or pushes is dropped again
  // afterwards.
  const std::uint32_t apsr = apsr_;
  const std::size_t bounds = bounds_.size();
  if (!step(pc, hw1, hw2, length)) return false;
  apsr_ = apsr;
  bounds_.resize(bounds);
  return true;
}

bool ShadowCore::step(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, unsigned length) {
  return length == 2 ? step16(pc, hw1) : step32(pc, hw1, hw2);
}

void ShadowCore::write(unsigned rd, std::uint32_t value, std::int64_t slope) {
  r_[rd] = value;
  slope_[rd] = slope;
}

bool ShadowCore::branch(std::uint32_t target) {
  branched_ = taken_ = true;
  // Bit 0 of a Thumb target only marks the state; it is cleared from the next PC.
  next_pc_ = target & ~1u;
  return true;
}

bool ShadowCore::branch_if(bool taken, std::uint32_t target) {
  branched_ = true;
  taken_ = taken;
  next_pc_ = target & ~1u;
  return true;
}

void ShadowCore::add(unsigned rd, std::uint32_t x, std::int64_t slope, std::uint32_t y, bool carry_in, bool set_flags) {
  // The 64-bit sum puts the carry in bit 32; subtraction comes in as x + ~y + 1. V is set when
  // both operands differ in sign from the result. Example: 0x7FFFFFFF + 1 gives 0x80000000 and
  // sets V.
  const std::uint64_t sum = std::uint64_t{x} + y + (carry_in ? 1 : 0);
  const auto res = static_cast<std::uint32_t>(sum);
  if (set_flags) {
    apsr_ &= ~(N | Z | C | V);
    if (res & 0x80000000u) apsr_ |= N;
    if (res == 0) apsr_ |= Z;
    if (sum >> 32) apsr_ |= C;
    if (((x ^ res) & (y ^ res)) >> 31) apsr_ |= V;
    // Only x may drift here: callers pass a constant y, and a bound is recorded only when flags
    // are set.
    if (slope != 0) bounds_.push_back(add_bound(x, slope, y, carry_in));
  }
  // rd 16 is how compare forms discard the result while keeping the flags.
  if (rd < 16) write(rd, res, slope);
}

// Two values drifting alike (two reads of a clock) differ by the same amount in every
// period; the flags of the subtraction stay the same while neither value wraps or
// crosses 0x80000000. A constant minus a drifting value drifts the other way.
bool ShadowCore::sub_drifting(unsigned rd, unsigned rn, unsigned rm, bool set_flags) {
  // When rn is constant, x - y is computed as ~y + x + 1, with ~y drifting at minus y's slope, so
  // that the drifting operand comes first as add_bound needs. Example: 100 - 30 = ~30 + 100 + 1 =
  // 70.
  const std::uint32_t x = get(rn), y = get(rm);
  if (slope_[rn] == 0) {
    add(rd, ~y, -slope_[rm], x, true, set_flags);
    return true;
  }
  if (slope_[rn] != slope_[rm]) return refuse("two operands drifting apart");
  // With equal slopes the difference is constant, so add gets slope 0 and records no bound. Each
  // operand instead gets its own bound at 0 and 0x80000000.
  add(rd, x, 0, ~y, true, set_flags);
  if (set_flags)
    for (std::uint32_t v : {x, y}) bounds_.push_back(bound_from(v, slope_[rm], {0, 0x80000000u}));
  return true;
}

// V is left alone, as logic operations do not touch it.
void ShadowCore::logic_flags(std::uint32_t result, bool carry) {
  apsr_ &= ~(N | Z | C);
  if (result & 0x80000000u) apsr_ |= N;
  if (result == 0) apsr_ |= Z;
  if (carry) apsr_ |= C;
}

// Conditions come in pairs: EQ/NE, CS/CC, MI/PL, VS/VC, HI/LS, GE/LT, GT/LE. The low bit inverts
// the pair's test, and 14 and 15 are always true. Example: cond 0xB (LT) gives n != v.
bool ShadowCore::condition(unsigned cond) const {
  const bool n = apsr_ & N, z = apsr_ & Z, c = apsr_ & C, v = apsr_ & V;
  bool result = false;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = n == v && !z; break;
    default: return true;
  }
  return (cond & 1) ? !result : result;
}

// ---------------------------------------------------------------- memory

std::optional<std::uint32_t> ShadowCore::read(std::uint32_t address, unsigned bytes) {
  // Overlays every byte of earlier stores that falls inside [address, address + bytes), in store
  // order, so the latest store wins. The unsigned a - address also skips bytes below address.
  // Example: a word read at A after a byte store of 0xAB at A + 2 replaces bits 23:16 with 0xAB.
  auto base = (*memory_)(address, bytes);
  if (!base) return std::nullopt;
  std::uint32_t v = *base;
  for (const Store& s : stores_) {  // what this block stored before
    for (unsigned k = 0; k < s.bytes; ++k) {
      const std::uint32_t a = s.address + k;
      if (a - address >= bytes) continue;
      const unsigned shift = 8 * (a - address);
      v = (v & ~(0xFFu << shift)) | (((s.value >> (8 * k)) & 0xFF) << shift);
    }
  }
  return v;
}

bool ShadowCore::load_word_value(std::uint32_t address, std::uint32_t& value, std::int64_t& slope) {
  // The clock word reads as clock_ evaluated at this instruction and drifts at clock_slope_.
  if (clock_ && address == clock_address_) {
    value = clock_(pc_);
    slope = clock_slope_;
    return true;
  }
  const auto v = read(address, 4);
  if (!v) return refuse("a load from a device or from nothing");
  value = *v;
  slope = 0;
  // Only RAM words get a slope, from ram_slope_, which is keyed by word address.
  if (in_ram(address, 4)) {
    auto it = ram_slope_.find(address);
    if (it != ram_slope_.end()) slope = it->second;
  }
  return true;
}

bool ShadowCore::store_word_value(std::uint32_t address, std::uint32_t value, std::int64_t slope) {
  if (!in_ram(address, 4)) return refuse("a store outside RAM");
  // A constant store drops any drift recorded for the word, so later loads see slope 0.
  if (slope)
    ram_slope_[address] = slope;
  else
    ram_slope_.erase(address);
  stores_.push_back(Store{address, 4, value});
  return true;
}

bool ShadowCore::load(std::uint32_t address, unsigned bytes, bool sign, unsigned rt) {
  // Accesses must be aligned to their size; byte accesses always pass.
  if (address % bytes) return refuse("an unaligned load");
  if (bytes == 4) {
    std::uint32_t v;
    std::int64_t s;
    if (!load_word_value(address, v, s)) return false;
    if (rt == 15) return refuse("a load into the PC");
    write(rt, v, s);
    return true;
  }
  // A byte or halfword of a drifting word has no slope this code can express, so the aligned word
  // that contains it is checked.
  if (in_ram(address, bytes) && ram_slope_.count(address & ~3u)) return refuse("part of a drifting word loaded");
  const auto v = read(address, bytes);
  if (!v) return refuse("a load from a device or from nothing");
  // Masks to the access size, then sign-extends for LDRSB and LDRSH. Example: byte 0x80 becomes
  // 0xFFFFFF80.
  std::uint32_t value = *v & (bytes == 1 ? 0xFFu : 0xFFFFu);
  if (sign) value = sign_extend(value, 8 * bytes);
  if (rt == 15) return refuse("a load into the PC");
  write(rt, value, 0);
  return true;
}

bool ShadowCore::store(std::uint32_t address, unsigned bytes, unsigned rt) {
  if (address % bytes) return refuse("an unaligned store");
  if (rt == 15) return refuse("a store of the PC");
  if (bytes == 4) return store_word_value(address, get(rt), slope_[rt]);
  if (slope_[rt]) return refuse("part of a drifting value stored");
  if (!in_ram(address, bytes)) return refuse("a store outside RAM");
  if (ram_slope_.count(address & ~3u)) return refuse("a drifting word partly overwritten");
  stores_.push_back(Store{address, bytes, get(rt) & (bytes == 1 ? 0xFFu : 0xFFFFu)});
  return true;
}

// ---------------------------------------------------------------- exceptions

bool ShadowCore::exception_entered(std::uint32_t frame) {
  // The frame holds R0-R3, R12 and LR at offsets 0..20, then the return address and xPSR at 24 and
  // 28. The six registers' slopes move into ram_slope_. The last two words are recorded as
  // constant, and LR becomes EXC_RETURN, a constant.
  if (!in_ram(frame, 32)) return refuse("an exception frame outside RAM");
  const unsigned stacked[6] = {0, 1, 2, 3, 12, 14};
  for (unsigned i = 0; i < 6; ++i) {
    if (slope_[stacked[i]])
      ram_slope_[frame + 4 * i] = slope_[stacked[i]];
    else
      ram_slope_.erase(frame + 4 * i);
  }
  ram_slope_.erase(frame + 24);
  ram_slope_.erase(frame + 28);
  slope_[14] = 0;  // EXC_RETURN
  return true;
}

bool ShadowCore::exception_returned(std::uint32_t frame) {
  if (!in_ram(frame, 32)) return refuse("an exception frame outside RAM");
  // The return address and xPSR become the PC and flags, which must not drift.
  if (ram_slope_.count(frame + 24) || ram_slope_.count(frame + 28))
    return refuse("a drifting return address or xPSR in an exception frame");
  // Only slopes are restored here; a frame word without a record comes back constant.
  const unsigned stacked[6] = {0, 1, 2, 3, 12, 14};
  for (unsigned i = 0; i < 6; ++i) {
    auto it = ram_slope_.find(frame + 4 * i);
    slope_[stacked[i]] = it == ram_slope_.end() ? 0 : it->second;
  }
  return true;
}

// ---------------------------------------------------------------- 16-bit instructions

bool ShadowCore::step16(std::uint32_t pc, std::uint16_t op) {
  // Read before decoding, so that shifts by zero and logic operations without a carry out keep it.
  const bool carry = apsr_ & C;
  if ((op >> 13) == 0) {
    const unsigned rd = op & 7, rn = (op >> 3) & 7;
    // Bit 10 chooses imm3, which sits in the rm field, and bit 9 chooses subtraction, done as x +
    // ~y + 1.
    if ((op >> 11) == 3) {  // ADDS/SUBS Rd, Rn, Rm or #imm3
      const bool imm = op & (1u << 10), sub = op & (1u << 9);
      const unsigned rm = (op >> 6) & 7;
      // A drifting second operand is handled only for subtraction, through sub_drifting.
      if (!imm && slope_[rm]) {
        if (!sub) return refuse("a drifting second operand");
        return sub_drifting(rd, rn, rm, true);
      }
      const std::uint32_t y = imm ? rm : get(rm);
      add(rd, get(rn), slope_[rn], sub ? ~y : y, sub, true);
      return true;
    }
    const unsigned kind = (op >> 11) & 3, imm5 = (op >> 6) & 31;
    const std::uint32_t x = get(rn);
    if (slope_[rn]) {
      // Of the shifts, only LSL #0, which is MOVS, may take a drifting value.
      if (kind != 0 || imm5 != 0) return refuse("a shift of a drifting value");
      write(rd, x, slope_[rn]);  // MOVS Rd, Rm
      logic_flags(x, carry);
      bounds_.push_back(nz_bound(x, slope_[rn]));
      return true;
    }
    std::uint32_t res;
    bool c = carry;
    // LSL's carry is the last bit shifted out, bit 32 - imm5, and LSL #0 keeps it. For LSR and
    // ASR, imm5 = 0 means a shift by 32. Example: LSR #1 of 3 gives 1 with carry 1.
    if (kind == 0) {
      res = imm5 ? x << imm5 : x;
      if (imm5) c = (x >> (32 - imm5)) & 1;
    } else {
      const unsigned n = imm5 ? imm5 : 32;
      c = (x >> (n - 1)) & 1;
      if (kind == 1)
        res = n == 32 ? 0 : x >> n;
      else
        res = n == 32 ? ((x & 0x80000000u) ? 0xFFFFFFFFu : 0)
                      : static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> n);
    }
    write(rd, res);
    logic_flags(res, c);
    return true;
  }
  if ((op >> 13) == 1) {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
    const unsigned rdn = (op >> 8) & 7, kind = (op >> 11) & 3;
    const std::uint32_t imm = op & 0xFF;
    switch (kind) {
      case 0:
        write(rdn, imm);
        logic_flags(imm, carry);
        return true;
      // Kind 1 is CMP: the result goes to 16 and only the flags stay.
      case 1: add(16, get(rdn), slope_[rdn], ~imm, true, true); return true;
      case 2: add(rdn, get(rdn), slope_[rdn], imm, false, true); return true;
      default: add(rdn, get(rdn), slope_[rdn], ~imm, true, true); return true;
    }
  }
  if ((op >> 10) == 0x10) {  // data processing, register
    const unsigned kind = (op >> 6) & 15, rm = (op >> 3) & 7, rdn = op & 7;
    const std::uint32_t a = get(rdn), b = get(rm);
    // Only CMP supports a drifting Rm; every other register operation refuses it.
    if (slope_[rm] && kind == 10) return sub_drifting(16, rdn, rm, true);  // CMP
    if (slope_[rm]) return refuse("a drifting second operand");
    if (kind == 10) {
      add(16, a, slope_[rdn], ~b, true, true);  // CMP
      return true;
    }
    if (kind == 11) {
      add(16, a, slope_[rdn], b, false, true);  // CMN
      return true;
    }
    if (slope_[rdn]) return refuse("a logic, shift or multiply operation on a drifting value");
    std::uint32_t res;
    switch (kind) {
      case 0: res = a & b; break;
      case 1: res = a ^ b; break;
      case 8: logic_flags(a & b, carry); return true;       // TST
      // 0 - Rm is computed as ~b + 0 + 1, with b already known to be constant.
      case 9: add(rdn, ~b, 0, 0, true, true); return true;  // NEGS Rd, Rm
      case 12: res = a | b; break;
      // MULS sets only N and Z, leaving C and V as they were.
      case 13:
        res = a * b;
        apsr_ &= ~(N | Z);
        if (res & 0x80000000u) apsr_ |= N;
        if (res == 0) apsr_ |= Z;
        write(rdn, res);
        return true;
      case 14: res = a & ~b; break;
      case 15: res = ~b; break;
      default: return refuse("a shift by register, ADC, SBC or ROR");
    }
    write(rdn, res);
    logic_flags(res, carry);
    return true;
  }
  if ((op >> 10) == 0x11) {  // special data processing and branch-exchange
    // DN (bit 7) is bit 3 of rdn, and rm spans bits 6:3, so both reach the high registers.
    const unsigned kind = (op >> 8) & 3, rm = (op >> 3) & 15, rdn = ((op >> 4) & 8) | (op & 7);
    switch (kind) {
      case 0:  // ADD Rdn, Rm
        if (rdn == 15) return refuse("an ADD to the PC");
        // The slopes of the two operands add; no flags are set.
        if (slope_[rm] && slope_[rdn]) return refuse("two drifting operands");
        write(rdn, get(rdn) + get(rm), slope_[rdn] + slope_[rm]);
        return true;
      case 1:  // CMP Rn, Rm
        if (slope_[rm]) return sub_drifting(16, rdn, rm, true);
        add(16, get(rdn), slope_[rdn], ~get(rm), true, true);
        return true;
      case 2:  // MOV Rd, Rm
        if (rdn == 15) {
          if (slope_[rm]) return refuse("a branch to a drifting address");
          return branch(get(rm));
        }
        write(rdn, get(rm), slope_[rm]);
        return true;
      default: {  // BX, BLX
        const std::uint32_t target = get(rm);
        if (slope_[rm]) return refuse("a branch to a drifting address");
        // BLX sets LR to the next instruction with the Thumb bit. A BX target of 0xF0000000 or
        // above is taken as an exception return.
        if (op & 0x80) write(14, (pc + 2) | 1);
        if (!(op & 0x80) && target >= 0xF0000000u) {
          exception_return_ = true;
          return true;
        }
        if (!(target & 1)) return refuse("a branch to ARM state");
        return branch(target);
      }
    }
  }
  // The base is the PC + 4 rounded down to a word. Example: an instruction at 0x106 gives 0x108 +
  // imm8 * 4.
  if ((op >> 11) == 9) return load(((pc + 4) & ~3u) + (op & 0xFFu) * 4, 4, false, (op >> 8) & 7);  // LDR literal
  if ((op >> 12) == 5) {  // load/store, register offset
    const unsigned kind = (op >> 9) & 7, rm = (op >> 6) & 7, rn = (op >> 3) & 7, rt = op & 7;
    if (slope_[rm] || slope_[rn]) return refuse("a drifting address");
    const std::uint32_t address = get(rn) + get(rm);
    // Kinds 0..7 are STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB and LDRSH; 3 and 7 sign-extend.
    static constexpr unsigned kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    if (kind < 3) return store(address, kBytes[kind], rt);
    return load(address, kBytes[kind], kind == 3 || kind == 7, rt);
  }
  if ((op >> 13) == 3 || (op >> 12) == 8) {  // load/store with immediate offset
    const unsigned rn = (op >> 3) & 7, rt = op & 7, imm5 = (op >> 6) & 31;
    // 1000 in the top bits is the halfword form; otherwise bit 12 picks byte or word. imm5 is
    // scaled by the access size.
    const unsigned bytes = (op >> 12) == 8 ? 2 : (op & (1u << 12)) ? 1 : 4;
    if (slope_[rn]) return refuse("a drifting address");
    const std::uint32_t address = get(rn) + imm5 * bytes;
    return (op & (1u << 11)) ? load(address, bytes, false, rt) : store(address, bytes, rt);
  }
  if ((op >> 12) == 9) {  // SP-relative load/store
    const std::uint32_t address = get(13) + (op & 0xFFu) * 4;
    return (op & (1u << 11)) ? load(address, 4, false, (op >> 8) & 7) : store(address, 4, (op >> 8) & 7);
  }
  if ((op >> 12) == 10) {  // ADR, ADD Rd, SP, #imm
    const std::uint32_t base = (op & (1u << 11)) ? get(13) : ((pc + 4) & ~3u);
    write((op >> 8) & 7, base + (op & 0xFFu) * 4);
    return true;
  }
  if ((op >> 12) == 11) {           // miscellaneous
    if ((op & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm7
      const std::uint32_t imm = (op & 0x7Fu) * 4;
      write(13, (op & 0x80) ? get(13) - imm : get(13) + imm);
      return true;
    }
    if ((op & 0xF500) == 0xB100) {  // CBZ, CBNZ
      const unsigned rn = op & 7;
      // The offset is i:imm5:0, forward only, 0..126. A drifting register records where it crosses
      // zero.
      const std::uint32_t imm = ((op >> 9) & 1u) << 6 | ((op >> 3) & 31u) << 1;
      const std::uint32_t x = get(rn);
      if (slope_[rn]) bounds_.push_back(zero_bound(x, slope_[rn]));
      const bool nonzero = op & (1u << 11);
      // Bit 11 marks CBNZ, which branches when x is nonzero.
      return branch_if((x != 0) == nonzero, pc + 4 + imm);
    }
    if ((op & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
      const unsigned rm = (op >> 3) & 7, rd = op & 7;
      if (slope_[rm]) return refuse("an extension of a drifting value");
      const std::uint32_t x = get(rm);
      static constexpr unsigned kBits[4] = {16, 8, 16, 8};
      const unsigned kind = (op >> 6) & 3;
      // Kinds 0..3 are SXTH, SXTB, UXTH and UXTB; the first two sign-extend.
      std::uint32_t v = x & ((1u << kBits[kind]) - 1);
      if (kind < 2) v = sign_extend(v, kBits[kind]);
      write(rd, v);
      return true;
    }
    if ((op & 0xFE00) == 0xB400) {  // PUSH
      // Bit 8 adds LR. Registers go out in ascending order from the lowest address, each through
      // store so that drift lands in ram_slope_. SP is updated only after every store has
      // succeeded.
      const unsigned list = (op & 0xFF) | ((op & 0x100) ? 1u << 14 : 0);
      std::uint32_t address = get(13) - 4 * static_cast<std::uint32_t>(__builtin_popcount(list));
      const std::uint32_t new_sp = address;
      for (unsigned r = 0; r < 15; ++r) {
        if (!(list & (1u << r))) continue;
        if (!store(address, 4, r)) return false;
        address += 4;
      }
      write(13, new_sp);
      return true;
    }
    if ((op & 0xFE00) == 0xBC00) {  // POP
      // Pops r0-r7 in ascending order; bit 8 also pops the PC. As with BX, a popped value of
      // 0xF0000000 or above is an exception return.
      const unsigned list = op & 0xFF;
      std::uint32_t address = get(13);
      for (unsigned r = 0; r < 8; ++r) {
        if (!(list & (1u << r))) continue;
        if (!load(address, 4, false, r)) return false;
        address += 4;
      }
      if (op & 0x100) {
        std::uint32_t target;
        std::int64_t s;
        if (!load_word_value(address, target, s)) return false;
        if (s) return refuse("a branch to a drifting address");
        address += 4;
        write(13, address);
        if (target >= 0xF0000000u) {
          exception_return_ = true;
          return true;
        }
        if (!(target & 1)) return refuse("a branch to ARM state");
        return branch(target);
      }
      write(13, address);
      return true;
    }
    if ((op & 0xFF00) == 0xBF00) {
      if (op & 0xF) {  // IT
        if ((op & 0xF0) == 0xF0) return refuse("an IT with condition 1111");
        // Keeps firstcond:mask. run_block sends the following instructions through step_in_it
        // until the state runs out.
        it_state_ = static_cast<std::uint8_t>(op & 0xFF);
        return true;
      }
      // 0xBF00 is NOP and 0xBF10 is YIELD; both leave everything unchanged here.
      if (op == 0xBF00 || op == 0xBF10) return true;  // NOP, YIELD
      return refuse("WFE, WFI or SEV");
    }
    return refuse("CPS, REV or BKPT");
  }
  if ((op >> 12) == 12) return refuse("LDM or STM");
  if ((op >> 12) == 13) {  // B<c>
    const unsigned cond = (op >> 8) & 15;
    if (cond >= 14) return refuse("UDF or SVC");
    // imm8 * 2, sign-extended, gives targets from -256 to +254 bytes around pc + 4.
    return branch_if(condition(cond), pc + 4 + (sign_extend(op & 0xFFu, 8) << 1));
  }
  // imm11 * 2, sign-extended, gives a reach of about 2 KB either way.
  if ((op >> 11) == 0x1C) return branch(pc + 4 + (sign_extend(op & 0x7FFu, 11) << 1));  // B
  return refuse("an instruction outside the subset");
}

// ---------------------------------------------------------------- 32-bit instructions

bool ShadowCore::step32(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2) {
  const bool carry = apsr_ & C;
  // hw1 starting 11110 with hw2 bit 15 set selects the branch and control group.
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches and miscellaneous control
    const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    if ((hw2 & 0x5000) == 0x5000 || (hw2 & 0x5000) == 0x1000) {  // BL, B.W
      // I1 = NOT(J1 XOR S) and likewise I2, forming a 25-bit signed offset. BL (hw2 bit 14) sets
      // LR to pc + 4 with the Thumb bit.
      const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
      const std::uint32_t imm =
          sign_extend(s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FFu) << 12 | (hw2 & 0x7FFu) << 1, 25);
      if (hw2 & 0x4000) write(14, (pc + 4) | 1);
      return branch(pc + 4 + imm);
    }
    // Condition values 111x in hw1 bits 9:7 belong to the control instructions, hence excluded.
    // The offset is S:J2:J1:imm6:imm11:0, with J2 above J1.
    if ((hw2 & 0x5000) == 0 && ((hw1 >> 7) & 7) != 7) {  // B<c>.W
      const unsigned cond = (hw1 >> 6) & 15;
      const std::uint32_t imm =
          sign_extend(s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | (hw2 & 0x7FFu) << 1, 21);
      return branch_if(condition(cond), pc + 4 + imm);
    }
    return refuse("MSR, MRS or another control instruction");
  }
  if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) {  // data processing, modified immediate
    const unsigned kind = (hw1 >> 5) & 15, rn = hw1 & 15, rd = (hw2 >> 8) & 15;
    const bool set = hw1 & 0x10;
    // imm12 is i:imm3:imm8, fed to expand_imm, which also yields the carry for the logic forms.
    const std::uint32_t imm12 = ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
    bool c_out;
    const std::uint32_t imm = expand_imm(imm12, carry, c_out);
    // rn 15 stands for the MOV and MVN forms of ORR and ORN, which take no first operand, so it
    // reads as a constant 0.
    const std::uint32_t x = rn == 15 ? 0 : get(rn);
    const std::int64_t sx = rn == 15 ? 0 : slope_[rn];
    // Only TST, TEQ, CMN and CMP (rd 15 with S) may name the PC; their results are discarded.
    const bool compare = rd == 15 && set;
    if (rd == 15 && !(set && (kind == 0 || kind == 4 || kind == 8 || kind == 13)))
      return refuse("a data-processing result into the PC");
    switch (kind) {
      case 8: add(compare ? 16 : rd, x, sx, imm, false, set); return true;   // ADD, CMN
      case 13: add(compare ? 16 : rd, x, sx, ~imm, true, set); return true;  // SUB, CMP
      case 14:                                                               // RSB
        if (sx) return refuse("a drifting value subtracted");
        // imm - x is computed as ~x + imm + 1.
        add(rd, ~x, 0, imm, true, set);
        return true;
      default: break;
    }
    if (sx) return refuse("a logic operation on a drifting value");
    std::uint32_t res;
    switch (kind) {
      case 0: res = x & imm; break;                     // AND, TST
      case 1: res = x & ~imm; break;                    // BIC
      case 2: res = rn == 15 ? imm : x | imm; break;    // ORR, MOV
      case 3: res = rn == 15 ? ~imm : x | ~imm; break;  // ORN, MVN
      case 4: res = x ^ imm; break;                     // EOR, TEQ
      default: return refuse("ADC or SBC with an immediate");
    }
    if (set) logic_flags(res, c_out);
    if (!compare) write(rd, res);
    return true;
  }
  if ((hw1 & 0xFA00) == 0xF200 && !(hw2 & 0x8000)) {  // data processing, plain binary immediate
    const unsigned rn = hw1 & 15, rd = (hw2 >> 8) & 15;
    if (rd >= 15) return refuse("a result into the PC");
    const std::uint32_t imm12 = ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
    const std::uint32_t imm16 = (hw1 & 15u) << 12 | imm12;
    switch (hw1 & 0xFBF0) {
      case 0xF200:
      // ADDW and SUBW set no flags and keep rn's slope. rn 15 is ADR, based on the PC + 4 rounded
      // down to a word.
      case 0xF2A0: {  // ADDW, SUBW (ADR with the PC)
        const bool sub = (hw1 & 0xFBF0) == 0xF2A0;
        const std::uint32_t base = rn == 15 ? ((pc + 4) & ~3u) : get(rn);
        const std::int64_t s = rn == 15 ? 0 : slope_[rn];
        write(rd, sub ? base - imm12 : base + imm12, s);
        return true;
      }
      // imm16 is imm4:i:imm3:imm8.
      case 0xF240:  // MOVW
        write(rd, imm16);
        return true;
      case 0xF2C0:  // MOVT
        if (slope_[rd]) return refuse("MOVT into a drifting value");
        // MOVT replaces the top half and keeps the current low half.
        write(rd, (r_[rd] & 0xFFFFu) | imm16 << 16);
        return true;
      default: return refuse("a bit-field, saturation or other plain-immediate instruction");
    }
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // loads and stores of one item
    // size 0, 1 or 2 means byte, halfword or word. Bit 4 marks a load and bit 8 sign extension.
    const unsigned rn = hw1 & 15, rt = (hw2 >> 12) & 15, size = (hw1 >> 5) & 3;
    const bool load_op = hw1 & 0x10, sign = hw1 & 0x100;
    if (size == 3 || (sign && !load_op)) return refuse("an instruction outside the subset");
    if (rt == 15 || rt == 13) return refuse("a load or store of the PC or SP");
    const unsigned bytes = 1u << size;
    std::uint32_t address;
    if (rn == 15) {  // literal
      if (!load_op) return refuse("a store to a literal address");
      const std::uint32_t imm = hw2 & 0xFFFu;
      const std::uint32_t base = (pc + 4) & ~3u;
      address = (hw1 & 0x80) ? base + imm : base - imm;
    } else {
      if (slope_[rn]) return refuse("a drifting address");
      const std::uint32_t base = get(rn);
      // hw1 bit 7 marks the positive imm12 form. Otherwise hw2 bit 11 selects imm8 with P, U and
      // W, and the remaining form is a register shifted left by 0..3.
      if (hw1 & 0x80) {
        address = base + (hw2 & 0xFFFu);
      } else if (hw2 & 0x800) {
        const bool index = hw2 & 0x400, up = hw2 & 0x200, wback = hw2 & 0x100;
        if (!index && !wback) return refuse("an undefined load/store form");
        const std::uint32_t offset = up ? base + (hw2 & 0xFFu) : base - (hw2 & 0xFFu);
        address = index ? offset : base;
        // The write-back happens before the access; if the access then refuses, run_block returns
        // false anyway.
        if (wback) {
          if (rn == rt) return refuse("a write-back into the loaded register");
          write(rn, offset);
        }
      } else {
        if (hw2 & 0x7C0) return refuse("an undefined load/store form");
        const unsigned rm = hw2 & 15;
        if (slope_[rm]) return refuse("a drifting address");
        address = base + (get(rm) << ((hw2 >> 4) & 3));
      }
    }
    return load_op ? load(address, bytes, sign, rt) : store(address, bytes, rt);
  }
  return refuse("a 32-bit instruction outside the subset");
}

}  // namespace vboard
