/*
 * Models the core's memory-mapped system registers: the auxiliary control block, SCB, NVIC banks,
 * STIR, SysTick, DWT and CoreDebug. Each device's read and write take an offset from its base and
 * an access size of 1, 2 or 4 bytes; reads build the whole word and lane() picks the bytes asked
 * for. Exception state lives in Nvic, so SCB and NVIC registers read it and write through its
 * setters. SysTick keeps no running counter but derives its value from scheduler time and
 * schedules one event per count to zero, and DWT derives CYCCNT from the core's cycle count the
 * same way.
 */
#include "core/scs.hpp"

#include <string>
#include <utility>

#include "register_map.hpp"

namespace vboard {

namespace {

// Shifts the addressed byte down and masks to the access width: word 0x12345678 at offset 2 with 2
// bytes gives 0x1234. Width 4 skips the mask because 1u << 32 is undefined.
std::uint32_t lane(std::uint32_t word, std::uint32_t offset, unsigned bytes) {
  const std::uint32_t v = word >> (8 * (offset & 3));
  return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

// The core's system registers, as the STM32F10xxx Cortex-M3 programming manual (PM0056,
// chapter 4) names them, offsets from each device's base.

// SCnSCB (PM0056 4.4 and the Cortex-M3 TRM)
constexpr Register ICTR{"ICTR", 0x004, 0x0000'0001, {{"INTLINESNUM", 0, 4, Access::r}}};  // lines 32..63 exist
// Its fields only name the bits: ScnScb reads ACTLR as 0 and reports any nonzero write.
constexpr Register ACTLR{"ACTLR", 0x008, 0, {{"DISMCYCINT", 0}, {"DISDEFWBUF", 1}, {"DISFOLD", 2}}};

// SCB (PM0056 4.4)
constexpr Register CPUID{"CPUID",
                         0x00,
                         0x411F'C231,  // Cortex-M3 r1p1, as in the STM32F10x
                         {{"Revision", 0, 4, Access::r},
                          {"PartNo", 4, 12, Access::r},
                          {"Constant", 16, 4, Access::r},
                          {"Variant", 20, 4, Access::r},
                          {"Implementer", 24, 8, Access::r}}};
namespace icsr {
// VECTACTIVE, RETTOBASE, VECTPENDING and ISRPENDING are computed in read_icsr from Nvic state; the
// set and clear bits act only in Scb::write.
constexpr Field VECTACTIVE{"VECTACTIVE", 0, 9, Access::r}, RETTOBASE{"RETTOBASE", 11, 1, Access::r},
    VECTPENDING{"VECTPENDING", 12, 10, Access::r}, ISRPENDING{"ISRPENDING", 22, 1, Access::r},
    PENDSTCLR{"PENDSTCLR", 25, 1, Access::w}, PENDSTSET{"PENDSTSET", 26}, PENDSVCLR{"PENDSVCLR", 27, 1, Access::w},
    PENDSVSET{"PENDSVSET", 28}, NMIPENDSET{"NMIPENDSET", 31};
}
constexpr Register ICSR{"ICSR",
                        0x04,
                        0,
                        {icsr::VECTACTIVE, icsr::RETTOBASE, icsr::VECTPENDING, icsr::ISRPENDING, icsr::PENDSTCLR,
                         icsr::PENDSTSET, icsr::PENDSVCLR, icsr::PENDSVSET, icsr::NMIPENDSET}};
// TBLOFF spans bits 7 to 29, so VTOR.writable() drops the low seven bits and the top two of a
// written value.
constexpr Register VTOR{"VTOR", 0x08, 0, {{"TBLOFF", 7, 23}}};
namespace aircr {
constexpr Field VECTRESET{"VECTRESET", 0, 1, Access::w}, VECTCLRACTIVE{"VECTCLRACTIVE", 1, 1, Access::w},
    SYSRESETREQ{"SYSRESETREQ", 2, 1, Access::w}, PRIGROUP{"PRIGROUP", 8, 3}, ENDIANESS{"ENDIANESS", 15, 1, Access::r},
    VECTKEY{"VECTKEY", 16, 16};
// Writes must carry 0x05FA in the top half; reads return 0xFA05 there, as the AIRCR reset value
// below holds it.
constexpr std::uint32_t kKey = 0x05FA, kKeyRead = 0xFA05;  // VECTKEY written, VECTKEYSTAT read
}  // namespace aircr
constexpr Register AIRCR{
    "AIRCR",
    0x0C,
    0xFA05'0000,
    {aircr::VECTRESET, aircr::VECTCLRACTIVE, aircr::SYSRESETREQ, aircr::PRIGROUP, aircr::ENDIANESS, aircr::VECTKEY}};
// SCR bits are only stored and read back here; nothing in this code acts on them.
constexpr Register SCR{"SCR", 0x10, 0, {{"SLEEPONEXIT", 1}, {"SLEEPDEEP", 2}, {"SEVONPEND", 4}}};
constexpr Register CCR{
    "CCR",
    0x14,
    0,  // the r1p1 core resets STKALIGN to 0; r2p0 sets it
    {ccr::NONBASETHRDENA, ccr::USERSETMPEND, ccr::UNALIGN_TRP, ccr::DIV_0_TRP, ccr::BFHFNMIGN, ccr::STKALIGN}};
// PRI_n: the priority byte of system exception n
constexpr Register SHPR1{"SHPR1", 0x18, 0, {{"PRI_4", 0, 8}, {"PRI_5", 8, 8}, {"PRI_6", 16, 8}}};
// SHPR2 names only PRI_11 in its top byte; writes to its lower three bytes are dropped in
// Scb::write.
constexpr Register SHPR2{"SHPR2", 0x1C, 0, {{"PRI_11", 24, 8}}};
constexpr Register SHPR3{"SHPR3", 0x20, 0, {{"PRI_14", 16, 8}, {"PRI_15", 24, 8}}};
// The exception number of a priority byte is 4 plus its distance from SHPR1: byte 3 of SHPR2, at
// 0x1F, gives 4 + 7 = 11, SVCall, and byte 2 of SHPR3 gives 4 + 10 = 14, PendSV.
constexpr unsigned kFirstShprException = 4;  // PRI_4, the lowest byte of SHPR1
namespace shcsr {
constexpr Field MEMFAULTACT{"MEMFAULTACT", 0}, BUSFAULTACT{"BUSFAULTACT", 1}, USGFAULTACT{"USGFAULTACT", 3},
    SVCALLACT{"SVCALLACT", 7}, MONITORACT{"MONITORACT", 8}, PENDSVACT{"PENDSVACT", 10}, SYSTICKACT{"SYSTICKACT", 11},
    USGFAULTPENDED{"USGFAULTPENDED", 12}, MEMFAULTPENDED{"MEMFAULTPENDED", 13}, BUSFAULTPENDED{"BUSFAULTPENDED", 14},
    SVCALLPENDED{"SVCALLPENDED", 15}, MEMFAULTENA{"MEMFAULTENA", 16}, BUSFAULTENA{"BUSFAULTENA", 17},
    USGFAULTENA{"USGFAULTENA", 18};
}
// Only the three ENA bits are stored; the ACT and PENDED bits are read live from Nvic in
// read_shcsr.
constexpr Register SHCSR{
    "SHCSR",
    0x24,
    0,
    {shcsr::MEMFAULTACT, shcsr::BUSFAULTACT, shcsr::USGFAULTACT, shcsr::SVCALLACT, shcsr::MONITORACT, shcsr::PENDSVACT,
     shcsr::SYSTICKACT, shcsr::USGFAULTPENDED, shcsr::MEMFAULTPENDED, shcsr::BUSFAULTPENDED, shcsr::SVCALLPENDED,
     shcsr::MEMFAULTENA, shcsr::BUSFAULTENA, shcsr::USGFAULTENA}};
// The three parts are byte-addressable, so Scb::write clears them on byte and halfword writes too.
constexpr Register CFSR{
    "CFSR", 0x28, 0, {{"MMFSR", 0, 8, Access::rc_w1}, {"BFSR", 8, 8, Access::rc_w1}, {"UFSR", 16, 16, Access::rc_w1}}};
constexpr Register HFSR{
    "HFSR",
    0x2C,
    0,
    {{"VECTTBL", 1, 1, Access::rc_w1}, {"FORCED", 30, 1, Access::rc_w1}, {"DEBUG_VT", 31, 1, Access::rc_w1}}};
// Scb reads DFSR and AFSR as 0 and ignores writes to them.
constexpr Register DFSR{"DFSR", 0x30, 0, {{"DFSR", 0, 5, Access::rc_w1}}};  // for a debugger
constexpr Register MMFAR{"MMFAR", 0x34, 0, {{"MMFAR", 0, 32}}};
constexpr Register BFAR{"BFAR", 0x38, 0, {{"BFAR", 0, 32}}};
constexpr Register AFSR{"AFSR", 0x3C, 0, {{"IMPDEF", 0, 32}}};  // none on this part
// The processor feature registers (ARMv7-M B4.1.2): identification values only.
constexpr Register ID_PFR0{"ID_PFR0", 0x40, 0x0000'0030, {}};  // Thumb-2
constexpr Register ID_PFR1{"ID_PFR1", 0x44, 0x0000'0200, {}};  // M profile
constexpr Register ID_DFR0{"ID_DFR0", 0x48, 0x0010'0000, {}};
constexpr Register ID_MMFR0{"ID_MMFR0", 0x50, 0x0010'0030, {}};
constexpr Register ID_MMFR2{"ID_MMFR2", 0x58, 0x0100'0000, {}};
constexpr Register ID_ISAR0{"ID_ISAR0", 0x60, 0x0114'1110, {}};
constexpr Register ID_ISAR1{"ID_ISAR1", 0x64, 0x0211'1000, {}};
constexpr Register ID_ISAR2{"ID_ISAR2", 0x68, 0x2111'2231, {}};
constexpr Register ID_ISAR3{"ID_ISAR3", 0x6C, 0x0111'1110, {}};
constexpr Register ID_ISAR4{"ID_ISAR4", 0x70, 0x0131'0102, {}};
// Looked up by offset in the default case of Scb::read_word; writes to these offsets fall through
// to the misuse report.
constexpr RegisterMap kIdRegisters{ID_PFR0,  ID_PFR1,  ID_DFR0,  ID_MMFR0, ID_MMFR2,
                                   ID_ISAR0, ID_ISAR1, ID_ISAR2, ID_ISAR3, ID_ISAR4};

// NVIC (PM0056 4.3): banks of 32-bit registers, one bit per interrupt, then a byte each
constexpr Register ISER0{"NVIC_ISER0", 0x000, 0, {{"SETENA", 0, 32, Access::rs}}};
constexpr Register ICER0{"NVIC_ICER0", 0x080, 0, {{"CLRENA", 0, 32, Access::rc_w1}}};
constexpr Register ISPR0{"NVIC_ISPR0", 0x100, 0, {{"SETPEND", 0, 32, Access::rs}}};
constexpr Register ICPR0{"NVIC_ICPR0", 0x180, 0, {{"CLRPEND", 0, 32, Access::rc_w1}}};
constexpr Register IABR0{"NVIC_IABR0", 0x200, 0, {{"ACTIVE", 0, 32, Access::r}}};
constexpr Register IPR0{"NVIC_IPR0", 0x300, 0, {{"IP_0", 0, 8}, {"IP_1", 8, 8}, {"IP_2", 16, 8}, {"IP_3", 24, 8}}};
// Each kind of NVIC register is a bank of 0x80 bytes, so offset / 0x80 picks the kind and (offset
// % 0x80) / 4 the register in it: 0x104 is ISPR1, interrupts 32 to 63.
constexpr std::uint32_t kBankSize = 0x80;  // from ISER0 to ICER0
constexpr Field INTID{"INTID", 0, 9, Access::w};
// STIR sits at its own base, so its offset is 0; INTID is nine bits wide, wider than the 60 lines
// here.
constexpr Register STIR{"STIR", 0x0, 0, {INTID}};

// SysTick (PM0056 4.5)
namespace stk_ctrl {
constexpr Field ENABLE{"ENABLE", 0}, TICKINT{"TICKINT", 1}, CLKSOURCE{"CLKSOURCE", 2},
    COUNTFLAG{"COUNTFLAG", 16, 1, Access::r};
}
constexpr Register STK_CTRL{
    "STK_CTRL", 0x0, 0, {stk_ctrl::ENABLE, stk_ctrl::TICKINT, stk_ctrl::CLKSOURCE, stk_ctrl::COUNTFLAG}};
constexpr Field RELOAD{"RELOAD", 0, 24};
constexpr Register STK_LOAD{"STK_LOAD", 0x4, 0, {RELOAD}};
constexpr Register STK_VAL{"STK_VAL", 0x8, 0, {{"CURRENT", 0, 24}}};
constexpr Register STK_CALIB{"STK_CALIB",
                             0xC,
                             0x0000'2328,  // TENMS for 9 MHz (72 MHz / 8)
                             {{"TENMS", 0, 24, Access::r}, {"SKEW", 30, 1, Access::r}, {"NOREF", 31, 1, Access::r}}};

// DWT and CoreDebug (ARMv7-M C1.8 and C1.6)
constexpr Field NUMCOMP{"NUMCOMP", 28, 4, Access::r}, CYCCNTENA{"CYCCNTENA", 0};
constexpr Register DWT_CTRL{"DWT_CTRL", 0x0, 0x4000'0000, {CYCCNTENA, NUMCOMP}};  // NUMCOMP = 4
constexpr Register DWT_CYCCNT{"DWT_CYCCNT", 0x4, 0, {{"CYCCNT", 0, 32}}};
constexpr Register DEMCR{"DEMCR",
                         0xC,
                         0,
                         {{"VC_CORERESET", 0},
                          {"VC_MMERR", 4},
                          {"VC_NOCPERR", 5},
                          {"VC_CHKERR", 6},
                          {"VC_STATERR", 7},
                          {"VC_BUSERR", 8},
                          {"VC_INTERR", 9},
                          {"VC_HARDERR", 10},
                          {"MON_EN", 16},
                          {"MON_PEND", 17},
                          {"MON_STEP", 18},
                          {"MON_REQ", 19},
                          {"TRCENA", 24}}};

}  // namespace

// ---------------------------------------------------------------- ICTR, ACTLR

std::uint32_t ScnScb::read(std::uint32_t offset, unsigned bytes) {
  // ICTR: INTLINESNUM 1, lines 32..63 exist
  return lane((offset & ~3u) == ICTR.offset ? ICTR.reset : 0u, offset, bytes);
}

// Nothing is stored: ACTLR always reads 0, so a nonzero write only raises a misuse report.
void ScnScb::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if ((offset & ~3u) == ACTLR.offset && value != 0)
    misuse(offset, "ACTLR changes (DISMCYCINT, DISDEFWBUF, DISFOLD) are not modelled");
}

// ---------------------------------------------------------------- SCB

void Scb::reset() {
  // Only the SCB's own copies are restored; priorities, PRIGROUP and the pending and active bits
  // live in Nvic and are not touched here.
  vtor_ = VTOR.reset;
  scr_ = SCR.reset;
  cfsr_ = CFSR.reset;
  hfsr_ = HFSR.reset;
  mmfar_ = MMFAR.reset;
  bfar_ = BFAR.reset;
  ccr_ = CCR.reset;
  shcsr_enables_ = SHCSR.reset;
}

// Offsets arrive word-aligned from Scb::read; known registers answer first, then the ID table, and
// anything else reads 0.
std::uint32_t Scb::read_word(std::uint32_t offset) {
  Nvic& nvic = nvic_;
  switch (offset) {
    case CPUID.offset: return kCpuid;
    case ICSR.offset: return read_icsr();
    case VTOR.offset: return vtor_;
    // Every other AIRCR bit reads 0: SYSRESETREQ, VECTRESET and VECTCLRACTIVE are write-only and
    // ENDIANESS is 0.
    case AIRCR.offset: return aircr::VECTKEY.place(aircr::kKeyRead) | aircr::PRIGROUP.place(nvic.prigroup());
    case SCR.offset: return scr_;
    case CCR.offset: return ccr_;
    case SHPR1.offset:
    case SHPR2.offset:
    case SHPR3.offset: {
      std::uint32_t v = 0;
      // Reads the four bytes starting at this register's first exception; reserved bytes read 0
      // because writes to them are dropped and Nvic::reset clears all bytes.
      for (unsigned i = 0; i < 4; ++i)
        v |= std::uint32_t{nvic.priority_byte(kFirstShprException + (offset - SHPR1.offset) + i)} << (8 * i);
      return v;
    }
    case SHCSR.offset: return read_shcsr();
    case CFSR.offset: return cfsr_;
    case HFSR.offset: return hfsr_;
    case MMFAR.offset: return mmfar_;
    case BFAR.offset: return bfar_;
    case DFSR.offset:
    case AFSR.offset: return 0;  // no debugger, and none on this part
    default: {
      const Register* id = kIdRegisters.find(offset);
      return id ? id->reset : 0;
    }
  }
}

std::uint32_t Scb::read_icsr() {
  using namespace icsr;
  Nvic& nvic = nvic_;
  // VECTACTIVE comes from the core rather than Nvic's active bits: with several exceptions active
  // only the running one is reported.
  std::uint32_t v = VECTACTIVE.place(core_.current_exception());
  const auto pending = nvic.highest_pending();
  // VECTPENDING names what highest_pending picks, so a pending but disabled exception does not
  // show; with nothing to take the field stays 0.
  if (pending) v |= VECTPENDING.place(*pending);
  // ISRPENDING looks at device interrupts only, enabled or not.
  for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq)
    if (nvic.pending(16 + irq)) v |= ISRPENDING.mask();
  // Set when at most one exception is active, so with none active the bit is set too.
  if (nvic.active_count() <= 1) v |= RETTOBASE.mask();
  if (nvic.pending(Nvic::kNmi)) v |= NMIPENDSET.mask();
  if (nvic.pending(Nvic::kPendSv)) v |= PENDSVSET.mask();
  if (nvic.pending(Nvic::kSysTick)) v |= PENDSTSET.mask();
  return v;
}

std::uint32_t Scb::read_shcsr() {
  using namespace shcsr;
  Nvic& nvic = nvic_;
  // Starts from the stored enable bits; active and pending bits are added from Nvic's current
  // state.
  std::uint32_t v = shcsr_enables_;
  const std::pair<unsigned, Field> active[] = {{Nvic::kMemManage, MEMFAULTACT},  {Nvic::kBusFault, BUSFAULTACT},
                                               {Nvic::kUsageFault, USGFAULTACT}, {Nvic::kSvcall, SVCALLACT},
                                               {Nvic::kDebugMon, MONITORACT},    {Nvic::kPendSv, PENDSVACT},
                                               {Nvic::kSysTick, SYSTICKACT}};
  for (const auto& [e, field] : active)
    if (nvic.active(e)) v |= field.mask();
  const std::pair<unsigned, Field> pended[] = {{Nvic::kUsageFault, USGFAULTPENDED},
                                               {Nvic::kMemManage, MEMFAULTPENDED},
                                               {Nvic::kBusFault, BUSFAULTPENDED},
                                               {Nvic::kSvcall, SVCALLPENDED}};
  for (const auto& [e, field] : pended)
    if (nvic.pending(e)) v |= field.mask();
  return v;
}

// A byte read at 0x1F computes the whole SHPR2 word and returns its top byte, PRI_11.
std::uint32_t Scb::read(std::uint32_t offset, unsigned bytes) { return lane(read_word(offset & ~3u), offset, bytes); }

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  Nvic& nvic = nvic_;
  // Covers 0x18 to 0x23 byte by byte; bytes of exceptions 7 to 10 and 13 are not in the list and
  // are dropped without a report.
  if (offset >= SHPR1.offset && offset < SHPR3.offset + 4) {  // SHPR1-3 take byte, halfword and word writes
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned exception = kFirstShprException + (offset - SHPR1.offset) + i;
      const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
      const bool implemented = exception == Nvic::kMemManage || exception == Nvic::kBusFault ||
                               exception == Nvic::kUsageFault || exception == Nvic::kSvcall ||
                               exception == Nvic::kDebugMon || exception == Nvic::kPendSv ||
                               exception == Nvic::kSysTick;
      if (implemented) nvic.set_priority_byte(exception, byte);
    }
    return;
  }
  // Write-one-to-clear at byte granularity: a byte write of 0x01 at 0x29 clears bit 8, the lowest
  // BFSR bit.
  if (offset >= CFSR.offset && offset < CFSR.offset + 4) {  // CFSR and its MMFSR, BFSR, UFSR parts: write one to clear
    cfsr_ &= ~((bytes == 4 ? value : value & ((1u << (8 * bytes)) - 1)) << (8 * (offset & 3)));
    return;
  }
  // The remaining registers take word writes only; anything narrower is reported and dropped.
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to a word-only SCB register");
    return;
  }
  switch (offset) {
    case ICSR.offset:
      // Set bits act before clear bits, so a write with both PENDSVSET and PENDSVCLR leaves PendSV
      // not pending.
      if (icsr::NMIPENDSET.in(value)) nvic.set_pending(Nvic::kNmi, true);
      if (icsr::PENDSVSET.in(value)) nvic.set_pending(Nvic::kPendSv, true);
      if (icsr::PENDSVCLR.in(value)) nvic.set_pending(Nvic::kPendSv, false);
      if (icsr::PENDSTSET.in(value)) nvic.set_pending(Nvic::kSysTick, true);
      if (icsr::PENDSTCLR.in(value)) nvic.set_pending(Nvic::kSysTick, false);
      break;
    case VTOR.offset:
      // Bits outside TBLOFF are dropped before the checks; a misaligned table base is kept as
      // written and only reported.
      vtor_ = value & VTOR.writable();
      if (vtor_ != value)
        misuse(offset, "VTOR written with bits outside TBLOFF (bits 29:7)");
      else if (value % kTableAlignment)
        misuse(offset, "VTOR " + hex(value) + " is not aligned to " + std::to_string(kTableAlignment) +
                           " bytes, the vector table's size rounded up to a power of two: the core would take "
                           "its vectors from the wrong place");
      break;
    case AIRCR.offset: write_aircr(value); break;
    case SCR.offset: scr_ = value & SCR.writable(); break;
    case CCR.offset: ccr_ = value & CCR.writable(); break;
    case SHCSR.offset:
      // ACT and PENDED bits of the written value are dropped; the enable bits are stored for reads
      // and passed to Nvic, which enables or disables MemManage, BusFault and UsageFault.
      shcsr_enables_ = value & mask_of({shcsr::MEMFAULTENA, shcsr::BUSFAULTENA, shcsr::USGFAULTENA});
      nvic.set_fault_enables(shcsr::MEMFAULTENA.in(value), shcsr::BUSFAULTENA.in(value), shcsr::USGFAULTENA.in(value));
      break;
    case HFSR.offset:
      hfsr_ &= ~value;  // write one to clear
      break;
    case MMFAR.offset: mmfar_ = value; break;
    case BFAR.offset: bfar_ = value; break;
    case DFSR.offset:
    case AFSR.offset: break;
    // Covers CPUID, the ID registers and every reserved offset.
    default: misuse(offset, "write to a read-only or reserved SCB register");
  }
}

void Scb::write_aircr(std::uint32_t value) {
  // Without the key nothing changes, PRIGROUP included.
  if (aircr::VECTKEY.get(value) != aircr::kKey) {
    misuse(AIRCR.offset, "AIRCR written without VECTKEY 0x05FA: the hardware ignores the write");
    return;
  }
  // A write with either bit is refused as a whole, so its PRIGROUP and SYSRESETREQ take no effect.
  if (value & mask_of({aircr::VECTRESET, aircr::VECTCLRACTIVE})) {
    misuse(AIRCR.offset, "VECTRESET/VECTCLRACTIVE are for debuggers only");
    return;
  }
  // PRIGROUP is applied before a reset request, and one write may carry both.
  nvic_.set_prigroup(aircr::PRIGROUP.get(value));
  if (aircr::SYSRESETREQ.in(value)) core_.request_reset();
}

// ---------------------------------------------------------------- NVIC

std::uint32_t NvicRegs::read(std::uint32_t offset, unsigned bytes) {
  Nvic& nvic = nvic_;
  // From 0x300 up every byte is one interrupt's priority: offset 0x30C is interrupt 12, and bytes
  // past interrupt 59 read 0 and ignore writes.
  if (offset >= IPR0.offset) {  // IPR bytes
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned irq = offset - IPR0.offset + i;
      if (irq < Nvic::kIrqs) v |= std::uint32_t{nvic.priority_byte(16 + irq)} << (8 * i);
    }
    return v;
  }
  // Selects the register within its bank, and so the first interrupt of the word, group * 32.
  const unsigned group = (offset % kBankSize) / 4;
  std::uint32_t word = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const unsigned irq = group * 32 + bit;
    if (irq >= Nvic::kIrqs) break;
    bool set = false;
    // Both registers of a set/clear pair read the same state: ISER and ICER both show the enable
    // bits.
    switch (offset - offset % kBankSize) {
      case ISER0.offset:
      case ICER0.offset: set = nvic.enabled(16 + irq); break;
      case ISPR0.offset:
      case ICPR0.offset: set = nvic.pending(16 + irq); break;
      case IABR0.offset: set = nvic.active(16 + irq); break;
      default: break;
    }
    if (set) word |= 1u << bit;
  }
  return lane(word, offset, bytes);
}

void NvicRegs::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  Nvic& nvic = nvic_;
  if (offset >= IPR0.offset) {
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned irq = offset - IPR0.offset + i;
      if (irq < Nvic::kIrqs) nvic.set_priority_byte(16 + irq, static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return;
  }
  // The interrupt named by bit 0 of this access: a byte write at 0x101 starts at interrupt 8.
  const unsigned first = ((offset % kBankSize) / 4) * 32 + (offset & 3) * 8;
  for (unsigned bit = 0; bit < 8 * bytes; ++bit) {
    // Zero bits change nothing in set and clear registers, so only one bits are visited.
    if (!(value & (1u << bit))) continue;
    const unsigned irq = first + bit;
    if (irq >= Nvic::kIrqs) continue;
    switch (offset - offset % kBankSize) {
      case ISER0.offset: nvic.set_enabled(16 + irq, true); break;
      case ICER0.offset: nvic.set_enabled(16 + irq, false); break;
      case ISPR0.offset: nvic.set_pending(16 + irq, true); break;
      case ICPR0.offset: nvic.set_pending(16 + irq, false); break;
      // Reported on the first one bit, then the whole write is dropped.
      case IABR0.offset: misuse(offset, "write to the read-only IABR"); return;
      default: misuse(offset, "write to a reserved NVIC register"); return;
    }
  }
}

void Stir::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  // INTID can name numbers up to 511; those from 60 up are reported and pend nothing.
  if (INTID.get(value) >= Nvic::kIrqs) {
    misuse(offset, "STIR names interrupt " + std::to_string(INTID.get(value)) + ", which this part lacks");
    return;
  }
  // STIR numbers device interrupts, which start at exception 16.
  nvic_.set_pending(16 + INTID.get(value), true);
}

// ---------------------------------------------------------------- SysTick

void SysTick::reset() {
  ctrl_ = STK_CTRL.reset;
  load_ = STK_LOAD.reset;
  val0_ = STK_VAL.reset;
  countflag_ = false;
  // Counting time restarts at the present tick and no zero is scheduled until arm runs.
  origin_ = sched_.now();
  event_ = 0;
  period_ = period();
}

void SysTick::start() {
  // Each clock change rebases on the old period first, then schedules the next zero on the new
  // one.
  sched_.on_clock_change([this] {
    rebase();
    arm();
  });
}

Tick SysTick::period() const {
  const Tick per_hclk = sched_.clocks().hclk_ticks;
  // Example: if hclk_ticks is 1, the HCLK/8 source counts once every 8 ticks.
  return stk_ctrl::CLKSOURCE.in(ctrl_) ? per_hclk : per_hclk * 8;  // core clock, else HCLK/8
}

std::uint32_t SysTick::value() {
  // A stopped counter holds the value it had when it stopped.
  if (!stk_ctrl::ENABLE.in(ctrl_)) return val0_;
  // k counts whole SysTick clocks since origin_; after val0_ counts the value is 0, then each
  // count reloads LOAD and counts down again, a cycle of LOAD + 1. Example: val0_ 2 and LOAD 3
  // give 2, 1, 0, 3, 2, 1, 0, 3 for k from 0.
  const std::uint64_t k = (sched_.now() - origin_) / period_;
  if (k <= val0_) return static_cast<std::uint32_t>(val0_ - k);
  // With LOAD 0 the counter stays at 0 after its first count to zero.
  if (load_ == 0) return 0;
  return static_cast<std::uint32_t>(load_ - (k - val0_ - 1) % (std::uint64_t{load_} + 1));
}

void SysTick::rebase() {
  const Tick now = sched_.now();
  if (stk_ctrl::ENABLE.in(ctrl_)) {
    // stay on the clock grid: the new origin is the last SysTick clock edge
    const std::uint64_t k = (now - origin_) / period_;
    // value() must run before origin_ moves because it measures from the old origin; period_
    // changes only after both used the old one.
    val0_ = value();
    origin_ += k * period_;
  } else {
    origin_ = now;
  }
  period_ = period();
}

void SysTick::arm() {
  // Any scheduled zero is dropped first, so each write or clock change leaves at most one zero
  // event.
  if (event_) sched_.cancel(event_);
  event_ = 0;
  if (!stk_ctrl::ENABLE.in(ctrl_)) return;
  const std::uint64_t k = (sched_.now() - origin_) / period_;
  // Count index of the next zero after k: with val0_ 2 and LOAD 3, k 2 (at zero now) and k 5 both
  // give 6, k 6 gives 10.
  std::uint64_t next;
  if (k < val0_) {
    next = val0_;
  } else {
    if (load_ == 0) return;  // stays at 0, no more counts from 1 to 0
    // cppcheck-suppress uninitvar ; an assignment, not a use (cppcheck 2.10 misreads it)
    next = val0_ + ((k - val0_) / (std::uint64_t{load_} + 1) + 1) * (std::uint64_t{load_} + 1);
  }
  // Converts the count index to scheduler time from the current origin and period.
  next_zero_ = origin_ + next * period_;
  event_ = sched_.schedule_at(next_zero_, [this](Tick due) { on_zero(due); });
}

void SysTick::on_zero(Tick due) {
  // The event has fired, so its handle is cleared before any reschedule.
  event_ = 0;
  countflag_ = true;
  ++wraps_;
  // COUNTFLAG and the wrap count change on every zero; the exception pends only with TICKINT.
  if (stk_ctrl::TICKINT.in(ctrl_)) nvic_.set_pending(Nvic::kSysTick, true);
  // the next count to zero is one full reload period later
  if (load_ != 0) {
    // Counted from due rather than the present tick, so late handling does not drift: LOAD 3 and
    // period 8 put the next zero 32 ticks after due.
    next_zero_ = due + (std::uint64_t{load_} + 1) * period_;
    event_ = sched_.schedule_at(next_zero_, [this](Tick d) { on_zero(d); });
  }
}

std::optional<SysTick::Phase> SysTick::phase() const {
  // Gives nothing when no zero is scheduled or it is already past; otherwise the last field holds
  // the ticks until the next zero.
  if (!event_ || next_zero_ < sched_.now()) return std::nullopt;
  return Phase{ctrl_, load_, val0_, countflag_, origin_, period_, next_zero_ - sched_.now()};
}

void SysTick::skip(Tick ticks, std::uint64_t zeros) {
  // each count to zero of the skipped time would have set COUNTFLAG and pended the
  // exception again; both are already set, and the fast path saw them stay so
  sched_.cancel(event_);
  // event_ must be live; the next zero moves by the skipped time and wraps_ counts the zeros it
  // would have passed.
  next_zero_ += ticks;
  wraps_ += zeros;
  event_ = sched_.schedule_at(next_zero_, [this](Tick d) { on_zero(d); });
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  // Offsets outside the four registers read 0.
  switch (offset & ~3u) {
    case STK_CTRL.offset:
      v = ctrl_ | stk_ctrl::COUNTFLAG.place(countflag_);
      if (!errors().debugger_reading()) countflag_ = false;  // a debug probe's read leaves it
      break;
    case STK_LOAD.offset: v = load_; break;
    case STK_VAL.offset: v = value(); break;
    case STK_CALIB.offset: v = STK_CALIB.reset; break;
  }
  return lane(v, offset, bytes);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  // SysTick takes word writes only; narrower ones are reported and dropped.
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to a SysTick register");
    return;
  }
  switch (offset) {
    case STK_CTRL.offset:
      rebase();  // on the old settings
      ctrl_ = value & STK_CTRL.writable();
      period_ = period();
      if (!stk_ctrl::ENABLE.in(value)) origin_ = sched_.now();
      break;
    case STK_LOAD.offset:
      // Only the 24 RELOAD bits are kept; VAL is rebased and kept, so the new value takes effect
      // at the next reload.
      if (value > RELOAD.mask()) misuse(offset, "LOAD above 0xFFFFFF: the upper bits are lost");
      rebase();
      load_ = RELOAD.get(value);
      break;
    case STK_VAL.offset:
      // any write clears the counter and COUNTFLAG; the next clock reloads
      rebase();
      val0_ = 0;
      countflag_ = false;
      break;
    default: misuse(offset, "write to the read-only CALIB register"); return;
  }
  // Every accepted write reschedules the next zero from the new state.
  arm();
}

// ---------------------------------------------------------------- DWT and DEMCR

void Dwt::reset() {
  ctrl_ = DWT_CTRL.reset;
  base_ = DWT_CYCCNT.reset;
  // CYCCNT is measured from the core's cycle count at reset.
  since_ = core_.cpu_cycles();
  regs_ = {};
}

// Counting needs CYCCNTENA and debug_->trace_enabled(); with no debug_ nothing counts.
bool Dwt::counting() const { return CYCCNTENA.in(ctrl_) && debug_ && debug_->trace_enabled(); }

std::uint32_t Dwt::cyccnt() const { return cyccnt_at(core_.cpu_cycles()); }

std::uint32_t Dwt::cyccnt_at(std::uint64_t cpu_cycles) const {
  // A stopped counter holds base_.
  if (!counting()) return base_;
  // The cast wraps the count modulo 2^32.
  return static_cast<std::uint32_t>(base_ + (cpu_cycles - since_));
}

// Folds the cycles counted so far into base_ and restarts since_, so a later change to the
// counting condition neither loses nor adds cycles.
void Dwt::rebase() {
  base_ = cyccnt();
  since_ = core_.cpu_cycles();
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v;
  switch (offset & ~3u) {
    case DWT_CTRL.offset: v = ctrl_; break;
    case DWT_CYCCNT.offset: v = cyccnt(); break;
    // Other DWT registers are plain storage, one word each, indexed by offset / 4.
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
    case DWT_CTRL.offset:
      // Rebased under the old CYCCNTENA: enabling starts counting from now, disabling freezes the
      // count reached.
      rebase();
      // NUMCOMP keeps its reset value whatever is written; the other bits come from the value.
      ctrl_ = DWT_CTRL.reset | (value & ~NUMCOMP.mask());
      break;
    case DWT_CYCCNT.offset:
      // A write sets the count and restarts its reference, whether counting or not.
      base_ = value;
      since_ = core_.cpu_cycles();
      break;
    default: regs_[offset / 4] = value;
  }
}

std::uint32_t CoreDebug::read(std::uint32_t offset, unsigned bytes) {
  // Only DEMCR is stored; every other offset reads 0.
  return lane((offset & ~3u) == DEMCR.offset ? demcr_ : 0, offset, bytes);
}

void CoreDebug::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if ((offset & ~3u) != DEMCR.offset) return;  // DHCSR, DCRSR, DCRDR: for a debugger; none is attached
  std::uint32_t word = demcr_;
  const unsigned shift = 8 * (offset & 3);
  // Merges only the written lanes: a byte write of 0x01 at DEMCR's offset + 3 sets bit 24, TRCENA,
  // and keeps the other bytes.
  const std::uint32_t mask = (bytes == 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1)) << shift;
  word = (word & ~mask) | ((value << shift) & mask);
  // DWT is rebased before demcr_ changes, so cycles up to this write count under the DEMCR value
  // in force until now.
  if (dwt_) dwt_->rebase();
  // Bits outside DEMCR's named fields are dropped.
  demcr_ = word & DEMCR.writable();
}

}  // namespace vboard
