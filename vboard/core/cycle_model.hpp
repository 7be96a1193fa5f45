// What the core's instructions cost, from the Cortex-M3 Technical Reference Manual's
// instruction timing, and what the flash's wait states add. A translated block is
// decoded once (Capstone) and its costs are kept with it, by start address and size (a
// block re-translated with another size, or run at another flash latency, is decoded
// again). vboard/README.md states the figures and the simplifications.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace vboard {

// Instructions in the Thumb code of `size` bytes that `halfword(offset)` reads.
std::uint32_t count_thumb_instructions(const std::function<std::uint16_t(std::uint32_t)>& halfword, std::uint32_t size);

// The flash interface as the core's fetches see it.
struct FlashTiming {
  unsigned wait_states = 0;  // FLASH_ACR LATENCY
  bool prefetch = true;      // FLASH_ACR PRFTBE
  bool operator==(const FlashTiming&) const = default;
};

// Where an instruction reads or writes memory, to find which instruction of a block made
// a device access (Unicorn keeps only the block's address there; the registers are
// current): base + disp or base + (index << shift), and base itself for a post-indexed
// access; `words` from base (down from it with `down`) for LDM/STM/PUSH/POP/LDRD/STRD.
struct MemoryOperand {
  static constexpr std::uint8_t kNone = 0xFF;
  std::uint8_t base = kNone, index = kNone, shift = 0, words = 0;
  bool down = false;
  std::int32_t disp = 0;
  bool accesses(const std::uint32_t* regs, std::uint32_t address) const;
  // Can reach a device: not a literal load (PC) nor a stack access (SP).
  bool may_reach_device() const { return base != kNone && base != 13 && base != 15; }
};

// A register's value at an instruction, from the registers at the block's start: the
// start value of `from` plus `add` (kNone: an instruction before it set it in a way the
// decoder does not follow). `exact` is false when only its two low bits are known.
struct Tracked {
  std::uint8_t from = MemoryOperand::kNone;
  bool exact = true;
  std::int32_t add = 0;
  bool known() const { return from != MemoryOperand::kNone; }
};

// An instruction the core checks before it runs it: LDRD, STRD, LDM and STM fault on an
// address that is not word-aligned (any base but SP, which is); with CCR.UNALIGN_TRP a
// halfword or word LDR/STR does too on an address not aligned to its width; with
// CCR.DIV_0_TRP, UDIV and SDIV fault on a divisor of 0. UDIV and SDIV are checked always:
// their cycles depend on their operands (divide_cycles), the block counts the fewest.
//
// The block hook decides from the registers at the block's start whether it may fault
// (may_fault): most never do, and cost nothing more. One that may is checked on the
// registers it really finds, once the instructions before it in the block have run.
struct FaultCheck {
  enum class Kind : std::uint8_t { MultiWord, Single, Divide };
  // CCR bits a kind needs (CcrTraps): MultiWord always.
  static constexpr std::uint8_t kAlways = 1, kUnalignTrap = 2, kDivTrap = 4;
  Kind kind = Kind::MultiWord;
  std::uint16_t offset = 0;   // from the block's start
  std::uint16_t index = 0;    // the instruction's, in the block
  std::uint8_t reg = 0;       // the base register, or the divisor
  std::uint8_t dividend = 0;  // Divide: the dividend's register
  bool is_signed = false;     // Divide: SDIV
  std::uint8_t bytes = 4;     // Single: the access's width
  bool post = false;          // Single: post-indexed, the address is the base
  bool in_it = false;         // conditional, inside an IT block
  MemoryOperand memory;       // Single: the rest of the address
  Tracked base, index_reg;    // reg and memory.index as the block's start gives them
  bool applies(std::uint8_t traps) const { return kind != Kind::Single || (traps & kUnalignTrap); }
  // Whether it may fault, from `start(r)`, register r at the block's start.
  template <typename Start>
  bool may_fault(const Start& start) const {
    if (!base.known() || kind == Kind::Divide) return true;
    const std::uint32_t v = start(base.from) + static_cast<std::uint32_t>(base.add);
    switch (kind) {
      case Kind::MultiWord: return (v & 3) != 0;
      case Kind::Divide: return true;
      case Kind::Single: {
        std::uint32_t address = v;
        if (!post && memory.index != MemoryOperand::kNone) {
          if (!index_reg.known()) return true;
          address += (start(index_reg.from) + static_cast<std::uint32_t>(index_reg.add)) << memory.shift;
        } else if (!post) {
          address += static_cast<std::uint32_t>(memory.disp);
        }
        return (address & (bytes - 1u)) != 0;
      }
    }
    return true;
  }
};

