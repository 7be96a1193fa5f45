/*
 * Models the RCC register block and the clocks and oscillators behind it. Register writes start or
 * stop oscillators by scheduling events; each completion sets a ready flag, raises its CIR flag,
 * and may finish a pending system clock switch. update_clocks derives SYSCLK, HCLK, PCLK1 and
 * PCLK2 and their tick periods from SWS and CFGR, and passes them to the scheduler only when
 * something changed and set_clocks accepts the limits. LSE state lives in the shared BackupDomain,
 * where start-up progress is counted in microseconds from lse_anchor_, so finish() can store
 * partial progress and reset() can resume it. Every oscillator or BDCR change is wrapped in
 * notify_rtc calls, one before and one after. connect() must be called before any BDCR write that
 * changes a setting, because write_bdcr dereferences pwr_.
 */
#include "models/rcc.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "models/power.hpp"
#include "register_map.hpp"

namespace vboard {

namespace {

// Returns nullopt when the option is absent or empty. Otherwise the whole text must parse as a
// number from 0 to 3600. A partial parse, a value out of range, NaN (both comparisons are false)
// or a stod exception all reach the same throw.
std::optional<double> startup_option(const Options& o, const std::string& name) {
  const auto text = o.get(name);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    // For example, "2.5" uses 3 of 3 characters and gives 2.5, while "2.5s" uses 3 of 4 and
    // throws.
    if (used == text->size() && v >= 0 && v <= 3600) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("--" + name + " wants seconds (0 to 3600), not '" + *text + "'");
}

// RCC registers (RM0008 7.3, high-density devices)
namespace cr {
constexpr Field HSION{"HSION", 0}, HSIRDY{"HSIRDY", 1, 1, Access::r}, HSITRIM{"HSITRIM", 3, 5},
    HSICAL{"HSICAL", 8, 8, Access::r}, HSEON{"HSEON", 16}, HSERDY{"HSERDY", 17, 1, Access::r}, HSEBYP{"HSEBYP", 18},
    CSSON{"CSSON", 19}, PLLON{"PLLON", 24}, PLLRDY{"PLLRDY", 25, 1, Access::r};
}
// The reset value 0x83 is bit 0, bit 1 and HSITRIM = 16 placed at bit 3 (16 << 3 = 0x80).
constexpr Register CR{"RCC_CR",
                      0x00,
                      0x0000'0083,  // HSION, HSIRDY, HSITRIM 16
                      {cr::HSION, cr::HSIRDY, cr::HSITRIM, cr::HSICAL, cr::HSEON, cr::HSERDY, cr::HSEBYP, cr::CSSON,
                       cr::PLLON, cr::PLLRDY}};
namespace cfgr {
constexpr Field SW{"SW", 0, 2}, SWS{"SWS", 2, 2, Access::r}, HPRE{"HPRE", 4, 4}, PPRE1{"PPRE1", 8, 3},
    PPRE2{"PPRE2", 11, 3}, ADCPRE{"ADCPRE", 14, 2}, PLLSRC{"PLLSRC", 16}, PLLXTPRE{"PLLXTPRE", 17},
    PLLMUL{"PLLMUL", 18, 4}, USBPRE{"USBPRE", 22}, MCO{"MCO", 24, 3};
// These are the bits that write_cfgr keeps at their old values while PLLON is set.
constexpr std::uint32_t kPllConfig = mask_of({PLLSRC, PLLXTPRE, PLLMUL});
}  // namespace cfgr
constexpr Register CFGR{"RCC_CFGR",
                        0x04,
                        0,
                        {cfgr::SW, cfgr::SWS, cfgr::HPRE, cfgr::PPRE1, cfgr::PPRE2, cfgr::ADCPRE, cfgr::PLLSRC,
                         cfgr::PLLXTPRE, cfgr::PLLMUL, cfgr::USBPRE, cfgr::MCO}};
// The ready flags (read-only), their interrupt enables (read/write) and the bits that
// clear them (write-only), each 8 bits above the last.
namespace cir {
constexpr Field LSIRDYF{"LSIRDYF", 0, 1, Access::r}, LSERDYF{"LSERDYF", 1, 1, Access::r},
    HSIRDYF{"HSIRDYF", 2, 1, Access::r}, HSERDYF{"HSERDYF", 3, 1, Access::r}, PLLRDYF{"PLLRDYF", 4, 1, Access::r},
    CSSF{"CSSF", 7, 1, Access::r}, LSIRDYIE{"LSIRDYIE", 8}, LSERDYIE{"LSERDYIE", 9}, HSIRDYIE{"HSIRDYIE", 10},
    HSERDYIE{"HSERDYIE", 11}, PLLRDYIE{"PLLRDYIE", 12}, LSIRDYC{"LSIRDYC", 16, 1, Access::w},
    LSERDYC{"LSERDYC", 17, 1, Access::w}, HSIRDYC{"HSIRDYC", 18, 1, Access::w}, HSERDYC{"HSERDYC", 19, 1, Access::w},
    PLLRDYC{"PLLRDYC", 20, 1, Access::w}, CSSC{"CSSC", 23, 1, Access::w};
// For example, HSERDYC at bit 19 shifted down by 16 lands on HSERDYF at bit 3.
constexpr unsigned kClearShift = 16;  // xxxRDYC clears xxxRDYF
}  // namespace cir
constexpr Register CIR{"RCC_CIR",
                       0x08,
                       0,
                       {cir::LSIRDYF, cir::LSERDYF, cir::HSIRDYF, cir::HSERDYF, cir::PLLRDYF, cir::CSSF, cir::LSIRDYIE,
                        cir::LSERDYIE, cir::HSIRDYIE, cir::HSERDYIE, cir::PLLRDYIE, cir::LSIRDYC, cir::LSERDYC,
                        cir::HSIRDYC, cir::HSERDYC, cir::PLLRDYC, cir::CSSC}};
namespace apb2 = rcc::apb2;
namespace apb1 = rcc::apb1;
// The reset registers reuse the xxxEN fields because each reset bit sits at the same place as its
// enable bit.
constexpr Register APB2RSTR{
    "RCC_APB2RSTR",
    0x0C,
    0,
    {apb2::AFIOEN, apb2::IOPAEN, apb2::IOPBEN, apb2::IOPCEN, apb2::IOPDEN, apb2::IOPEEN, apb2::IOPFEN, apb2::IOPGEN,
     apb2::ADC1EN, apb2::ADC2EN, apb2::TIM1EN, apb2::SPI1EN, apb2::TIM8EN, apb2::USART1EN, apb2::ADC3EN}};
constexpr Register APB1RSTR{
    "RCC_APB1RSTR", 0x10, 0, {apb1::TIM2EN,   apb1::TIM3EN,  apb1::TIM4EN,  apb1::TIM5EN, apb1::TIM6EN,
                              apb1::TIM7EN,   apb1::WWDGEN,  apb1::SPI2EN,  apb1::SPI3EN, apb1::USART2EN,
                              apb1::USART3EN, apb1::UART4EN, apb1::UART5EN, apb1::I2C1EN, apb1::I2C2EN,
                              apb1::USBEN,    apb1::CANEN,   apb1::BKPEN,   apb1::PWREN,  apb1::DACEN}};
constexpr Register AHBENR{"RCC_AHBENR",
                          0x14,
                          0x0000'0014,  // SRAMEN, FLITFEN
                          {rcc::ahb::DMA1EN, rcc::ahb::DMA2EN, rcc::ahb::SRAMEN, rcc::ahb::FLITFEN, rcc::ahb::CRCEN,
                           rcc::ahb::FSMCEN, rcc::ahb::SDIOEN}};
// Both ENR registers take their field lists from the matching reset register.
constexpr Register APB2ENR{"RCC_APB2ENR", 0x18, 0, APB2RSTR};
constexpr Register APB1ENR{"RCC_APB1ENR", 0x1C, 0, APB1RSTR};
namespace bdcr {
constexpr Field LSEON{"LSEON", 0}, LSERDY{"LSERDY", 1, 1, Access::r}, LSEBYP{"LSEBYP", 2}, RTCSEL{"RTCSEL", 8, 2},
    RTCEN{"RTCEN", 15}, BDRST{"BDRST", 16};
}
constexpr Register BDCR{
    "RCC_BDCR", 0x20, 0, {bdcr::LSEON, bdcr::LSERDY, bdcr::LSEBYP, bdcr::RTCSEL, bdcr::RTCEN, bdcr::BDRST}};
namespace csr {
constexpr Field LSION{"LSION", 0}, LSIRDY{"LSIRDY", 1, 1, Access::r}, RMVF{"RMVF", 24}, PINRSTF{"PINRSTF", 26},
    PORRSTF{"PORRSTF", 27}, SFTRSTF{"SFTRSTF", 28}, IWDGRSTF{"IWDGRSTF", 29}, WWDGRSTF{"WWDGRSTF", 30},
    LPWRRSTF{"LPWRRSTF", 31};
// These flags survive reset() and are cleared only by writing RMVF.
constexpr std::uint32_t kResetFlags = mask_of({PINRSTF, PORRSTF, SFTRSTF, IWDGRSTF, WWDGRSTF, LPWRRSTF});
}  // namespace csr
constexpr Register CSR{"RCC_CSR",
                       0x24,
                       0x0C00'0000,  // PINRSTF, PORRSTF
                       {csr::LSION, csr::LSIRDY, csr::RMVF, csr::PINRSTF, csr::PORRSTF, csr::SFTRSTF, csr::IWDGRSTF,
                        csr::WWDGRSTF, csr::LPWRRSTF}};
constexpr RegisterMap kRcc{CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR};

// Integer division truncates, so 72'500'000 Hz prints as "72 MHz".
std::string mhz(std::uint32_t hz) { return std::to_string(hz / 1'000'000) + " MHz"; }

}  // namespace

const std::vector<OptionSpec>& Rcc::options() {
  static const std::vector<OptionSpec> list{
      {"hse-startup", "S", "the 8 MHz crystal's start-up time in seconds, over --timing", ""},
      {"lse-startup", "S", "the 32.768 kHz crystal's start-up time in seconds, over --timing", ""}};
  return list;
}

// The braced list evaluates left to right, so a bad --hse-startup throws before --lse-startup is
// looked at.
Rcc::Startup Rcc::startup_options(const Options& options) {
  return {startup_option(options, "hse-startup"), startup_option(options, "lse-startup")};
}

void Rcc::reset() {
  // Oscillators of the core domain stop; the LSE runs on in the backup domain.
  for (auto* id : {&hse_event_, &pll_event_, &lsi_event_, &lse_event_}) *id = 0;
  // Listeners are told here, before the registers and ready flags change, and again once the new
  // state is in place.
  notify_rtc();
  cr_ = CR.reset;
  cfgr_ = CFGR.reset;
  cir_ = CIR.reset;
  apb2rstr_ = APB2RSTR.reset;
  apb1rstr_ = APB1RSTR.reset;
  ahbenr_ = AHBENR.reset;
  apb2enr_ = APB2ENR.reset;
  apb1enr_ = APB1ENR.reset;
  // reset flags: a power-on reset the first time, a software reset afterwards
  csr_ = (csr_ & csr::kResetFlags) | (powered_once_ ? mask_of({csr::PINRSTF, csr::SFTRSTF}) : CSR.reset);
  powered_once_ = true;
  hse_ready_ = pll_ready_ = lsi_ready_ = false;
  sws_ = 0;
  // the LSE lives on the battery: running, or still starting since it was switched on
  const BackupDomain& bd = backup_;
  // A bypassed LSE never reads as ready, and neither does one held in a backup-domain reset or one
  // on a board without the crystal.
  lse_ready_ = bd.lseon && !bd.lsebyp && !bd.bdrst && !bd.lse_starting() && crystals_.lse;
  // Resumes a start-up that the stored progress shows is not finished.
  if (bd.lse_starting()) schedule_lse_ready();
  notify_rtc();
  update_clocks();
}

// Adds the microseconds elapsed since lse_anchor_ to the stored progress, capped at the start-up
// time, then moves the anchor so that a second call does not count the same span twice. For
// example, 0.5 s done plus 1.2 s elapsed against a 1.5 s start-up stores 1'500'000.
void Rcc::finish() {
  BackupDomain& bd = backup_;
  if (!bd.lse_starting()) return;
  const Tick now = sched_.now();
  const std::uint64_t us = (now - lse_anchor_) / (kTickHz / 1'000'000);
  bd.lse_started_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(bd.lse_started_us + us, bd.lse_startup_us));
  lse_anchor_ = now;
}

