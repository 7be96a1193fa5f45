/*
 * Models the GPIO ports and the AFIO block. Each GpioPort keeps its CRL, CRH, ODR and LCKR words,
 * checks the RCC clock and reset state on each access, and reads IDR back from Pins. After any
 * write that changes a pin's configuration nibble or ODR bit, apply() pushes the decoded mode,
 * output level and speed for only those pins to Pins. Afio stores the words of its listed
 * registers, indexed by offset / 4, and warns when a peripheral remap is requested.
 */
#include "models/gpio.hpp"

#include <string>
#include <string_view>

#include "models/rcc.hpp"
#include "register_map.hpp"

namespace vboard {

namespace {

// GPIO registers (RM0008 9.2). A pin's configuration is four bits, MODEy and CNFy, at
// 4 * (y % 8) of CRL (pins 0..7) or CRH (pins 8..15).
namespace pin {
// Positions inside one pin's four-bit nibble, read after the nibble has been shifted down to bit
// 0.
constexpr Field MODE{"MODE", 0, 2}, CNF{"CNF", 2, 2};
// Pin i of CRL (or pin 8 + i of CRH) starts at bit kBits * i.
constexpr unsigned kBits = 4;
}  // namespace pin
// The reset value 0x4 per nibble is MODE 00 with CNF 01, so every pin comes out of reset as a
// floating input.
constexpr Register CRL{"GPIOx_CRL",
                       0x00,
                       0x4444'4444,
                       {{"MODE0", 0, 2},
                        {"CNF0", 2, 2},
                        {"MODE1", 4, 2},
                        {"CNF1", 6, 2},
                        {"MODE2", 8, 2},
                        {"CNF2", 10, 2},
                        {"MODE3", 12, 2},
                        {"CNF3", 14, 2},
                        {"MODE4", 16, 2},
                        {"CNF4", 18, 2},
                        {"MODE5", 20, 2},
                        {"CNF5", 22, 2},
                        {"MODE6", 24, 2},
                        {"CNF6", 26, 2},
                        {"MODE7", 28, 2},
                        {"CNF7", 30, 2}}};
constexpr Register CRH{"GPIOx_CRH",
                       0x04,
                       0x4444'4444,
                       {{"MODE8", 0, 2},
                        {"CNF8", 2, 2},
                        {"MODE9", 4, 2},
                        {"CNF9", 6, 2},
                        {"MODE10", 8, 2},
                        {"CNF10", 10, 2},
                        {"MODE11", 12, 2},
                        {"CNF11", 14, 2},
                        {"MODE12", 16, 2},
                        {"CNF12", 18, 2},
                        {"MODE13", 20, 2},
                        {"CNF13", 22, 2},
                        {"MODE14", 24, 2},
                        {"CNF14", 26, 2},
                        {"MODE15", 28, 2},
                        {"CNF15", 30, 2}}};
// IDRy, ODRy, BSy, BRy and LCKy: one bit per pin
constexpr Register IDR{"GPIOx_IDR", 0x08, 0, {{"IDR", 0, 16, Access::r}}};
// Only the low 16 bits are writable; writes mask the upper half away.
constexpr Register ODR{"GPIOx_ODR", 0x0C, 0, {{"ODR", 0, 16}}};
namespace bsrr {
constexpr Field BS{"BS", 0, 16, Access::w}, BR{"BR", 16, 16, Access::w};
}
// BSRR and BRR hold nothing: their writes act on ODR and they read as 0.
constexpr Register BSRR{"GPIOx_BSRR", 0x10, 0, {bsrr::BS, bsrr::BR}};
constexpr Register BRR{"GPIOx_BRR", 0x14, 0, {{"BR", 0, 16, Access::w}}};
constexpr Register LCKR{"GPIOx_LCKR", 0x18, 0, {{"LCK", 0, 16}, {"LCKK", 16}}};
constexpr RegisterMap kGpio{CRL, CRH, IDR, ODR, BSRR, BRR, LCKR};
// Passed to apply() to push all 16 pins to Pins at once.
constexpr std::uint16_t kAllPins = 0xFFFF;

// AFIO registers (RM0008 9.4)
namespace mapr {
// the peripheral remaps; SWJ_CFG (bits 24..26, write-only) chooses the debug port
constexpr Field SPI1_REMAP{"SPI1_REMAP", 0}, I2C1_REMAP{"I2C1_REMAP", 1}, USART1_REMAP{"USART1_REMAP", 2},
    USART2_REMAP{"USART2_REMAP", 3}, USART3_REMAP{"USART3_REMAP", 4, 2}, TIM1_REMAP{"TIM1_REMAP", 6, 2},
    TIM2_REMAP{"TIM2_REMAP", 8, 2}, TIM3_REMAP{"TIM3_REMAP", 10, 2}, TIM4_REMAP{"TIM4_REMAP", 12},
    CAN_REMAP{"CAN_REMAP", 13, 2}, PD01_REMAP{"PD01_REMAP", 15}, TIM5CH4_IREMAP{"TIM5CH4_IREMAP", 16},
    ADC1_ETRGINJ_REMAP{"ADC1_ETRGINJ_REMAP", 17}, ADC1_ETRGREG_REMAP{"ADC1_ETRGREG_REMAP", 18},
    ADC2_ETRGINJ_REMAP{"ADC2_ETRGINJ_REMAP", 19}, ADC2_ETRGREG_REMAP{"ADC2_ETRGREG_REMAP", 20},
    SWJ_CFG{"SWJ_CFG", 24, 3, Access::w};
}  // namespace mapr
constexpr Register EVCR{"AFIO_EVCR", 0x00, 0, {{"PIN", 0, 4}, {"PORT", 4, 3}, {"EVOE", 7}}};
constexpr Register MAPR{"AFIO_MAPR",
                        0x04,
                        0,
                        {mapr::SPI1_REMAP, mapr::I2C1_REMAP, mapr::USART1_REMAP, mapr::USART2_REMAP, mapr::USART3_REMAP,
                         mapr::TIM1_REMAP, mapr::TIM2_REMAP, mapr::TIM3_REMAP, mapr::TIM4_REMAP, mapr::CAN_REMAP,
                         mapr::PD01_REMAP, mapr::TIM5CH4_IREMAP, mapr::ADC1_ETRGINJ_REMAP, mapr::ADC1_ETRGREG_REMAP,
                         mapr::ADC2_ETRGINJ_REMAP, mapr::ADC2_ETRGREG_REMAP, mapr::SWJ_CFG}};
// EXTIx: four bits per line, the port that drives EXTI line x
constexpr Register EXTICR1{
    "AFIO_EXTICR1", 0x08, 0, {{"EXTI0", 0, 4}, {"EXTI1", 4, 4}, {"EXTI2", 8, 4}, {"EXTI3", 12, 4}}};
constexpr Register EXTICR2{
    "AFIO_EXTICR2", 0x0C, 0, {{"EXTI4", 0, 4}, {"EXTI5", 4, 4}, {"EXTI6", 8, 4}, {"EXTI7", 12, 4}}};
constexpr Register EXTICR3{
    "AFIO_EXTICR3", 0x10, 0, {{"EXTI8", 0, 4}, {"EXTI9", 4, 4}, {"EXTI10", 8, 4}, {"EXTI11", 12, 4}}};
constexpr Register EXTICR4{
    "AFIO_EXTICR4", 0x14, 0, {{"EXTI12", 0, 4}, {"EXTI13", 4, 4}, {"EXTI14", 8, 4}, {"EXTI15", 12, 4}}};
constexpr Register MAPR2{"AFIO_MAPR2",
                         0x1C,
                         0,
                         {{"TIM9_REMAP", 5},
                          {"TIM10_REMAP", 6},
                          {"TIM11_REMAP", 7},
                          {"TIM13_REMAP", 8},
                          {"TIM14_REMAP", 9},
                          {"FSMC_NADV", 10}}};
// Offset 0x18 is absent from this list, so find() treats it as reserved for both reads and writes.
constexpr RegisterMap kAfio{EVCR, MAPR, EXTICR1, EXTICR2, EXTICR3, EXTICR4, MAPR2};
constexpr std::uint32_t AFIOEN = rcc::apb2::AFIOEN.mask();

}  // namespace

// Ports are spaced 0x400 apart from port A, so port 'C' lands at 0x40010800 + 2 * 0x400 =
// 0x40011000.
GpioPort::GpioPort(ErrorSink& errors, const Rcc& rcc, Pins& pins, char port)
    : Device(errors, std::string("GPIO") + port, 0x40010800 + 0x400 * static_cast<std::uint32_t>(port - 'A'), 0x400),
      rcc_(rcc),
      pins_(pins),
      port_(port) {}

void GpioPort::reset() {
  crl_ = CRL.reset;
  crh_ = CRH.reset;
  odr_ = ODR.reset;
  lckr_ = LCKR.reset;
  // apply() needs crl_, crh_ and odr_ already reloaded, since it decodes each pin from them.
  apply(kAllPins);  // the lines follow (an RSTR reset; after a system reset they already have)
}

// Example: nibble 0xB is MODE 11, CNF 10, which decodes to AltPushPull. An input with CNF 3
// (reserved) also reaches the default case.
PinMode GpioPort::decode(std::uint32_t field, bool odr_bit) {
  const std::uint32_t mode = pin::MODE.get(field), cnf = pin::CNF.get(field);
  if (mode == 0) {
    switch (cnf) {
      case 0: return PinMode::Analog;
      case 1: return PinMode::InputFloating;
      // For an input with CNF 10, the pin's ODR bit chooses between pull-up (1) and pull-down (0).
      default: return odr_bit ? PinMode::InputPullUp : PinMode::InputPullDown;
    }
  }
  static constexpr PinMode outputs[4] = {PinMode::OutputPushPull, PinMode::OutputOpenDrain, PinMode::AltPushPull,
                                         PinMode::AltOpenDrain};
  // Any nonzero MODE is an output, and its two-bit CNF indexes this table directly.
  return outputs[cnf];
}

// Reads need only the port clock. Writes are also refused while RCC_APB2RSTR holds the port in
// reset.
bool GpioPort::clocked(std::uint32_t offset, const char* access) {
  const std::uint32_t bit = rcc::apb2::iop(port_).mask();
  if (!rcc_.clock_on(Rcc::Bus::Apb2, bit)) {
    misuse(offset, std::string(access) + " while the port clock is off (RCC_APB2ENR.IOP" + port_ + "EN = 0)");
    return false;
  }
  if (std::string_view(access) == "write" && rcc_.held_in_reset(Rcc::Bus::Apb2, bit)) {
    misuse(offset, std::string("write while the port is held in reset (RCC_APB2RSTR.IOP") + port_ +
                       "RST = 1): the write is lost");
    return false;
  }
  return true;
}

// The lines change only as the models drive them (in their events or on a write of the
// firmware), so IDR is steady too.
bool GpioPort::steady_read(std::uint32_t offset) const {
  // Word-aligns the offset. CRL, CRH, IDR and ODR sit at or below ODR's offset and count as
  // steady, as does LCKR. BSRR, BRR and reserved addresses do not, and nothing is steady while the
  // clock is off.
  const std::uint32_t reg = offset & ~3u;
  return rcc_.clock_on(Rcc::Bus::Apb2, rcc::apb2::iop(port_).mask()) && (reg <= ODR.offset || reg == LCKR.offset);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned bytes) {
  // A refused read returns 0 after misuse() has reported it.
  if (!clocked(offset, "read")) return 0;
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case CRL.offset: v = crl_; break;
    case CRH.offset: v = crh_; break;
    // IDR comes from the line levels in Pins, not from ODR.
    case IDR.offset: v = pins_.input_word(port_); break;
    case ODR.offset: v = odr_; break;
    case BSRR.offset:
    case BRR.offset: v = 0; break;  // write-only
    case LCKR.offset: v = lckr_; break;
    default: misuse(offset, "read of a reserved GPIO address"); return 0;
  }
  return lane(v, offset, bytes);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!clocked(offset, "write")) return;
  // Byte and halfword writes are rejected before any register changes.
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write: GPIO registers take word accesses only");
    return;
  }
  const std::uint32_t old_odr = odr_;
  // The match is on the exact offset. A misaligned word write therefore falls through to the
  // reserved-address case.
  switch (offset) {
    case CRL.offset:
    // write_cr() does its own change detection and apply(), so this case returns instead of
    // breaking.
    case CRH.offset: write_cr(offset, value); return;
    case IDR.offset: misuse(offset, "write to the read-only IDR"); return;
    case ODR.offset: odr_ = value & ODR.writable(); break;
    case BSRR.offset:  // set wins over reset
      // BR bits are cleared first and BS bits are ORed in afterwards. For example, value
      // 0x00010001 leaves pin 0 at 1.
      odr_ = ((odr_ & ~bsrr::BR.get(value)) | bsrr::BS.get(value)) & ODR.writable();
      break;
    case BRR.offset: odr_ &= ~(value & BRR.writable()); break;
    case LCKR.offset: lckr_ = value & LCKR.writable(); break;
    default: misuse(offset, "write to a reserved GPIO address"); return;
  }
  // An ODR change matters for outputs (the driven level) and for pull inputs (pull-up versus
  // pull-down).
  apply(static_cast<std::uint16_t>(old_odr ^ odr_));
}

