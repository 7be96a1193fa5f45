#include "models/power.hpp"

#include <string>

#include "models/rcc.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t PWREN = 1u << 28, BKPEN = 1u << 27;

const ModelRegistration registration{{
    .name = "power",
    .stage = Stage::Peripheral,
    .options = {},
    .attach =
        [](Board& b, const Options&) {
          b.add<Pwr>();
          b.add<Bkp>();
        },
}};

}  // namespace

// ---------------------------------------------------------------- PWR

void Pwr::start() { rcc_ = &board().get<Rcc>("RCC"); }

std::uint32_t Pwr::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb1, PWREN)) return 0;  // an unclocked interface reads 0
  switch (offset & ~3u) {
    case 0x0: return lane(cr_, offset, bytes);
    case 0x4: return lane(0, offset, bytes);  // CSR: no wake-up, no standby, PVD not used
    default: misuse(offset, "read of a reserved PWR address"); return 0;
  }
}

void Pwr::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb1, PWREN)) {
    misuse(offset, "PWR written while its clock is off (RCC_APB1ENR.PWREN = 0): the write is lost");
    return;
  }
  if (rcc_->held_in_reset(Rcc::Bus::Apb1, PWREN)) {
    misuse(offset, "PWR written while held in reset (RCC_APB1RSTR.PWRRST = 1): the write is lost");
    return;
  }
  if (bytes != 4 && offset < 8) {
    value = (lane(cr_, offset & ~3u, 4) & ~(((1u << (8 * bytes)) - 1) << (8 * (offset & 3)))) |
            (value << (8 * (offset & 3)));
  }
  switch (offset & ~3u) {
    case 0x0:
      if (value & 0x3) misuse(offset, "stop and standby modes are not modelled");
      cr_ = value & 0x1F0;  // CWUF and CSBF read as 0
      break;
    case 0x4:
      if (value & 0x100) misuse(offset, "the WKUP pin is not modelled");
      break;
    default: misuse(offset, "write to a reserved PWR address");
  }
}

// ---------------------------------------------------------------- BKP

void Bkp::start() {
  rcc_ = &board().get<Rcc>("RCC");
  pwr_ = &board().get<Pwr>("PWR");
}

std::uint16_t* Bkp::data_register(std::uint32_t offset) {
  auto& dr = board().backup().dr;
  if (offset >= 0x04 && offset <= 0x28) return &dr[offset / 4 - 1];
  if (offset >= 0x40 && offset <= 0xBC) return &dr[10 + (offset - 0x40) / 4];
  return nullptr;
}

std::uint32_t Bkp::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb1, BKPEN)) return 0;  // interface unclocked: reads 0
  const std::uint32_t word = offset & ~3u;
  std::uint32_t v = 0;
  if (std::uint16_t* dr = data_register(word))
    v = *dr;
  else if (word == 0x2C)
    v = board().backup().rtccr;
  else if (word == 0x30)
    v = cr_;
  else if (word == 0x34)
    v = csr_;
  else if (word != 0x00 && word != 0x38 && word != 0x3C) {
    misuse(offset, "read of a reserved BKP address");
    return 0;
  }
  return lane(v, offset, bytes);
}

void Bkp::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb1, BKPEN)) {
    misuse(offset, "BKP written while its clock is off (RCC_APB1ENR.BKPEN = 0): the write is lost");
    return;
  }
  if (rcc_->held_in_reset(Rcc::Bus::Apb1, BKPEN)) {
    misuse(offset, "BKP written while held in reset (RCC_APB1RSTR.BKPRST = 1): the write is lost");
    return;
  }
  if (!pwr_->backup_writable()) {
    misuse(offset, "BKP written while the backup domain is write-protected (PWR_CR.DBP = 0): the write is lost");
    return;
  }
  if (board().backup().bdrst) {
    misuse(offset, "BKP written while the backup domain is held in reset (RCC_BDCR.BDRST = 1): the write is lost");
    return;
  }
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit BKP register");
    return;
  }
  const auto v16 = static_cast<std::uint16_t>(bytes == 1 ? value & 0xFF : value & 0xFFFF);
  if (std::uint16_t* dr = data_register(offset)) {
    *dr = bytes == 1 ? static_cast<std::uint16_t>((*dr & 0xFF00) | v16) : v16;
  } else if (offset == 0x2C) {
    board().backup().rtccr = v16 & 0x3FF;
    if (v16 & 0x380) misuse(offset, "RTC calibration output and alarm pulse output are not modelled");
  } else if (offset == 0x30) {
    if (v16 & 1) misuse(offset, "the tamper pin is not modelled");
    cr_ = v16 & 3;
  } else if (offset == 0x34) {
    csr_ = v16 & 0x4;
  } else {
    misuse(offset, "write to a reserved BKP address");
  }
}

}  // namespace vboard
