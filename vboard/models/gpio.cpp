#include "models/gpio.hpp"

#include <string>
#include <string_view>

#include "models/rcc.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

const ModelRegistration registration{{
    .name = "gpio",
    .stage = Stage::Peripheral,
    .options = {},
    .attach =
        [](Board& b, const Options&) {
          b.add<Afio>();
          for (char p = 'A'; p <= 'G'; ++p) b.add<GpioPort>(p);
        },
}};

}  // namespace

GpioPort::GpioPort(char port)
    : Device(std::string("GPIO") + port, 0x40010800 + 0x400 * static_cast<std::uint32_t>(port - 'A'), 0x400),
      port_(port) {}

void GpioPort::start() { rcc_ = &board().get<Rcc>("RCC"); }

void GpioPort::reset() {
  crl_ = crh_ = 0x44444444;
  odr_ = 0;
  lckr_ = 0;
  apply(0xFFFF);  // the lines follow (an RSTR reset; after a system reset they already have)
}

PinMode GpioPort::decode(std::uint32_t field, bool odr_bit) {
  const std::uint32_t mode = field & 3, cnf = (field >> 2) & 3;
  if (mode == 0) {
    switch (cnf) {
      case 0: return PinMode::Analog;
      case 1: return PinMode::InputFloating;
      default: return odr_bit ? PinMode::InputPullUp : PinMode::InputPullDown;
    }
  }
  static constexpr PinMode outputs[4] = {PinMode::OutputPushPull, PinMode::OutputOpenDrain, PinMode::AltPushPull,
                                         PinMode::AltOpenDrain};
  return outputs[cnf];
}

bool GpioPort::clocked(std::uint32_t offset, const char* access) {
  const std::uint32_t bit = 1u << (2 + (port_ - 'A'));
  if (!rcc_->clock_on(Rcc::Bus::Apb2, bit)) {
    misuse(offset, std::string(access) + " while the port clock is off (RCC_APB2ENR.IOP" + port_ + "EN = 0)");
    return false;
  }
  if (std::string_view(access) == "write" && rcc_->held_in_reset(Rcc::Bus::Apb2, bit)) {
    misuse(offset, std::string("write while the port is held in reset (RCC_APB2RSTR.IOP") + port_ +
                       "RST = 1): the write is lost");
    return false;
  }
  return true;
}

// The lines change only as the models drive them (in their events or on a write of the
// firmware), so IDR is steady too.
bool GpioPort::steady_read(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3u;
  return rcc_->clock_on(Rcc::Bus::Apb2, 1u << (2 + (port_ - 'A'))) && (reg <= 0x0C || reg == 0x18);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned bytes) {
  if (!clocked(offset, "read")) return 0;
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00: v = crl_; break;
    case 0x04: v = crh_; break;
    case 0x08: v = board().pins().input_word(port_); break;
    case 0x0C: v = odr_; break;
    case 0x10:
    case 0x14: v = 0; break;  // write-only
    case 0x18: v = lckr_; break;
    default: misuse(offset, "read of a reserved GPIO address"); return 0;
  }
  return lane(v, offset, bytes);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!clocked(offset, "write")) return;
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write: GPIO registers take word accesses only");
    return;
  }
  const std::uint32_t old_odr = odr_;
  switch (offset) {
    case 0x00:
    case 0x04: {
      std::uint32_t& cr = offset == 0 ? crl_ : crh_;
      for (unsigned i = 0; i < 8; ++i)
        if (((value >> (4 * i)) & 0xF) == 0xC)
          misuse(offset, std::string("pin P") + port_ + std::to_string(i + (offset ? 8 : 0)) +
                             ": input mode with CNF = 11 is reserved");
      std::uint16_t changed = 0;
      for (unsigned i = 0; i < 8; ++i)
        if (((cr ^ value) >> (4 * i)) & 0xF)
          changed = static_cast<std::uint16_t>(changed | 1u << (i + (offset ? 8 : 0)));
      cr = value;
      apply(changed);
      return;
    }
    case 0x08: misuse(offset, "write to the read-only IDR"); return;
    case 0x0C: odr_ = value & 0xFFFF; break;
    case 0x10: odr_ = ((odr_ & ~(value >> 16)) | value) & 0xFFFF; break;  // BSRR: set wins over reset
    case 0x14: odr_ &= ~(value & 0xFFFF); break;                          // BRR
    case 0x18: lckr_ = value & 0x1FFFF; break;
    default: misuse(offset, "write to a reserved GPIO address"); return;
  }
  apply(static_cast<std::uint16_t>(old_odr ^ odr_));
}

void GpioPort::apply(std::uint16_t changed) {
  for (unsigned n = 0; n < 16; ++n) {
    if (!(changed & (1u << n))) continue;
    const std::uint32_t field = ((n < 8 ? crl_ : crh_) >> (4 * (n % 8))) & 0xF;
    const bool odr_bit = (odr_ >> n) & 1;
    static constexpr unsigned speed_mhz[4] = {0, 10, 2, 50};  // MODE: input, 10, 2, 50 MHz
    board().pins().set_config(PinId{port_, n}, decode(field, odr_bit), odr_bit, speed_mhz[field & 3]);
  }
}

// ---------------------------------------------------------------- AFIO

void Afio::start() { rcc_ = &board().get<Rcc>("RCC"); }

std::uint32_t Afio::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb2, 1)) {
    misuse(offset, "AFIO read while its clock is off (RCC_APB2ENR.AFIOEN = 0)");
    return 0;
  }
  if (offset >= 0x20 || offset / 4 == 6) {
    misuse(offset, "read of a reserved AFIO address");
    return 0;
  }
  return lane(regs_[offset / 4], offset, bytes);
}

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb2, 1)) {
    misuse(offset, "AFIO written while its clock is off (RCC_APB2ENR.AFIOEN = 0): the write is lost");
    return;
  }
  if (rcc_->held_in_reset(Rcc::Bus::Apb2, 1)) {
    misuse(offset, "AFIO written while held in reset (RCC_APB2RSTR.AFIORST = 1): the write is lost");
    return;
  }
  if (bytes != 4 || offset >= 0x20 || offset / 4 == 6) {
    misuse(offset, "AFIO takes word writes to EVCR, MAPR, EXTICR1..4 and MAPR2 only");
    return;
  }
  if (offset == 0x04 && (value & 0x001FFFFF) != 0) misuse(offset, "peripheral remapping (AFIO_MAPR) is not modelled");
  regs_[offset / 4] = value;
}

}  // namespace vboard