bool Rcc::held_in_reset(Bus bus, std::uint32_t bit) const {
  // The AHB has no reset register, so an Ahb query tests against 0 and is always false.
  return ((bus == Bus::Apb1 ? apb1rstr_ : bus == Bus::Apb2 ? apb2rstr_ : 0) & bit) != 0;
}

void Rcc::write_reset_register(std::uint32_t& reg, std::uint32_t value, Bus bus) {
  // Only bits that go from 0 to 1 reset a device. For example, reg 0b0100 written with 0b0110
  // gives asserted 0b0010. A bit that stays set does not reset its device again, and clearing a
  // bit only ends the hold reported by held_in_reset.
  const std::uint32_t asserted = value & ~reg;
  reg = value;
  for (const ResetLine& line : reset_lines_)
    if (line.bus == bus && (asserted & line.bit)) line.device->reset();
}

void Rcc::start_hse() {
  // a crystal on the board, not an external clock: bypass gets no clock
  if (!crystals_.hse || cr::HSEBYP.in(cr_)) return;
  // --hse-startup, when given, replaces the timing corner.
  const Tick startup = startup_.hse ? Scheduler::ticks_of(*startup_.hse) : pick_ticks(RccTiming::kHseStartup);
  hse_event_ = sched_.schedule_in(startup, [this](Tick) {
    hse_event_ = 0;
    notify_rtc();
    hse_ready_ = true;
    // update_clocks runs before try_switch so that a switch already requested with SW = 1
    // completes as soon as the HSE is ready.
    cir_ |= cir::HSERDYF.mask();
    update_clocks();
    notify_rtc();
    try_switch();
  });
}