struct BlockCost {
  std::uint32_t size = 0;
  FlashTiming flash;
  std::uint32_t count = 0, total = 0;  // instructions and cycles (read on every block)
  std::vector<std::uint16_t> offset;   // each instruction's start, from the block's
  std::vector<std::uint32_t> after;    // cycles from the block's start to each instruction's end
  std::vector<MemoryOperand> memory;   // each instruction's memory operand (base kNone: none)
  std::vector<bool> in_it;             // inside an IT block: no exception is taken before it
  std::vector<FaultCheck> checks;      // the instructions that may fault
  std::uint8_t check_kinds = 0;        // FaultCheck's CCR bits any of them needs
  std::uint32_t instructions() const { return count; }
  std::uint32_t cycles() const { return total; }
};

// A taken branch (or any write to the PC) refills the pipeline: P cycles more. P is 2
// when the target's first fetch brings the whole instruction (a 16-bit instruction, or a
// 32-bit one on a word boundary) and 3 when a 32-bit target straddles two words (the
// Cortex-M3 TRM gives P as 1-3 by the target's alignment and width; 1 needs an early
// speculated fetch, which a branch that depends on the flags just set cannot have). From
// flash the core waits the wait states too, unless the target's 64-bit line is one the
// prefetch buffer holds (the branch's own line or, with the buffer on, the next), as in a
// short loop. `from` is the address of the branch's last byte.
inline std::uint32_t refill_cycles(std::uint32_t from, std::uint32_t target, bool wide_target, bool in_flash,
                                   const FlashTiming& flash) {
  const std::uint32_t line = from >> 3, to = target >> 3;
  const bool buffered = to == line || (flash.prefetch && to == line + 1);
  const bool straddles = wide_target && (target & 2);
  return (straddles ? 3 : 2) + (in_flash && !buffered ? flash.wait_states : 0);
}

// UDIV and SDIV stop early by their operands: the Cortex-M3 TRM gives 2 to 12 cycles,
// fewer the closer the operands' magnitudes (their leading zeros), without the rule. The
// rule here: 2 when the quotient is 0 (a divisor larger than the dividend, or 0), else one
// cycle to set up and one for every 3 bits of the quotient, clz(divisor) - clz(dividend)
// + 1 of them: 2 for a quotient of up to 3 bits, 12 for 31 or 32 bits.
inline std::uint32_t divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (is_signed) {
    const auto magnitude = [](std::uint32_t v) { return (v >> 31) ? 0u - v : v; };
    dividend = magnitude(dividend);
    divisor = magnitude(divisor);
  }
  if (divisor == 0 || dividend < divisor) return 2;
  const auto bits = static_cast<std::uint32_t>(std::countl_zero(divisor) - std::countl_zero(dividend) + 1);
  return 1 + (bits + 2) / 3;
}

// A Thumb instruction whose first halfword is `hw` is 32 bits wide.
inline bool is_wide_thumb(std::uint16_t hw) {
  const unsigned top = hw >> 11;
  return top == 0x1D || top == 0x1E || top == 0x1F;
}

class CycleModel {
 public:
  // Code in flash at `flash_base` (and its alias at 0) is kept in a table by address.
  CycleModel(std::uint32_t flash_base, std::uint32_t flash_size);
  ~CycleModel();
  CycleModel(const CycleModel&) = delete;
  CycleModel& operator=(const CycleModel&) = delete;

  // The block at `address` of `size` bytes; `code` points at its bytes. Flash code pays
  // the flash's wait states, other code none.
  const BlockCost& block(std::uint32_t address, std::uint32_t size, const std::uint8_t* code, bool in_flash,
                         const FlashTiming& flash) {
    const BlockCost* b = cached(address, size, flash);
    return b ? *b : decoded(address, size, code, in_flash, flash);
  }
  // The block's costs when they are at hand for code in flash (the common case, inline),
  // else nullptr.
  const BlockCost* cached(std::uint32_t address, std::uint32_t size, const FlashTiming& flash) const {
    if (address - flash_base_ >= flash_size_) return nullptr;
    const BlockCost* b = flash_[(address - flash_base_) >> 1].get();
    return b && b->size == size && b->flash == flash && b->count ? b : nullptr;
  }
  void forget();  // the code changed
  // The costs of a piece of Thumb code on its own (tests).
  BlockCost decode(std::uint32_t address, const std::uint8_t* code, std::uint32_t size, bool in_flash,
                   const FlashTiming& flash) const;

 private:
  const BlockCost& decoded(std::uint32_t address, std::uint32_t size, const std::uint8_t* code, bool in_flash,
                           const FlashTiming& flash);
  BlockCost& slot(std::uint32_t address);
  std::size_t handle_ = 0;  // Capstone's
  std::uint32_t flash_base_, flash_size_;
  std::vector<std::unique_ptr<BlockCost>> flash_;  // by halfword of flash
  std::unordered_map<std::uint32_t, BlockCost> other_;
};

}  // namespace vboard
