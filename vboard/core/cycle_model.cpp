#include "core/cycle_model.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vboard {

bool MemoryOperand::accesses(const std::uint32_t* regs, std::uint32_t address) const {
  if (base == kNone || base == 15) return false;
  const std::uint32_t b = regs[base];
  if (words) {
    const std::uint32_t low = down ? b - 4u * words : b + static_cast<std::uint32_t>(disp);
    return address - low < 4u * words || address - b < 4u * words;
  }
  const std::uint32_t offset = index != kNone ? regs[index] << shift : static_cast<std::uint32_t>(disp);
  return address == b + offset || address == b;
}

std::uint32_t count_thumb_instructions(const std::function<std::uint16_t(std::uint32_t)>& halfword,
                                       std::uint32_t size) {
  std::uint32_t count = 0;
  for (std::uint32_t off = 0; off < size;) {
    const std::uint32_t top = halfword(off) >> 11;
    off += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;  // a 32-bit encoding's first halfword
    ++count;
  }
  return count;
}

namespace {

constexpr unsigned kNoReg = 0xFF;

unsigned reg_number(unsigned r) {
  if (r >= ARM_REG_R0 && r <= ARM_REG_R12) return r - ARM_REG_R0;
  if (r == ARM_REG_SP) return 13;
  if (r == ARM_REG_LR) return 14;
  if (r == ARM_REG_PC) return 15;
  return kNoReg;
}

// One instruction as the timing sees it.
struct Timed {
  unsigned cycles = 1;
  bool single_load = false;    // LDR/LDRB/LDRH/LDRSB/LDRSH, not to the PC
  bool single_access = false;  // any of those or the stores
  unsigned load_dest = kNoReg;
  unsigned addr_regs = 0;  // mask of the registers that form the address
};

bool is_single_load(unsigned id) {
  switch (id) {
    case ARM_INS_LDR:
    case ARM_INS_LDRB:
    case ARM_INS_LDRH:
    case ARM_INS_LDRSB:
    case ARM_INS_LDRSH:
    case ARM_INS_LDREX:
    case ARM_INS_LDREXB:
    case ARM_INS_LDREXH:
    case ARM_INS_LDRT:
    case ARM_INS_LDRBT:
    case ARM_INS_LDRHT:
    case ARM_INS_LDRSBT:
    case ARM_INS_LDRSHT: return true;
    default: return false;
  }
}

bool is_single_store(unsigned id) {
  switch (id) {
    case ARM_INS_STR:
    case ARM_INS_STRB:
    case ARM_INS_STRH:
    case ARM_INS_STREX:
    case ARM_INS_STREXB:
    case ARM_INS_STREXH:
    case ARM_INS_STRT:
    case ARM_INS_STRBT:
    case ARM_INS_STRHT: return true;
    default: return false;
  }
}

MemoryOperand memory_operand(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  MemoryOperand m;
  unsigned regs = 0;
  for (int i = 0; i < arm.op_count; ++i) {
    const cs_arm_op& op = arm.operands[i];
    if (op.type == ARM_OP_REG) ++regs;
    if (op.type != ARM_OP_MEM) continue;
    m.base = static_cast<std::uint8_t>(reg_number(op.mem.base));
    m.index = static_cast<std::uint8_t>(reg_number(op.mem.index));
    m.shift = static_cast<std::uint8_t>(op.shift.type == ARM_SFT_LSL ? op.shift.value : 0);
    m.disp = op.mem.disp;
  }
  switch (insn.id) {
    case ARM_INS_PUSH:
    case ARM_INS_POP:
      m.base = 13;
      m.words = static_cast<std::uint8_t>(regs);
      m.down = insn.id == ARM_INS_PUSH;
      break;
    case ARM_INS_LDM:
    case ARM_INS_STM:
    case ARM_INS_LDMDB:
    case ARM_INS_STMDB:
      m.base = static_cast<std::uint8_t>(reg_number(arm.operands[0].reg));
      m.words = static_cast<std::uint8_t>(regs - 1);
      m.down = insn.id == ARM_INS_LDMDB || insn.id == ARM_INS_STMDB;
      break;
    case ARM_INS_LDRD:
    case ARM_INS_STRD: m.words = 2; break;
    default: break;
  }
  return m;
}

std::optional<FaultCheck> fault_check(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  const MemoryOperand m = memory_operand(insn);
  FaultCheck f;
  switch (insn.id) {
    case ARM_INS_LDRD:
    case ARM_INS_STRD:
    case ARM_INS_LDM:
    case ARM_INS_STM:
    case ARM_INS_LDMDB:
    case ARM_INS_STMDB:
      if (m.base == MemoryOperand::kNone || m.base == 13) return std::nullopt;
      f.kind = FaultCheck::Kind::MultiWord;
      f.reg = m.base;
      return f;
    case ARM_INS_UDIV:
    case ARM_INS_SDIV: {
      // Rd, Rn, Rm; or Rd, Rm with Rd the dividend too
      const int n = arm.op_count >= 3 ? 1 : 0, m = n + 1;
      if (arm.op_count < 2 || arm.operands[n].type != ARM_OP_REG || arm.operands[m].type != ARM_OP_REG)
        return std::nullopt;
      f.kind = FaultCheck::Kind::Divide;
      f.reg = static_cast<std::uint8_t>(reg_number(arm.operands[m].reg));
      f.dividend = static_cast<std::uint8_t>(reg_number(arm.operands[n].reg));
      f.is_signed = insn.id == ARM_INS_SDIV;
      return f;
    }
    case ARM_INS_LDR:
    case ARM_INS_STR:
    case ARM_INS_LDRH:
    case ARM_INS_STRH:
    case ARM_INS_LDRSH:
    case ARM_INS_LDRT:
    case ARM_INS_STRT:
    case ARM_INS_LDRHT:
    case ARM_INS_STRHT:
    case ARM_INS_LDRSHT: {
      if (m.base == MemoryOperand::kNone || m.base == 13 || m.base == 15) return std::nullopt;
      f.kind = FaultCheck::Kind::Single;
      f.reg = m.base;
      f.memory = m;
      const bool word =
          insn.id == ARM_INS_LDR || insn.id == ARM_INS_STR || insn.id == ARM_INS_LDRT || insn.id == ARM_INS_STRT;
      f.bytes = word ? 4 : 2;
      // post-indexed: the offset comes as an operand after the memory operand
      for (int i = 0; i + 1 < arm.op_count; ++i)
        if (arm.operands[i].type == ARM_OP_MEM) f.post = true;
      return f;
    }
    default: return std::nullopt;
  }
}

// The TRM's counts without the pipeline refill of a taken branch (charged by the board
// when the next block does not follow on) and without flash wait states.
Timed time_of(const cs_insn& insn) {
  const cs_arm& arm = insn.detail->arm;
  Timed t;
  const unsigned id = insn.id;
  unsigned list = 0;  // registers in a register list
  for (int i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_REG) ++list;
  if (is_single_load(id) || is_single_store(id)) {
    t.cycles = 2;
    t.single_access = true;
    const unsigned rt =
        arm.op_count > 0 && arm.operands[0].type == ARM_OP_REG ? reg_number(arm.operands[0].reg) : kNoReg;
    for (int i = 0; i < arm.op_count; ++i)
      if (arm.operands[i].type == ARM_OP_MEM) {
        const unsigned base = reg_number(arm.operands[i].mem.base), index = reg_number(arm.operands[i].mem.index);
        if (base != kNoReg) t.addr_regs |= 1u << base;
        if (index != kNoReg) t.addr_regs |= 1u << index;
      }
    if (is_single_load(id) && rt != 15) {
      t.single_load = true;
      t.load_dest = rt;
    }
    return t;
  }
  switch (id) {
    case ARM_INS_LDRD:
    case ARM_INS_STRD:
    case ARM_INS_LDREXD:
    case ARM_INS_STREXD:
      t.cycles = 3;  // 1 + N, N = 2 words
      break;
    case ARM_INS_LDM:
    case ARM_INS_LDMDB:
    case ARM_INS_STM:
    case ARM_INS_STMDB:
      t.cycles = 1 + (list > 0 ? list - 1 : 0);  // the base register is an operand too
      break;
    case ARM_INS_PUSH:
    case ARM_INS_POP: t.cycles = 1 + list; break;
    case ARM_INS_TBB:
    case ARM_INS_TBH:
      t.cycles = 2;  // the table load; the branch's refill follows
      break;
    case ARM_INS_MLA:
    case ARM_INS_MLS: t.cycles = 2; break;
    case ARM_INS_UMULL:
    case ARM_INS_SMULL:
      t.cycles = 5;  // 3-5 with early termination: the most
      break;
    case ARM_INS_UMLAL:
    case ARM_INS_SMLAL:
      t.cycles = 7;  // 4-7: the most
      break;
    case ARM_INS_UDIV:
    case ARM_INS_SDIV:
      t.cycles = 2;  // 2-12 with early termination: the fewest here, the rest by the operands (divide_cycles)
      break;
    case ARM_INS_DSB:
    case ARM_INS_DMB:
    case ARM_INS_ISB:
      t.cycles = 2;  // 1 + B, the bus idle at once
      break;
    default: t.cycles = 1;  // data processing, MUL, MRS/MSR, IT, branches before their refill
  }
  return t;
}

// A literal load (LDR Rt, [PC, #d]) reads flash: the flash interface makes it wait the
// wait states, unless its 64-bit line is one the prefetch buffer holds (the line being
// executed, or with the buffer on the next one).
unsigned literal_wait(const cs_insn& insn, std::uint64_t line, const FlashTiming& flash) {
  const MemoryOperand m = memory_operand(insn);
  if (m.base != 15 || m.index != MemoryOperand::kNone) return 0;
  const std::uint64_t at = ((insn.address + 4) & ~std::uint64_t{3}) + static_cast<std::int64_t>(m.disp);
  const std::uint64_t literal_line = at >> 3;
  const bool buffered = literal_line == line || (flash.prefetch && literal_line == line + 1);
  return buffered ? 0 : flash.wait_states;
}

using Registers = std::array<Tracked, 16>;

std::int32_t immediate(const cs_arm& arm) {
  for (int i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_IMM) return arm.operands[i].imm;
  return 0;
}

bool has_immediate(const cs_arm& arm) {
  for (int i = 0; i < arm.op_count; ++i)
    if (arm.operands[i].type == ARM_OP_IMM) return true;
  return false;
}

// The base register moved by `by` bytes, only its two low bits known when `exact` is
// false; unknown when that may change them.
void move_by(Tracked& t, std::int32_t by, bool exact) {
  if (!exact && (by & 3)) t = Tracked{};
  t.add += by;
  t.exact = t.exact && exact;
}

// What the instruction leaves in the registers it writes, as far as the checks need:
// copies, additions of a constant and the write-back of a load or store are followed;
// any other write makes the register unknown.
void track(csh handle, const cs_insn& insn, bool conditional, Registers& regs) {
  const cs_arm& arm = insn.detail->arm;
  Registers before = regs;
  cs_regs read{}, written{};
  std::uint8_t nread = 0, nwritten = 0;
  if (cs_regs_access(handle, &insn, read, &nread, written, &nwritten) != CS_ERR_OK) {
    regs.fill(Tracked{});
    return;
  }
  for (unsigned i = 0; i < nwritten; ++i) {
    const unsigned r = reg_number(written[i]);
    if (r < 16) regs[r] = Tracked{};
  }
  if (conditional) return;
  const cs_arm_op* ops = arm.operands;
  const auto reg_op = [&](int i) {
    return i < arm.op_count && ops[i].type == ARM_OP_REG ? reg_number(ops[i].reg) : kNoReg;
  };
  switch (insn.id) {
    case ARM_INS_MOV: {
      const unsigned rd = reg_op(0), rm = reg_op(1);
      if (arm.op_count == 2 && rd < 15 && rm < 15 && ops[1].shift.value == 0) regs[rd] = before[rm];
      return;
    }
    case ARM_INS_ADD:
    case ARM_INS_ADDW:
    case ARM_INS_SUB:
    case ARM_INS_SUBW: {
      if (!has_immediate(arm)) return;
      const unsigned rd = reg_op(0), rn = arm.op_count == 2 ? rd : reg_op(1);
      if (rd >= 15 || rn >= 15) return;
      const std::int32_t imm = immediate(arm);
      regs[rd] = before[rn];
      if (regs[rd].known()) move_by(regs[rd], insn.id == ARM_INS_ADD || insn.id == ARM_INS_ADDW ? imm : -imm, true);
      return;
    }
    default: break;
  }
  if (!arm.writeback) return;
  const MemoryOperand m = memory_operand(insn);
  if (m.base >= 15) return;
  bool base_loaded = false;  // an LDM that loads its own base
  for (int i = 0; i < arm.op_count; ++i)
    if (ops[i].type == ARM_OP_REG && reg_number(ops[i].reg) == m.base && i > 0) base_loaded = true;
  if (base_loaded || (m.words == 0 && reg_op(0) == m.base)) return;
  Tracked t = before[m.base];
  if (!t.known()) return;
  if (m.words && insn.id != ARM_INS_LDRD && insn.id != ARM_INS_STRD) {
    move_by(t, (m.down ? -4 : 4) * static_cast<std::int32_t>(m.words), true);
  } else {
    // pre-indexed [Rn, #d]! or post-indexed [Rn], #d: the sign is not followed, only the low bits
    move_by(t, has_immediate(arm) ? immediate(arm) : m.disp, false);
  }
  regs[m.base] = t;
}

}  // namespace

