#include "core/scs.hpp"

#include <string>

namespace vboard {

std::string hex(std::uint32_t v);  // "0x%08X" (board.cpp)

namespace {

std::uint32_t lane(std::uint32_t word, std::uint32_t offset, unsigned bytes) {
  const std::uint32_t v = word >> (8 * (offset & 3));
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

}  // namespace

void add_core_devices(Board& board) {
  board.add<ScnScb>();
  board.add<SysTick>();
  board.add<NvicRegs>();
  board.add<Scb>();
  auto& debug = board.add<CoreDebug>();
  auto& dwt = board.add<Dwt>();
  debug.set_dwt(&dwt);
  dwt.set_debug(&debug);
  board.add<Stir>();
}

// ---------------------------------------------------------------- ICTR, ACTLR

std::uint32_t ScnScb::read(std::uint32_t offset, unsigned bytes) {
  // ICTR: INTLINESNUM 1, lines 32..63 exist
  return lane((offset & ~3u) == 4 ? 1u : 0u, offset, bytes);
}

void ScnScb::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if ((offset & ~3u) == 8 && value != 0)
    misuse(offset, "ACTLR changes (DISMCYCINT, DISDEFWBUF, DISFOLD) are not modelled");
}

// ---------------------------------------------------------------- SCB

void Scb::reset() {
  vtor_ = 0;
  scr_ = 0;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  ccr_ = 0;  // the r1p1 core (CPUID 0x411FC231) resets STKALIGN to 0; r2p0 set it
  shcsr_enables_ = 0;
}

std::uint32_t Scb::read_word(std::uint32_t offset) {
  Nvic& nvic = board().nvic();
  switch (offset) {
    case 0x00: return kCpuid;
    case 0x04: {
      const unsigned active = board().current_exception();
      std::uint32_t v = active;
      const auto pending = nvic.highest_pending();
      if (pending) v |= (*pending & 0x1FF) << 12;
      for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq)
        if (nvic.pending(16 + irq)) v |= 1u << 22;  // ISRPENDING
      if (nvic.active_count() <= 1) v |= 1u << 11;  // RETTOBASE
      if (nvic.pending(Nvic::kNmi)) v |= 1u << 31;
      if (nvic.pending(Nvic::kPendSv)) v |= 1u << 28;
      if (nvic.pending(Nvic::kSysTick)) v |= 1u << 26;
      return v;
    }
    case 0x08: return vtor_;
    case 0x0C: return 0xFA050000u | nvic.prigroup() << 8;
    case 0x10: return scr_;
    case 0x14: return ccr_;
    case 0x18:
    case 0x1C:
    case 0x20: {
      std::uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) v |= std::uint32_t{nvic.priority_byte(4 + (offset - 0x18) + i)} << (8 * i);
      return v;
    }
    case 0x24: {
      std::uint32_t v = shcsr_enables_;
      const std::pair<unsigned, unsigned> bits[] = {{Nvic::kMemManage, 0}, {Nvic::kBusFault, 1}, {Nvic::kUsageFault, 3},
                                                    {Nvic::kSvcall, 7},    {Nvic::kDebugMon, 8}, {Nvic::kPendSv, 10},
                                                    {Nvic::kSysTick, 11}};
      for (auto [e, bit] : bits)
        if (nvic.active(e)) v |= 1u << bit;
      if (nvic.pending(Nvic::kUsageFault)) v |= 1u << 12;
      if (nvic.pending(Nvic::kMemManage)) v |= 1u << 13;
      if (nvic.pending(Nvic::kBusFault)) v |= 1u << 14;
      if (nvic.pending(Nvic::kSvcall)) v |= 1u << 15;
      return v;
    }
    case 0x28: return cfsr_;
    case 0x2C: return hfsr_;
    case 0x34: return mmfar_;
    case 0x38: return bfar_;
    case 0x30:
    case 0x3C: return 0;           // DFSR (no debugger), AFSR (none on this part)
    case 0x40: return 0x00000030;  // ID_PFR0: Thumb-2
    case 0x44: return 0x00000200;  // ID_PFR1: M profile
    case 0x48: return 0x00100000;  // ID_DFR0
    case 0x50: return 0x00100030;  // ID_MMFR0
    case 0x58: return 0x01000000;  // ID_MMFR2
    case 0x60: return 0x01141110;  // ID_ISAR0
    case 0x64: return 0x02111000;
    case 0x68: return 0x21112231;
    case 0x6C: return 0x01111110;
    case 0x70: return 0x01310102;
    default: return 0;
  }
}

