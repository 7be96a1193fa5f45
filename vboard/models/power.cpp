/*
 * Models the PWR and BKP register blocks. Every access first asks Rcc whether the APB1 clock for
 * the block is on; writes are also lost while Rcc holds the block in reset. Pwr keeps only PVDE,
 * PLS and DBP of its control register, and Bkp asks its DBP bit through backup_writable() before
 * any write, then backup_'s own BDRST flag. backup_ holds the data registers and RTCCR; cr_ and
 * csr_ are the BKP interface's own control and status registers.
 */
#include "models/power.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "models/rcc.hpp"
#include "register_map.hpp"

namespace vboard {

namespace {

// The enable bits in RCC_APB1ENR, passed to Rcc both for the clock test and for the matching reset
// bit.
constexpr std::uint32_t PWREN = rcc::apb1::PWREN.mask(), BKPEN = rcc::apb1::BKPEN.mask();

// PWR registers (RM0008 5.4)
namespace pwr_cr {
constexpr Field LPDS{"LPDS", 0}, PDDS{"PDDS", 1}, CWUF{"CWUF", 2, 1, Access::rc_w1}, CSBF{"CSBF", 3, 1, Access::rc_w1},
    PVDE{"PVDE", 4}, PLS{"PLS", 5, 3}, DBP{"DBP", 8};
}
constexpr Register PWR_CR{
    "PWR_CR",
    0x00,
    0,
    {pwr_cr::LPDS, pwr_cr::PDDS, pwr_cr::CWUF, pwr_cr::CSBF, pwr_cr::PVDE, pwr_cr::PLS, pwr_cr::DBP}};
namespace pwr_csr {
constexpr Field WUF{"WUF", 0, 1, Access::r}, SBF{"SBF", 1, 1, Access::r}, PVDO{"PVDO", 2, 1, Access::r},
    EWUP{"EWUP", 8};
}
constexpr Register PWR_CSR{"PWR_CSR", 0x04, 0, {pwr_csr::WUF, pwr_csr::SBF, pwr_csr::PVDO, pwr_csr::EWUP}};
constexpr RegisterMap kPwr{PWR_CR, PWR_CSR};

// BKP registers (RM0008 6.4): 16-bit registers on word addresses. The data registers
// are DR1..DR10 and DR11..DR42, four bytes apart, each one field D (bits 0..15).
constexpr Register DR1{"BKP_DR1", 0x04, 0, {{"D", 0, 16}}};
// Shares DR1's single D field; only the offset differs.
constexpr Register DR10{"BKP_DR10", 0x28, 0, DR1};
constexpr Register DR11{"BKP_DR11", 0x40, 0, DR1};
// 0x04..0x28 in steps of 4 gives 10 registers and 0x40..0xBC gives 32, together the 42 of
// backup_.dr.
constexpr Register DR42{"BKP_DR42", 0xBC, 0, DR1};
namespace rtccr {
constexpr Field CAL{"CAL", 0, 7}, CCO{"CCO", 7}, ASOE{"ASOE", 8}, ASOS{"ASOS", 9};
}
constexpr Register RTCCR{"BKP_RTCCR", 0x2C, 0, {rtccr::CAL, rtccr::CCO, rtccr::ASOE, rtccr::ASOS}};
namespace bkp_cr {
constexpr Field TPE{"TPE", 0}, TPAL{"TPAL", 1};
}
constexpr Register BKP_CR{"BKP_CR", 0x30, 0, {bkp_cr::TPE, bkp_cr::TPAL}};
constexpr Register BKP_CSR{"BKP_CSR",
                           0x34,
                           0,
                           {{"CTE", 0, 1, Access::w},
                            {"CTI", 1, 1, Access::w},
                            {"TPIE", 2},
                            {"TEF", 8, 1, Access::r},
                            {"TIF", 9, 1, Access::r}}};
// reserved, yet read as 0 without complaint
constexpr std::uint32_t kSilentlyReserved[] = {0x00, 0x38, 0x3C};

}  // namespace

// ---------------------------------------------------------------- PWR

std::uint32_t Pwr::read(std::uint32_t offset, unsigned bytes) {
  // An unclocked read is not reported as misuse, unlike an unclocked write.
  if (!rcc_.clock_on(Rcc::Bus::Apb1, PWREN)) return 0;  // an unclocked interface reads 0
  switch (offset & ~3u) {
    case PWR_CR.offset: return lane(cr_, offset, bytes);
    case PWR_CSR.offset: return lane(0, offset, bytes);  // no wake-up, no standby, PVD not used
    default: misuse(offset, "read of a reserved PWR address"); return 0;
  }
}

void Pwr::reset() { cr_ = PWR_CR.reset; }

bool Pwr::backup_writable() const { return pwr_cr::DBP.in(cr_); }

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_.clock_on(Rcc::Bus::Apb1, PWREN)) {
    misuse(offset, "PWR written while its clock is off (RCC_APB1ENR.PWREN = 0): the write is lost");
    return;
  }
  if (rcc_.held_in_reset(Rcc::Bus::Apb1, PWREN)) {
    misuse(offset, "PWR written while held in reset (RCC_APB1RSTR.PWRRST = 1): the write is lost");
    return;
  }
  // A byte or halfword write is merged into the current CR word: a byte 0x01 at offset 1 clears
  // bits 8..15, then sets bit 8 (DBP), and byte 0 (PVDE, PLS) is kept.
  if (bytes != 4 && kPwr.find(offset)) {
    value = (lane(cr_, offset & ~3u, 4) & ~(((1u << (8 * bytes)) - 1) << (8 * (offset & 3)))) |
            (value << (8 * (offset & 3)));
  }
  switch (offset & ~3u) {
    case PWR_CR.offset:
      if (value & mask_of({pwr_cr::LPDS, pwr_cr::PDDS})) misuse(offset, "stop and standby modes are not modelled");
      // LPDS and PDDS are reported but not stored, and the rc_w1 flags CWUF and CSBF have no state
      // to clear.
      cr_ = value & mask_of({pwr_cr::PVDE, pwr_cr::PLS, pwr_cr::DBP});  // LPDS, PDDS, CWUF and CSBF read as 0
      break;
    case PWR_CSR.offset:
      if (pwr_csr::EWUP.in(value)) misuse(offset, "the WKUP pin is not modelled");
      break;
    default: misuse(offset, "write to a reserved PWR address");
  }
}

