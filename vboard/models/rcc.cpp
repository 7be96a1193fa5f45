#include "models/rcc.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "models/power.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

std::optional<double> startup_option(const Options& o, const std::string& name) {
  const auto text = o.get(name);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    if (used == text->size() && v >= 0 && v <= 3600) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("--" + name + " wants seconds (0 to 3600), not '" + *text + "'");
}

constexpr std::uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18,
                        PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t LSEON = 1u << 0, LSERDY = 1u << 1, LSEBYP = 1u << 2, RTCEN = 1u << 15, BDRST = 1u << 16;
constexpr std::uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24;
constexpr std::uint32_t PLL_CONFIG = 0x3F0000;  // PLLSRC, PLLXTPRE, PLLMUL

const ModelRegistration registration{{
    .name = "rcc",
    .stage = Stage::Core,
    .options = {{"hse-startup", "S", "the 8 MHz crystal's start-up time in seconds, over --timing", ""},
                {"lse-startup", "S", "the 32.768 kHz crystal's start-up time in seconds, over --timing", ""}},
    .attach =
        [](Board& b, const Options& o) {
          b.add<Rcc>(startup_option(o, "hse-startup"), startup_option(o, "lse-startup"));
          b.add<FlashInterface>();
        },
}};

std::string mhz(std::uint32_t hz) { return std::to_string(hz / 1'000'000) + " MHz"; }

// The RSTR bits of the modelled peripherals, and what they hold in reset.
struct ResetLine {
  Rcc::Bus bus;
  std::uint32_t bit;
  const char* device;
};
constexpr ResetLine kResetLines[] = {
    {Rcc::Bus::Apb2, 1u << 0, "AFIO"},    {Rcc::Bus::Apb2, 1u << 2, "GPIOA"}, {Rcc::Bus::Apb2, 1u << 3, "GPIOB"},
    {Rcc::Bus::Apb2, 1u << 4, "GPIOC"},   {Rcc::Bus::Apb2, 1u << 5, "GPIOD"}, {Rcc::Bus::Apb2, 1u << 6, "GPIOE"},
    {Rcc::Bus::Apb2, 1u << 7, "GPIOF"},   {Rcc::Bus::Apb2, 1u << 8, "GPIOG"}, {Rcc::Bus::Apb2, 1u << 12, "SPI1"},
    {Rcc::Bus::Apb2, 1u << 14, "USART1"}, {Rcc::Bus::Apb1, 1u << 27, "BKP"},  {Rcc::Bus::Apb1, 1u << 28, "PWR"},
};

}  // namespace

void Rcc::reset() {
  // Oscillators of the core domain stop; the LSE runs on in the backup domain.
  for (auto* id : {&hse_event_, &pll_event_, &lsi_event_, &lse_event_}) *id = 0;
  notify_rtc();
  cr_ = 0x83;  // HSION, HSIRDY, HSITRIM 16
  cfgr_ = 0;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = 0;
  ahbenr_ = 0x14;
  apb2enr_ = apb1enr_ = 0;
  // reset flags: a power-on reset the first time, a software reset afterwards
  csr_ = (csr_ & 0xFC000000) | (powered_once_ ? 0x14000000u : 0x0C000000u);
  powered_once_ = true;
  hse_ready_ = pll_ready_ = lsi_ready_ = false;
  sws_ = 0;
  // the LSE lives on the battery: running, or still starting since it was switched on
  const BackupDomain& bd = board().backup();
  lse_ready_ = bd.lseon && !bd.lsebyp && !bd.bdrst && !bd.lse_starting() && board().crystal_lse_ok();
  if (bd.lse_starting()) schedule_lse_ready();
  notify_rtc();
  update_clocks();
}

void Rcc::finish() {
  BackupDomain& bd = board().backup();
  if (!bd.lse_starting()) return;
  const Tick now = board().now();
  const std::uint64_t us = (now - lse_anchor_) / (kTickHz / 1'000'000);
  bd.lse_started_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(bd.lse_started_us + us, bd.lse_startup_us));
  lse_anchor_ = now;
}

bool Rcc::held_in_reset(Bus bus, std::uint32_t bit) const {
  return ((bus == Bus::Apb1 ? apb1rstr_ : bus == Bus::Apb2 ? apb2rstr_ : 0) & bit) != 0;
}

void Rcc::write_reset_register(std::uint32_t& reg, std::uint32_t value, Bus bus) {
  const std::uint32_t asserted = value & ~reg;
  reg = value;
  for (const ResetLine& line : kResetLines)
    if (line.bus == bus && (asserted & line.bit)) board().get<Device>(line.device).reset();
}