// LSEON set: the crystal starts from nothing (a crystal that does not start never ends).
void Rcc::start_lse() {
  BackupDomain& bd = backup_;
  const double startup = startup_.lse ? *startup_.lse : timing_.pick(RccTiming::kLseStartup);
  // Rounds to the nearest microsecond with a floor of 1, so 0 s gives 1 and 2.5 s gives 2'500'000.
  bd.lse_startup_us = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(startup * 1e6 + 0.5));
  bd.lse_started_us = 0;
  lse_anchor_ = sched_.now();
  schedule_lse_ready();
}

void Rcc::schedule_lse_ready() {
  // The pending event is cancelled first, so at most one LSE ready event exists at a time.
  if (lse_event_) sched_.cancel(lse_event_);
  lse_event_ = 0;
  const BackupDomain& bd = backup_;
  // With no crystal, or with bypass set, no event is scheduled and the LSE never becomes ready.
  if (!crystals_.lse || bd.lsebyp) return;
  // The min() keeps the subtraction from wrapping if the progress exceeds the start-up time. The
  // remaining microseconds are converted to ticks and counted from the anchor, not from now. For
  // example, a 2'500'000 us start-up with 1'000'000 us done leaves 1'500'000 us.
  const Tick left = Tick{bd.lse_startup_us - std::min(bd.lse_started_us, bd.lse_startup_us)} * (kTickHz / 1'000'000);
  lse_event_ = sched_.schedule_at(lse_anchor_ + left, [this](Tick) {
    lse_event_ = 0;
    notify_rtc();
    BackupDomain& bd = backup_;
    // Zeroing both counters records that no start-up is in progress.
    bd.lse_startup_us = bd.lse_started_us = 0;
    lse_ready_ = true;
    cir_ |= cir::LSERDYF.mask();
    notify_rtc();
  });
}