std::uint32_t Scb::read(std::uint32_t offset, unsigned bytes) { return lane(read_word(offset & ~3u), offset, bytes); }

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  Nvic& nvic = board().nvic();
  if (offset >= 0x18 && offset < 0x24) {  // SHPR1-3 take byte, halfword and word writes
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned exception = 4 + (offset - 0x18) + i;
      const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      const bool implemented = exception == 4 || exception == 5 || exception == 6 || exception == 11 ||
                               exception == 12 || exception == 14 || exception == 15;
      if (implemented) nvic.set_priority_byte(exception, byte);
    }
    return;
  }
  if (offset >= 0x28 && offset < 0x2C) {  // CFSR and its MMFSR, BFSR, UFSR parts: write one to clear
    cfsr_ &= ~((bytes == 4 ? value : value & ((1u << (8 * bytes)) - 1)) << (8 * (offset & 3)));
    return;
  }
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to a word-only SCB register");
    return;
  }
  switch (offset) {
    case 0x04:
      if (value & (1u << 31)) nvic.set_pending(Nvic::kNmi, true);
      if (value & (1u << 28)) nvic.set_pending(Nvic::kPendSv, true);
      if (value & (1u << 27)) nvic.set_pending(Nvic::kPendSv, false);
      if (value & (1u << 26)) nvic.set_pending(Nvic::kSysTick, true);
      if (value & (1u << 25)) nvic.set_pending(Nvic::kSysTick, false);
      break;
    case 0x08:
      vtor_ = value & 0x3FFFFF80;
      if (vtor_ != value)
        misuse(offset, "VTOR written with bits outside TBLOFF (bits 29:7)");
      else if (value % kTableAlignment)
        misuse(offset, "VTOR " + hex(value) + " is not aligned to " + std::to_string(kTableAlignment) +
                           " bytes, the vector table's size rounded up to a power of two: the core would take "
                           "its vectors from the wrong place");
      break;
    case 0x0C:
      if ((value >> 16) != 0x05FA) {
        misuse(offset, "AIRCR written without VECTKEY 0x05FA: the hardware ignores the write");
        break;
      }
      if (value & 3) {
        misuse(offset, "VECTRESET/VECTCLRACTIVE are for debuggers only");
        break;
      }
      nvic.set_prigroup((value >> 8) & 7);
      if (value & 4) board().request_reset();
      break;
    case 0x10: scr_ = value & 0x16; break;
    case 0x14: ccr_ = value & 0x31B; break;
    case 0x24:
      shcsr_enables_ = value & 0x70000;
      nvic.set_fault_enables(value & (1u << 16), value & (1u << 17), value & (1u << 18));
      break;
    case 0x2C:
      hfsr_ &= ~value;  // write one to clear
      break;
    case 0x34: mmfar_ = value; break;
    case 0x38: bfar_ = value; break;
    case 0x30:
    case 0x3C: break;
    default: misuse(offset, "write to a read-only or reserved SCB register");
  }
}

// ---------------------------------------------------------------- NVIC

std::uint32_t NvicRegs::read(std::uint32_t offset, unsigned bytes) {
  Nvic& nvic = board().nvic();
  if (offset >= 0x300) {  // IPR bytes
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned irq = offset - 0x300 + i;
      if (irq < Nvic::kIrqs) v |= std::uint32_t{nvic.priority_byte(16 + irq)} << (8 * i);
    }
    return v;
  }
  const unsigned group = (offset & 0x7F) / 4;
  std::uint32_t word = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const unsigned irq = group * 32 + bit;
    if (irq >= Nvic::kIrqs) break;
    bool set = false;
    switch (offset & 0x380) {
      case 0x000:
      case 0x080: set = nvic.enabled(16 + irq); break;
      case 0x100:
      case 0x180: set = nvic.pending(16 + irq); break;
      case 0x200: set = nvic.active(16 + irq); break;
      default: break;
    }
    if (set) word |= 1u << bit;
  }
  return lane(word, offset, bytes);
}