void Rcc::start_hse() {
  // a crystal on the board, not an external clock: bypass gets no clock
  if (!board().crystal_hse_ok() || (cr_ & HSEBYP)) return;
  const Tick startup = hse_startup_ ? Board::ticks_of(*hse_startup_) : board().pick_ticks(RccTiming::kHseStartup);
  hse_event_ = board().schedule_in(startup, [this](Tick) {
    hse_event_ = 0;
    notify_rtc();
    hse_ready_ = true;
    cir_ |= 1u << 3;
    update_clocks();
    notify_rtc();
    try_switch();
  });
}

// LSEON set: the crystal starts from nothing (a crystal that does not start never ends).
void Rcc::start_lse() {
  BackupDomain& bd = board().backup();
  const double startup = lse_startup_ ? *lse_startup_ : board().timing().pick(RccTiming::kLseStartup);
  bd.lse_startup_us = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(startup * 1e6 + 0.5));
  bd.lse_started_us = 0;
  lse_anchor_ = board().now();
  schedule_lse_ready();
}

void Rcc::schedule_lse_ready() {
  if (lse_event_) board().cancel(lse_event_);
  lse_event_ = 0;
  const BackupDomain& bd = board().backup();
  if (!board().crystal_lse_ok() || bd.lsebyp) return;
  const Tick left = Tick{bd.lse_startup_us - std::min(bd.lse_started_us, bd.lse_startup_us)} * (kTickHz / 1'000'000);
  lse_event_ = board().schedule_at(lse_anchor_ + left, [this](Tick) {
    lse_event_ = 0;
    notify_rtc();
    BackupDomain& bd = board().backup();
    bd.lse_startup_us = bd.lse_started_us = 0;
    lse_ready_ = true;
    cir_ |= 1u << 1;
    notify_rtc();
  });
}

void Rcc::stop_lse() {
  if (lse_event_) board().cancel(lse_event_);
  lse_event_ = 0;
  lse_ready_ = false;
  BackupDomain& bd = board().backup();
  bd.lse_startup_us = bd.lse_started_us = 0;
}

void Rcc::notify_rtc() {
  for (auto& l : rtc_listeners_) l();
}

bool Rcc::clock_on(Bus bus, std::uint32_t bit) const {
  switch (bus) {
    case Bus::Ahb: return (ahbenr_ & bit) != 0;
    case Bus::Apb1: return (apb1enr_ & bit) != 0;
    case Bus::Apb2: return (apb2enr_ & bit) != 0;
  }
  return false;
}

std::uint32_t Rcc::pll_hz() const {
  const unsigned mul_field = (cfgr_ >> 18) & 0xF;
  const unsigned mul = mul_field == 15 ? 16 : mul_field + 2;
  std::uint32_t in;
  if (cfgr_ & (1u << 16))
    in = (cfgr_ & (1u << 17)) ? 4'000'000 : 8'000'000;  // HSE, optionally halved
  else
    in = 4'000'000;  // HSI / 2
  return in * mul;
}