void Rcc::stop_lse() {
  if (lse_event_) sched_.cancel(lse_event_);
  lse_event_ = 0;
  lse_ready_ = false;
  BackupDomain& bd = backup_;
  // Clears the start-up progress so that a later LSEON starts from nothing.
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
  // This line is reached only if bus holds a value outside the three enumerators.
  return false;
}

std::uint32_t Rcc::pll_hz() const {
  const unsigned mul_field = cfgr::PLLMUL.get(cfgr_);
  // PLLMUL values 0 to 14 give x2 to x16, and 15 also gives x16. For example, HSE with PLLXTPRE =
  // 0 and PLLMUL = 7 gives 8 MHz x 9 = 72 MHz.
  const unsigned mul = mul_field == 15 ? 16 : mul_field + 2;
  std::uint32_t in;
  if (cfgr::PLLSRC.in(cfgr_))
    in = cfgr::PLLXTPRE.in(cfgr_) ? 4'000'000 : 8'000'000;  // HSE, optionally halved
  else
    in = 4'000'000;  // HSI / 2
  return in * mul;
}

void Rcc::update_clocks() {
  Clocks c;
  // HSI and HSE are both 8 MHz, so SWS 0 and 1 give the same SYSCLK.
  c.sysclk = sws_ == 0 ? 8'000'000 : sws_ == 1 ? 8'000'000 : pll_hz();
  static constexpr unsigned hpre[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  const unsigned h = cfgr::HPRE.get(cfgr_);
  // HPRE values 0 to 7 mean /1. Values 8 to 15 index the table with their low three bits, which
  // skips /32: 0b1011 gives 16 and 0b1100 gives 64.
  const unsigned hdiv = (h & 8) ? hpre[h & 7] : 1;
  // PPRE values 0 to 3 mean /1, and 4 to 7 give 2, 4, 8 and 16.
  auto apb = [](unsigned field) { return (field & 4) ? (2u << (field & 3)) : 1u; };
  const unsigned pdiv1 = apb(cfgr::PPRE1.get(cfgr_)), pdiv2 = apb(cfgr::PPRE2.get(cfgr_));
  c.hclk = c.sysclk / hdiv;
  c.pclk1 = c.sysclk / (hdiv * pdiv1);
  c.pclk2 = c.sysclk / (hdiv * pdiv2);
  // SYSCLK is 4 MHz x k (k = 2..18), which the tick divides; the prescalers multiply
  c.hclk_ticks = kTickHz / c.sysclk * hdiv;
  c.pclk1_ticks = c.hclk_ticks * pdiv1;
  c.pclk2_ticks = c.hclk_ticks * pdiv2;
  c.hse_running = hse_ready_;
  // Comparing with the scheduler's current tree means set_clocks, and its limit check, run only
  // when something changed.
  const Clocks& old = sched_.clocks();
  if (c.sysclk != old.sysclk || c.hclk_ticks != old.hclk_ticks || c.pclk1_ticks != old.pclk1_ticks ||
      c.pclk2_ticks != old.pclk2_ticks || c.hse_running != old.hse_running)
    set_clocks(c);
}

void Rcc::check_latency() {
  const std::uint32_t sysclk = sched_.clocks().sysclk;
  // Up to 24 MHz needs 0 wait states, up to 48 MHz needs 1, and anything higher needs 2. For
  // example, 72 MHz with flash_latency 1 fails. The check uses the scheduler's clocks, which are
  // the last tree that set_clocks accepted.
  const std::uint32_t needed = sysclk > 48'000'000 ? 2 : sysclk > 24'000'000 ? 1 : 0;
  if (flash_latency < needed)
    errors().fail("FLASH: SYSCLK " + mhz(sysclk) + " with " + std::to_string(flash_latency) +
                  " flash wait state(s); it needs " + std::to_string(needed) + " (" + errors().where_access() + ")");
}

// A new clock tree, unless it is above the device's limits.
void Rcc::set_clocks(const Clocks& clocks) {
  if (clocks.hclk > 72'000'000 || clocks.pclk1 > 36'000'000) {
    errors().fail("clock tree above the device's limits (HCLK " + std::to_string(clocks.hclk) + " Hz, PCLK1 " +
                  std::to_string(clocks.pclk1) + " Hz; at most 72 MHz and 36 MHz)");
    // The scheduler keeps its previous clocks in this case.
    return;
  }
  sched_.set_clocks(clocks);
}

void Rcc::try_switch() {
  const unsigned sw = cfgr::SW.get(cfgr_);
  // SW = 3 never switches. SW = 0 switches at once, because HSI readiness is not checked.
  if (sw == sws_ || sw == 3) return;
  // the switch happens once the selected source is ready
  if ((sw == 1 && !hse_ready_) || (sw == 2 && !pll_ready_)) return;
  sws_ = sw;
  update_clocks();
  check_latency();
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  // Reads use the aligned word, and lane() picks the requested bytes from it. For example, a
  // 1-byte read at 0x21 returns BDCR bits 8 to 15.
  switch (offset & ~3u) {
    case CR.offset:
      // The ready bits come from the model's state, not from cr_. HSIRDY simply follows HSION,
      // since no HSI start-up is modelled.
      v = (cr_ & ~mask_of({cr::HSIRDY, cr::HSERDY, cr::PLLRDY})) | cr::HSIRDY.place(cr::HSION.get(cr_)) |
          cr::HSERDY.place(hse_ready_) | cr::PLLRDY.place(pll_ready_);
      break;
    case CFGR.offset: v = cfgr::SWS.set(cfgr_, sws_); break;
    case CIR.offset: v = cir_; break;
    case APB2RSTR.offset: v = apb2rstr_; break;
    case APB1RSTR.offset: v = apb1rstr_; break;
    case AHBENR.offset: v = ahbenr_; break;
    case APB2ENR.offset: v = apb2enr_; break;
    case APB1ENR.offset: v = apb1enr_; break;
    // BDCR is built entirely from the backup domain plus lse_ready_, so a backup-domain reset
    // elsewhere shows up here.
    case BDCR.offset: {
      const BackupDomain& bd = backup_;
      v = bdcr::LSEON.place(bd.lseon) | bdcr::LSERDY.place(lse_ready_) | bdcr::LSEBYP.place(bd.lsebyp) |
          bdcr::RTCSEL.place(bd.rtcsel) | bdcr::RTCEN.place(bd.rtcen) | bdcr::BDRST.place(bd.bdrst);
      break;
    }
    case CSR.offset: v = csr::LSIRDY.set(csr_, lsi_ready_); break;
    default: misuse(offset, "read of a reserved RCC address"); return 0;
  }
  return lane(v, offset, bytes);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write to RCC: its registers take word writes");
    return;
  }
  // Only exact register offsets match; a word write at any other offset falls through to the
  // misuse case.
  switch (offset) {
    case CR.offset: write_cr(value); break;
    case CFGR.offset: write_cfgr(value); break;
    case CIR.offset:  // clear the ready flags named, set the interrupt enables
      // The AND keeps only the read-only flags, less those whose clear bits are written, so the
      // interrupt enables are wiped here. The next line then loads the enables from value. Writing
      // a flag bit directly has no effect.
      cir_ &= ~((value & CIR.bits(Access::w)) >> cir::kClearShift) & CIR.bits(Access::r);
      cir_ |= value & CIR.bits(Access::rw);
      break;
    // The writable() mask drops reserved bits before the new value is compared with the old.
    case APB2RSTR.offset: write_reset_register(apb2rstr_, value & APB2RSTR.writable(), Bus::Apb2); break;
    case APB1RSTR.offset: write_reset_register(apb1rstr_, value & APB1RSTR.writable(), Bus::Apb1); break;
    case AHBENR.offset: ahbenr_ = value & AHBENR.writable(); break;
    case APB2ENR.offset: apb2enr_ = value & APB2ENR.writable(); break;
    case APB1ENR.offset: apb1enr_ = value & APB1ENR.writable(); break;
    case BDCR.offset: write_bdcr(value); break;
    case CSR.offset: write_csr(value); break;
    default: misuse(offset, "write to a reserved RCC address");
  }
}