void NvicRegs::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  Nvic& nvic = board().nvic();
  if (offset >= 0x300) {
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned irq = offset - 0x300 + i;
      if (irq < Nvic::kIrqs) nvic.set_priority_byte(16 + irq, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return;
  }
  const unsigned first = ((offset & 0x7F) / 4) * 32 + (offset & 3) * 8;
  for (unsigned bit = 0; bit < 8 * bytes; ++bit) {
    if (!(value & (1u << bit))) continue;
    const unsigned irq = first + bit;
    if (irq >= Nvic::kIrqs) continue;
    switch (offset & 0x380) {
      case 0x000: nvic.set_enabled(16 + irq, true); break;
      case 0x080: nvic.set_enabled(16 + irq, false); break;
      case 0x100: nvic.set_pending(16 + irq, true); break;
      case 0x180: nvic.set_pending(16 + irq, false); break;
      case 0x200: misuse(offset, "write to the read-only IABR"); return;
      default: misuse(offset, "write to a reserved NVIC register"); return;
    }
  }
}

void Stir::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if ((value & 0x1FF) >= Nvic::kIrqs) {
    misuse(offset, "STIR names interrupt " + std::to_string(value & 0x1FF) + ", which this part lacks");
    return;
  }
  board().nvic().set_pending(16 + (value & 0x1FF), true);
}

// ---------------------------------------------------------------- SysTick

void SysTick::reset() {
  ctrl_ = 0;
  load_ = 0;
  val0_ = 0;
  countflag_ = false;
  origin_ = board().now();
  event_ = 0;
  period_ = period();
}

void SysTick::start() {
  board().on_clock_change([this] {
    rebase();
    arm();
  });
}

Tick SysTick::period() const {
  const Tick per_hclk = board().clocks().hclk_ticks;
  return (ctrl_ & 4) ? per_hclk : per_hclk * 8;  // CLKSOURCE: core clock, else HCLK/8
}

std::uint32_t SysTick::value() {
  if (!(ctrl_ & 1)) return val0_;
  const std::uint64_t k = (board().now() - origin_) / period_;
  if (k <= val0_) return static_cast<std::uint32_t>(val0_ - k);
  if (load_ == 0) return 0;
  return static_cast<std::uint32_t>(load_ - (k - val0_ - 1) % (std::uint64_t{load_} + 1));
}

void SysTick::rebase() {
  const Tick now = board().now();
  if (ctrl_ & 1) {
    // stay on the clock grid: the new origin is the last SysTick clock edge
    const std::uint64_t k = (now - origin_) / period_;
    val0_ = value();
    origin_ += k * period_;
  } else {
    origin_ = now;
  }
  period_ = period();
}

void SysTick::arm() {
  if (event_) board().cancel(event_);
  event_ = 0;
  if (!(ctrl_ & 1)) return;
  const std::uint64_t k = (board().now() - origin_) / period_;
  std::uint64_t next;
  if (k < val0_) {
    next = val0_;
  } else {
    if (load_ == 0) return;  // stays at 0, no more counts from 1 to 0
    // cppcheck-suppress uninitvar ; an assignment, not a use (cppcheck 2.10 misreads it)
    next = val0_ + ((k - val0_) / (std::uint64_t{load_} + 1) + 1) * (std::uint64_t{load_} + 1);
  }
  next_zero_ = origin_ + next * period_;
  event_ = board().schedule_at(next_zero_, [this](Tick due) { on_zero(due); });
}

void SysTick::on_zero(Tick due) {
  event_ = 0;
  countflag_ = true;
  ++wraps_;
  if (ctrl_ & 2) board().nvic().set_pending(Nvic::kSysTick, true);
  // the next count to zero is one full reload period later
  if (load_ != 0) {
    next_zero_ = due + (std::uint64_t{load_} + 1) * period_;
    event_ = board().schedule_at(next_zero_, [this](Tick d) { on_zero(d); });
  }
}