void Rcc::update_clocks() {
  Clocks c;
  c.sysclk = sws_ == 0 ? 8'000'000 : sws_ == 1 ? 8'000'000 : pll_hz();
  static constexpr unsigned hpre[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  const unsigned h = (cfgr_ >> 4) & 0xF;
  const unsigned hdiv = (h & 8) ? hpre[h & 7] : 1;
  auto apb = [](unsigned field) { return (field & 4) ? (2u << (field & 3)) : 1u; };
  const unsigned pdiv1 = apb((cfgr_ >> 8) & 7), pdiv2 = apb((cfgr_ >> 11) & 7);
  c.hclk = c.sysclk / hdiv;
  c.pclk1 = c.sysclk / (hdiv * pdiv1);
  c.pclk2 = c.sysclk / (hdiv * pdiv2);
  // SYSCLK is 4 MHz x k (k = 2..18), which the tick divides; the prescalers multiply
  c.hclk_ticks = kTickHz / c.sysclk * hdiv;
  c.pclk1_ticks = c.hclk_ticks * pdiv1;
  c.pclk2_ticks = c.hclk_ticks * pdiv2;
  c.hse_running = hse_ready_;
  const Clocks& old = board().clocks();
  if (c.sysclk != old.sysclk || c.hclk_ticks != old.hclk_ticks || c.pclk1_ticks != old.pclk1_ticks ||
      c.pclk2_ticks != old.pclk2_ticks || c.hse_running != old.hse_running)
    board().set_clocks(c);
}

void Rcc::check_latency() {
  const std::uint32_t sysclk = board().clocks().sysclk;
  const std::uint32_t needed = sysclk > 48'000'000 ? 2 : sysclk > 24'000'000 ? 1 : 0;
  if (flash_latency < needed)
    board().fail("FLASH: SYSCLK " + mhz(sysclk) + " with " + std::to_string(flash_latency) +
                 " flash wait state(s); it needs " + std::to_string(needed) + " (" + board().where(board().pc()) + ")");
}

void Rcc::try_switch() {
  const unsigned sw = cfgr_ & 3;
  if (sw == sws_ || sw == 3) return;
  // the switch happens once the selected source is ready
  if ((sw == 1 && !hse_ready_) || (sw == 2 && !pll_ready_)) return;
  sws_ = sw;
  update_clocks();
  check_latency();
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00:
      v = (cr_ & ~(HSIRDY | HSERDY | PLLRDY)) | ((cr_ & HSION) ? HSIRDY : 0) | (hse_ready_ ? HSERDY : 0) |
          (pll_ready_ ? PLLRDY : 0);
      break;
    case 0x04: v = (cfgr_ & ~0xCu) | (sws_ << 2); break;
    case 0x08: v = cir_; break;
    case 0x0C: v = apb2rstr_; break;
    case 0x10: v = apb1rstr_; break;
    case 0x14: v = ahbenr_; break;
    case 0x18: v = apb2enr_; break;
    case 0x1C: v = apb1enr_; break;
    case 0x20: {
      const BackupDomain& bd = board().backup();
      v = (bd.lseon ? LSEON : 0) | (lse_ready_ ? LSERDY : 0) | (bd.lsebyp ? LSEBYP : 0) | bd.rtcsel << 8 |
          (bd.rtcen ? RTCEN : 0) | (bd.bdrst ? BDRST : 0);
      break;
    }
    case 0x24: v = (csr_ & ~LSIRDY) | (lsi_ready_ ? LSIRDY : 0); break;
    default: misuse(offset, "read of a reserved RCC address"); return 0;
  }
  return lane(v, offset, bytes);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to RCC: its registers take word writes");
    return;
  }
  switch (offset) {
    case 0x00: write_cr(value); break;
    case 0x04: write_cfgr(value); break;
    case 0x08:
      cir_ = (cir_ & ~(value >> 16 & 0x9F)) & 0x9F;  // clear the ready flags named
      cir_ |= value & 0x1F00;
      break;
    case 0x0C: write_reset_register(apb2rstr_, value & 0xFFFD, Bus::Apb2); break;
    case 0x10: write_reset_register(apb1rstr_, value & 0x3AFEC83F, Bus::Apb1); break;
    case 0x14: ahbenr_ = value & 0x557; break;
    case 0x18: apb2enr_ = value & 0xFFFD; break;
    case 0x1C: apb1enr_ = value & 0x3AFEC83F; break;
    case 0x20: write_bdcr(value); break;
    case 0x24: write_csr(value); break;
    default: misuse(offset, "write to a reserved RCC address");
  }
}

void Rcc::write_csr(std::uint32_t value) {
  notify_rtc();
  if (value & RMVF) csr_ &= 0x00FFFFFF;
  const bool lsion = value & LSION;
  if (lsion && !(csr_ & LSION)) {
    lsi_hz_ = static_cast<std::uint32_t>(board().timing().pick(RccTiming::kLsiFrequency) + 0.5);
    lsi_event_ = board().schedule_in(board().pick_ticks(RccTiming::kLsiStartup), [this](Tick) {
      lsi_ready_ = true;
      lsi_event_ = 0;
      notify_rtc();
    });
  } else if (!lsion) {
    if (lsi_event_) board().cancel(lsi_event_);
    lsi_ready_ = false;
  }
  csr_ = (csr_ & ~LSION) | (lsion ? LSION : 0);
  notify_rtc();
}

void Rcc::write_cr(std::uint32_t value) {
  const std::uint32_t old = cr_;
  if (!(value & HSION) && sws_ == 0) {
    misuse(0x00, "HSI switched off while it is the system clock: the hardware keeps it on");
    value |= HSION;
  }
  if (!(value & HSEON) && (old & HSEON) && (sws_ == 1 || (sws_ == 2 && (cfgr_ & (1u << 16))))) {
    misuse(0x00, "HSE switched off while it clocks the system: the hardware keeps it on");
    value |= HSEON;
  }
  if (!(value & PLLON) && (old & PLLON) && sws_ == 2) {
    misuse(0x00, "PLL switched off while it is the system clock: the hardware keeps it on");
    value |= PLLON;
  }
  if ((value ^ old) & HSEBYP && (old & HSEON)) misuse(0x00, "HSEBYP changed while the HSE is on");
  cr_ = value & 0x010D00F9;
  notify_rtc();
  if ((value & HSEON) && !(old & HSEON)) {
    start_hse();
  } else if (!(value & HSEON) && (old & HSEON)) {
    if (hse_event_) board().cancel(hse_event_);
    hse_event_ = 0;
    hse_ready_ = false;
    update_clocks();
  }
  if ((value & PLLON) && !(old & PLLON)) {
    const bool source_runs = (cfgr_ & (1u << 16)) ? (hse_ready_ || hse_event_) : true;
    if (source_runs)
      pll_event_ = board().schedule_in(board().pick_ticks(RccTiming::kPllLock), [this](Tick) {
        pll_event_ = 0;
        if ((cfgr_ & (1u << 16)) && !hse_ready_) return;  // no input: it never locks
        pll_ready_ = true;
        cir_ |= 1u << 4;
        try_switch();
      });
  } else if (!(value & PLLON) && (old & PLLON)) {
    if (pll_event_) board().cancel(pll_event_);
    pll_event_ = 0;
    pll_ready_ = false;
  }
  notify_rtc();
}