void Rcc::write_csr(std::uint32_t value) {
  notify_rtc();
  // Only RMVF clears the reset flags, and the flag bits themselves are never taken from value.
  if (csr::RMVF.in(value)) csr_ &= ~csr::kResetFlags;
  const bool lsion = csr::LSION.in(value);
  // Only a 0 to 1 change draws a new LSI frequency and starts the start-up delay. Writing 1 while
  // LSION is already on leaves it running, and writing 0 cancels it.
  if (lsion && !csr::LSION.in(csr_)) {
    lsi_hz_ = static_cast<std::uint32_t>(timing_.pick(RccTiming::kLsiFrequency) + 0.5);
    lsi_event_ = sched_.schedule_in(pick_ticks(RccTiming::kLsiStartup), [this](Tick) {
      lsi_ready_ = true;
      lsi_event_ = 0;
      notify_rtc();
    });
  } else if (!lsion) {
    if (lsi_event_) sched_.cancel(lsi_event_);
    lsi_ready_ = false;
  }
  csr_ = csr::LSION.set(csr_, lsion);
  notify_rtc();
}

void Rcc::write_cr(std::uint32_t value) {
  const std::uint32_t old = cr_;
  using namespace cr;
  // The HSI check does not look at the old value, so any write with HSION clear while SWS = 0 is
  // reported.
  if (!HSION.in(value) && sws_ == 0) {
    misuse(CR.offset, "HSI switched off while it is the system clock: the hardware keeps it on");
    value |= HSION.mask();
  }
  // The HSE also counts as clocking the system when it feeds a PLL that is the system clock.
  if (!HSEON.in(value) && HSEON.in(old) && (sws_ == 1 || (sws_ == 2 && cfgr::PLLSRC.in(cfgr_)))) {
    misuse(CR.offset, "HSE switched off while it clocks the system: the hardware keeps it on");
    value |= HSEON.mask();
  }
  if (!PLLON.in(value) && PLLON.in(old) && sws_ == 2) {
    misuse(CR.offset, "PLL switched off while it is the system clock: the hardware keeps it on");
    value |= PLLON.mask();
  }
  if (HSEBYP.in(value ^ old) && HSEON.in(old)) misuse(CR.offset, "HSEBYP changed while the HSE is on");
  // The writable() mask drops the read-only ready bits, which read() rebuilds.
  cr_ = value & CR.writable();
  notify_rtc();
  if (HSEON.in(value) && !HSEON.in(old)) {
    start_hse();
  } else if (!HSEON.in(value) && HSEON.in(old)) {
    if (hse_event_) sched_.cancel(hse_event_);
    hse_event_ = 0;
    hse_ready_ = false;
    // update_clocks is needed because the clock tree records whether the HSE is running.
    update_clocks();
  }
  if (PLLON.in(value) && !PLLON.in(old)) {
    // A starting HSE counts as running, because hse_event_ is nonzero until it is ready.
    const bool source_runs = cfgr::PLLSRC.in(cfgr_) ? (hse_ready_ || hse_event_) : true;
    if (source_runs)
      pll_event_ = sched_.schedule_in(pick_ticks(RccTiming::kPllLock), [this](Tick) {
        pll_event_ = 0;
        // If the HSE is still not ready at lock time, PLLRDY stays clear until PLLON is cleared
        // and set again.
        if (cfgr::PLLSRC.in(cfgr_) && !hse_ready_) return;  // no input: it never locks
        pll_ready_ = true;
        cir_ |= cir::PLLRDYF.mask();
        try_switch();
      });
  } else if (!PLLON.in(value) && PLLON.in(old)) {
    if (pll_event_) sched_.cancel(pll_event_);
    pll_event_ = 0;
    pll_ready_ = false;
  }
  notify_rtc();
}