CycleModel::CycleModel(std::uint32_t flash_base, std::uint32_t flash_size)
    : flash_base_(flash_base), flash_size_(flash_size), flash_(flash_size / 2) {
  csh h = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
    throw std::runtime_error("Capstone: cannot open a Thumb disassembler");
  cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = h;
}

CycleModel::~CycleModel() {
  csh h = handle_;
  cs_close(&h);
}

const BlockCost& CycleModel::decoded(std::uint32_t address, std::uint32_t size, const std::uint8_t* code, bool in_flash,
                                     const FlashTiming& flash) {
  BlockCost& b = slot(address);
  if (b.size != size || b.flash != flash || !b.count) b = decode(address, code, size, in_flash, flash);
  return b;
}

BlockCost& CycleModel::slot(std::uint32_t address) {
  if (address - flash_base_ >= flash_size_ && address >= flash_size_) return other_[address];
  auto& p = flash_[(address & (flash_size_ - 1)) >> 1];
  if (!p) p = std::make_unique<BlockCost>();
  return *p;
}

void CycleModel::forget() {
  for (auto& b : flash_) b.reset();
  other_.clear();
}

// Flash: the interface reads 64-bit lines, each after LATENCY wait states; the prefetch
// buffer reads the next line while the core executes the one before, so a line costs
// max(its instructions' cycles, 1 + LATENCY). Without the buffer every line waits.
BlockCost CycleModel::decode(std::uint32_t address, const std::uint8_t* code, std::uint32_t size, bool in_flash,
                             const FlashTiming& flash) const {
  BlockCost b;
  b.size = size;
  b.flash = flash;
  cs_insn* insns = nullptr;
  const std::size_t n = code ? cs_disasm(handle_, code, size, address, 0, &insns) : 0;
  std::uint32_t cycles = 0, decoded = 0, line_cycles = 0;
  Timed before;
  std::uint64_t last_line = 0;
  unsigned it_left = 0;  // instructions still inside an IT block
  Registers regs;
  for (unsigned r = 0; r < 15; ++r) regs[r] = Tracked{static_cast<std::uint8_t>(r), true, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const cs_insn& insn = insns[i];
    Timed t = time_of(insn);
    // a single load or store right after a single load pipelines its address phase
    if (t.single_access && before.single_load && !(t.addr_regs & (1u << before.load_dest))) t.cycles = 1;
    const std::uint32_t offset = static_cast<std::uint32_t>(insn.address) - address;
    const std::uint64_t line = insn.address >> 3;
    if (in_flash && t.single_load) t.cycles += literal_wait(insn, line, flash);
    if (in_flash && i > 0 && line != last_line) {
      const unsigned fetch = 1 + flash.wait_states;
      cycles += flash.prefetch ? (line_cycles < fetch ? fetch - line_cycles : 0) : flash.wait_states;
      line_cycles = 0;
    }
    cycles += t.cycles;
    line_cycles += t.cycles;
    b.offset.push_back(static_cast<std::uint16_t>(offset));
    b.after.push_back(cycles);
    b.memory.push_back(memory_operand(insn));
    b.in_it.push_back(it_left > 0);
    if (auto f = fault_check(insn)) {
      f->offset = static_cast<std::uint16_t>(offset);
      f->index = static_cast<std::uint16_t>(i);
      f->in_it = it_left > 0;
      f->base = regs[f->reg];
      if (f->memory.index != MemoryOperand::kNone) f->index_reg = regs[f->memory.index];
      b.check_kinds |= f->kind == FaultCheck::Kind::Single ? FaultCheck::kUnalignTrap : FaultCheck::kAlways;
      b.checks.push_back(*f);
    }
    track(handle_, insn, it_left > 0, regs);
    if (it_left) --it_left;
    if (insn.id == ARM_INS_IT) it_left = static_cast<unsigned>(std::strlen(insn.mnemonic)) - 1;  // "it", "ite", ...
    decoded += insn.size;
    before = t;
    last_line = line;
  }
  if (insns) cs_free(insns, n);
  // Whatever Capstone did not decode (an undefined instruction ends a block) counts 1.
  for (std::uint32_t off = decoded; off < size; off += 2) {
    b.offset.push_back(static_cast<std::uint16_t>(off));
    b.after.push_back(++cycles);
    b.memory.emplace_back();
    b.in_it.push_back(false);
  }
  b.count = static_cast<std::uint32_t>(b.after.size());
  b.total = cycles;
  return b;
}

}  // namespace vboard