void Rcc::write_cfgr(std::uint32_t value) {
  if ((cr_ & PLLON) && ((value ^ cfgr_) & PLL_CONFIG)) {
    misuse(0x04, "PLL source or multiplier changed while the PLL is on: the hardware ignores it");
    value = (value & ~PLL_CONFIG) | (cfgr_ & PLL_CONFIG);
  }
  if ((value & 3) == 3) misuse(0x04, "SW = 11 is not a clock source");
  cfgr_ = value & 0x077FFFF3;
  if (pll_hz() > 72'000'000 && (cr_ & PLLON)) misuse(0x04, "PLL output " + mhz(pll_hz()) + " exceeds 72 MHz");
  update_clocks();
  try_switch();
}

void Rcc::write_bdcr(std::uint32_t value) {
  BackupDomain& bd = board().backup();
  notify_rtc();
  if (value & BDRST) {
    // backup-domain reset, held while BDRST stays set: everything the battery keeps
    // goes back to its reset value and the LSE stops
    stop_lse();
    bd.reset();
    bd.bdrst = true;
    notify_rtc();
    return;
  }
  bd.bdrst = false;  // released; the rest of this write meets a domain in its reset state
  const bool lseon = value & LSEON, lsebyp = value & LSEBYP, rtcen = value & RTCEN;
  const unsigned rtcsel = (value >> 8) & 3;
  const bool changes = lseon != bd.lseon || lsebyp != bd.lsebyp || rtcen != bd.rtcen || rtcsel != bd.rtcsel;
  if (!changes) return;
  if (!board().get<Pwr>("PWR").backup_writable()) {
    misuse(0x20, "RCC_BDCR changed while the backup domain is write-protected (PWR_CR.DBP = 0): ignored");
    return;
  }
  if (bd.rtcsel != 0 && rtcsel != bd.rtcsel) {
    misuse(0x20, "RTCSEL changed after it was set; only a backup-domain reset (BDRST) clears it");
    return;
  }
  if (lsebyp != bd.lsebyp && bd.lseon) misuse(0x20, "LSEBYP changed while the LSE is on");
  const bool starts = lseon && !bd.lseon;
  bd.lseon = lseon;
  bd.lsebyp = lsebyp;
  bd.rtcen = rtcen;
  bd.rtcsel = rtcsel;
  if (starts && !lsebyp)
    start_lse();
  else if (!lseon)
    stop_lse();
  notify_rtc();
}

// ---------------------------------------------------------------- FLASH

void FlashInterface::reset() {
  acr_ = 0x30;
  board().get<Rcc>("RCC").flash_latency = 0;
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00: v = (acr_ & 0x1F) | ((acr_ & 0x10) ? 0x20u : 0u); break;  // PRFTBS follows PRFTBE
    case 0x0C: v = 0; break;                                             // SR: idle
    case 0x10: v = 0x80; break;                                          // CR: LOCK
    case 0x1C: v = 0x03FFFFFC; break;                                    // OBR: no read protection
    case 0x20: v = 0xFFFFFFFF; break;                                    // WRPR: no write protection
    default: v = 0;
  }
  return lane(v, offset, bytes);
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (offset != 0 || bytes != 4) {
    misuse(offset, "flash programming and option bytes are not modelled");
    return;
  }
  auto& rcc = board().get<Rcc>("RCC");
  const Clocks& clocks = board().clocks();
  if ((value & 0x10) != (acr_ & 0x10) && (clocks.sysclk > 24'000'000 || clocks.hclk != clocks.sysclk))
    misuse(offset, "prefetch buffer switched while SYSCLK is above 24 MHz or HCLK is divided");
  if ((value & 7) > 2) misuse(offset, "LATENCY " + std::to_string(value & 7) + " is reserved");
  acr_ = value & 0x1F;
  rcc.flash_latency = acr_ & 7;
  rcc.check_latency();
}

}  // namespace vboard