// CRL (pins 0..7) or CRH (pins 8..15)
void GpioPort::write_cr(std::uint32_t offset, std::uint32_t value) {
  // CRL holds pins 0..7 and CRH pins 8..15, so first is the pin number of nibble 0.
  std::uint32_t& cr = offset == CRL.offset ? crl_ : crh_;
  const unsigned first = offset == CRL.offset ? 0 : 8;
  for (unsigned i = 0; i < 8; ++i) {
    const std::uint32_t field = value >> (pin::kBits * i);
    // A reserved nibble is reported but still stored below.
    if (pin::MODE.get(field) == 0 && pin::CNF.get(field) == 3)
      misuse(offset,
             std::string("pin P") + port_ + std::to_string(first + i) + ": input mode with CNF = 11 is reserved");
  }
  std::uint16_t changed = 0;
  // A pin counts as changed when its MODE or CNF nibble differs. For example, rewriting only
  // nibble 2 of CRH marks pin 10.
  for (unsigned i = 0; i < 8; ++i)
    if (((cr ^ value) >> (pin::kBits * i)) & mask_of({pin::MODE, pin::CNF}))
      changed = static_cast<std::uint16_t>(changed | 1u << (first + i));
  cr = value;
  apply(changed);
}

void GpioPort::apply(std::uint16_t changed) {
  for (unsigned n = 0; n < 16; ++n) {
    if (!(changed & (1u << n))) continue;
    // Takes pin n's nibble from CRL or CRH, then shifts it down to bit 0 for decode().
    const std::uint32_t field = ((n < 8 ? crl_ : crh_) >> (pin::kBits * (n % 8))) & mask_of({pin::MODE, pin::CNF});
    const bool odr_bit = (odr_ >> n) & 1;
    // Indexed by MODE. MODE 0 (input) reports speed 0; MODE 2 is 2 MHz and MODE 3 is 50 MHz.
    static constexpr unsigned speed_mhz[4] = {0, 10, 2, 50};  // MODE: input, 10, 2, 50 MHz
    pins_.set_config(PinId{port_, n}, decode(field, odr_bit), odr_bit, speed_mhz[pin::MODE.get(field)]);
  }
}