void Rcc::write_cfgr(std::uint32_t value) {
  using cfgr::kPllConfig;
  if (cr::PLLON.in(cr_) && ((value ^ cfgr_) & kPllConfig)) {
    misuse(CFGR.offset, "PLL source or multiplier changed while the PLL is on: the hardware ignores it");
    // The PLL bits keep their old values while the rest of the write goes through.
    value = (value & ~kPllConfig) | (cfgr_ & kPllConfig);
  }
  if (cfgr::SW.get(value) == 3) misuse(CFGR.offset, "SW = 11 is not a clock source");
  // SW = 3 is stored as written, and try_switch ignores it.
  cfgr_ = value & CFGR.writable();
  // An output above 72 MHz is only reported; set_clocks rejects the tree if it is actually
  // selected.
  if (pll_hz() > 72'000'000 && cr::PLLON.in(cr_))
    misuse(CFGR.offset, "PLL output " + mhz(pll_hz()) + " exceeds 72 MHz");
  update_clocks();
  try_switch();
}

void Rcc::write_bdcr(std::uint32_t value) {
  BackupDomain& bd = backup_;
  notify_rtc();
  using namespace bdcr;
  // While BDRST is set, the other bits of the write are ignored and the domain stays at its reset
  // values.
  if (BDRST.in(value)) {
    // backup-domain reset, held while BDRST stays set: everything the battery keeps
    // goes back to its reset value and the LSE stops
    stop_lse();
    bd.reset();
    bd.bdrst = true;
    notify_rtc();
    return;
  }
  bd.bdrst = false;  // released; the rest of this write meets a domain in its reset state
  const bool lseon = LSEON.in(value), lsebyp = LSEBYP.in(value), rtcen = RTCEN.in(value);
  const unsigned rtcsel = RTCSEL.get(value);
  const bool changes = lseon != bd.lseon || lsebyp != bd.lsebyp || rtcen != bd.rtcen || rtcsel != bd.rtcsel;
  // Writing the current settings back is accepted without the DBP check.
  if (!changes) return;
  if (!pwr_->backup_writable()) {
    misuse(BDCR.offset, "RCC_BDCR changed while the backup domain is write-protected (PWR_CR.DBP = 0): ignored");
    return;
  }
  // RTCSEL may go from 0 to a source once; after that, only BDRST clears it.
  if (bd.rtcsel != 0 && rtcsel != bd.rtcsel) {
    misuse(BDCR.offset, "RTCSEL changed after it was set; only a backup-domain reset (BDRST) clears it");
    return;
  }
  if (lsebyp != bd.lsebyp && bd.lseon) misuse(BDCR.offset, "LSEBYP changed while the LSE is on");
  const bool starts = lseon && !bd.lseon;
  bd.lseon = lseon;
  bd.lsebyp = lsebyp;
  bd.rtcen = rtcen;
  bd.rtcsel = rtcsel;
  // The LSE starts only on a 0 to 1 change of LSEON without bypass. Changing LSEBYP while the LSE
  // stays on does not restart it.
  if (starts && !lsebyp)
    start_lse();
  else if (!lseon)
    stop_lse();
  notify_rtc();
}

}  // namespace vboard