// ---------------------------------------------------------------- BKP

std::uint16_t* Bkp::data_register(std::uint32_t offset) {
  auto& dr = backup_.dr;
  // DR1 at 0x04 maps to dr[0] and DR2 at 0x08 to dr[1]; DR11 at 0x40 maps to dr[10], after the
  // first ten.
  if (offset >= DR1.offset && offset <= DR10.offset) return &dr[(offset - DR1.offset) / 4];
  if (offset >= DR11.offset && offset <= DR42.offset) return &dr[10 + (offset - DR11.offset) / 4];
  return nullptr;
}

std::uint32_t Bkp::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_.clock_on(Rcc::Bus::Apb1, BKPEN)) return 0;  // interface unclocked: reads 0
  const std::uint32_t word = offset & ~3u;
  std::uint32_t v = 0;
  // Reads go by the aligned word, so a read at 0x06 sees DR1's value.
  if (std::uint16_t* dr = data_register(word))
    v = *dr;
  else if (word == RTCCR.offset)
    v = backup_.rtccr;
  else if (word == BKP_CR.offset)
    v = cr_;
  else if (word == BKP_CSR.offset)
    v = csr_;
  else if (std::find(std::begin(kSilentlyReserved), std::end(kSilentlyReserved), word) == std::end(kSilentlyReserved)) {
    misuse(offset, "read of a reserved BKP address");
    return 0;
  }
  return lane(v, offset, bytes);
}

void Bkp::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_.clock_on(Rcc::Bus::Apb1, BKPEN)) {
    misuse(offset, "BKP written while its clock is off (RCC_APB1ENR.BKPEN = 0): the write is lost");
    return;
  }
  if (rcc_.held_in_reset(Rcc::Bus::Apb1, BKPEN)) {
    misuse(offset, "BKP written while held in reset (RCC_APB1RSTR.BKPRST = 1): the write is lost");
    return;
  }
  // The checks run in order, and the first one that fails reports and drops the write.
  if (!pwr_.backup_writable()) {
    misuse(offset, "BKP written while the backup domain is write-protected (PWR_CR.DBP = 0): the write is lost");
    return;
  }
  if (backup_.bdrst) {
    misuse(offset, "BKP written while the backup domain is held in reset (RCC_BDCR.BDRST = 1): the write is lost");
    return;
  }
  // Only accesses starting at the word address are taken; offsets 1..3 are refused.
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit BKP register");
    return;
  }
  // A byte write keeps only bits 0..7; below, a data register keeps its stored high byte.
  const auto v16 = static_cast<std::uint16_t>(bytes == 1 ? value & 0xFF : value & DR1.writable());
  if (std::uint16_t* dr = data_register(offset)) {
    *dr = bytes == 1 ? static_cast<std::uint16_t>((*dr & 0xFF00) | v16) : v16;
  } else if (offset == RTCCR.offset) {
    // CCO, ASOE and ASOS are stored even though reported as not modelled.
    backup_.rtccr = v16 & RTCCR.writable();
    if (v16 & mask_of({rtccr::CCO, rtccr::ASOE, rtccr::ASOS}))
      misuse(offset, "RTC calibration output and alarm pulse output are not modelled");
  } else if (offset == BKP_CR.offset) {
    if (bkp_cr::TPE.in(v16)) misuse(offset, "the tamper pin is not modelled");
    cr_ = v16 & BKP_CR.writable();
  } else if (offset == BKP_CSR.offset) {
    // Only read-write bits are kept (TPIE): CTE and CTI are write-only and TEF and TIF read-only,
    // so none of them is stored.
    csr_ = v16 & BKP_CSR.bits(Access::rw);
  } else {
    misuse(offset, "write to a reserved BKP address");
  }
}

}  // namespace vboard