std::optional<SysTick::Phase> SysTick::phase() const {
  if (!event_ || next_zero_ < board().now()) return std::nullopt;
  return Phase{ctrl_, load_, val0_, countflag_, origin_, period_, next_zero_ - board().now()};
}

void SysTick::skip(Tick ticks, std::uint64_t zeros) {
  // each count to zero of the skipped time would have set COUNTFLAG and pended the
  // exception again; both are already set, and the fast path saw them stay so
  board().cancel(event_);
  next_zero_ += ticks;
  wraps_ += zeros;
  event_ = board().schedule_at(next_zero_, [this](Tick d) { on_zero(d); });
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x0:
      v = ctrl_ | (countflag_ ? 1u << 16 : 0u);
      if (!board().debugger_reading()) countflag_ = false;  // a debug probe's read leaves it
      break;
    case 0x4: v = load_; break;
    case 0x8: v = value(); break;
    case 0xC: v = 0x00002328; break;  // CALIB: TENMS for 9 MHz (72 MHz / 8)
  }
  return lane(v, offset, bytes);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to a SysTick register");
    return;
  }
  switch (offset) {
    case 0x0:
      rebase();  // on the old settings
      ctrl_ = value & 7;
      period_ = period();
      if (!(value & 1)) origin_ = board().now();
      break;
    case 0x4:
      if (value > 0xFFFFFF) misuse(offset, "LOAD above 0xFFFFFF: the upper bits are lost");
      rebase();
      load_ = value & 0xFFFFFF;
      break;
    case 0x8:
      // any write clears the counter and COUNTFLAG; the next clock reloads
      rebase();
      val0_ = 0;
      countflag_ = false;
      break;
    default: misuse(offset, "write to the read-only CALIB register"); return;
  }
  arm();
}

// ---------------------------------------------------------------- DWT and DEMCR

void Dwt::reset() {
  ctrl_ = 0x40000000;
  base_ = 0;
  since_ = board().cpu_cycles();
  regs_ = {};
}

bool Dwt::counting() const { return (ctrl_ & 1) && debug_ && debug_->trace_enabled(); }

std::uint32_t Dwt::cyccnt() const { return cyccnt_at(board().cpu_cycles()); }

std::uint32_t Dwt::cyccnt_at(std::uint64_t cpu_cycles) const {
  if (!counting()) return base_;
  return static_cast<std::uint32_t>(base_ + (cpu_cycles - since_));
}

void Dwt::rebase() {
  base_ = cyccnt();
  since_ = board().cpu_cycles();
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v;
  switch (offset & ~3u) {
    case 0x0: v = ctrl_; break;
    case 0x4: v = cyccnt(); break;
    default: v = regs_[offset / 4]; break;
  }
  return lane(v, offset, bytes);
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to a DWT register");
    return;
  }
  if (!debug_->trace_enabled()) {
    misuse(offset, "DWT written while DEMCR.TRCENA is 0: the unit is not powered and ignores it");
    return;
  }
  switch (offset) {
    case 0x0:
      rebase();
      ctrl_ = 0x40000000 | (value & 0x0FFFFFFF);
      break;
    case 0x4:
      base_ = value;
      since_ = board().cpu_cycles();
      break;
    default: regs_[offset / 4] = value;
  }
}

std::uint32_t CoreDebug::read(std::uint32_t offset, unsigned bytes) {
  return lane((offset & ~3u) == 0xC ? demcr_ : 0, offset, bytes);
}

void CoreDebug::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if ((offset & ~3u) != 0xC) return;  // DHCSR, DCRSR, DCRDR: for a debugger; none is attached
  std::uint32_t word = demcr_;
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t mask = (bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1)) << shift;
  word = (word & ~mask) | ((value << shift) & mask);
  if (dwt_) dwt_->rebase();
  demcr_ = word & 0x010F07F1;
}

}  // namespace vboard