// ---------------------------------------------------------------- AFIO

std::uint32_t Afio::read(std::uint32_t offset, unsigned bytes) {
  // AFIO reads need the clock but, unlike writes, are not blocked by the reset bit.
  if (!rcc_.clock_on(Rcc::Bus::Apb2, AFIOEN)) {
    misuse(offset, "AFIO read while its clock is off (RCC_APB2ENR.AFIOEN = 0)");
    return 0;
  }
  if (!kAfio.find(offset)) {
    misuse(offset, "read of a reserved AFIO address");
    return 0;
  }
  // Each register's word sits at offset / 4. For example, MAPR2 at 0x1C maps to regs_[7], the last
  // of the eight.
  return lane(regs_[offset / 4], offset, bytes);
}

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_.clock_on(Rcc::Bus::Apb2, AFIOEN)) {
    misuse(offset, "AFIO written while its clock is off (RCC_APB2ENR.AFIOEN = 0): the write is lost");
    return;
  }
  if (rcc_.held_in_reset(Rcc::Bus::Apb2, AFIOEN)) {
    misuse(offset, "AFIO written while held in reset (RCC_APB2RSTR.AFIORST = 1): the write is lost");
    return;
  }
  // The value is stored only after the clock, reset, width and address checks have all passed.
  if (bytes != 4 || !kAfio.find(offset)) {
    misuse(offset, "AFIO takes word writes to EVCR, MAPR, EXTICR1..4 and MAPR2 only");
    return;
  }
  // Only the read-write fields are checked, so a write that sets just the write-only SWJ_CFG does
  // not warn. A warned MAPR write is still stored.
  if (offset == MAPR.offset && (value & MAPR.bits(Access::rw)) != 0)
    misuse(offset, "peripheral remapping (AFIO_MAPR) is not modelled");
  regs_[offset / 4] = value;
}

}  // namespace vboard
