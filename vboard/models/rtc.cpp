/*
 * Models the RTC without an event per clock edge: scheduler time maps to a count of RTCCLK edges
 * on a grid set by origin_ and the clock in mHz, and each sync counts the edges since the last one
 * through the divider and the 32-bit counter in the backup domain. Register accesses, RCC clock
 * changes and one scheduled event per next second, write completion or RSF edge call sync first,
 * so the state is brought up to now before it is used. Writes made in configuration mode are
 * staged in new_prl_, new_cnt_ and new_alr_ and reach the backup domain only at the write edge
 * after CNF is cleared.
 */
#include "models/rtc.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "models/power.hpp"
#include "models/rcc.hpp"
#include "register_map.hpp"

namespace vboard {

namespace {

// RTC registers (RM0008 18.4): 16-bit registers on word addresses; the 20- and 32-bit
// counters are split in a high (xxxH) and a low (xxxL) half.
namespace crh {
constexpr Field SECIE{"SECIE", 0}, ALRIE{"ALRIE", 1}, OWIE{"OWIE", 2};
}
constexpr Register CRH{"RTC_CRH", 0x00, 0, {crh::SECIE, crh::ALRIE, crh::OWIE}};
namespace crl {
// The rc_w0 flags are cleared by writing 0, and writing 1 leaves them as they are (see the CRL
// case in write).
constexpr Field SECF{"SECF", 0, 1, Access::rc_w0}, ALRF{"ALRF", 1, 1, Access::rc_w0}, OWF{"OWF", 2, 1, Access::rc_w0},
    RSF{"RSF", 3, 1, Access::rc_w0}, CNF{"CNF", 4}, RTOFF{"RTOFF", 5, 1, Access::r};
}
// The reset value has only RTOFF set, so no write is in flight after reset.
constexpr Register CRL{"RTC_CRL", 0x04, 0x0000'0020, {crl::SECF, crl::ALRF, crl::OWF, crl::RSF, crl::CNF, crl::RTOFF}};
// PRL is 20 bits wide, so only 4 bits of the high half exist.
constexpr Register PRLH{"RTC_PRLH", 0x08, 0, {{"PRL", 0, 4, Access::w}}};  // PRL[19:16]
constexpr Register PRLL{"RTC_PRLL", 0x0C, 0x8000, {{"PRL", 0, 16, Access::w}}};
constexpr Register DIVH{"RTC_DIVH", 0x10, 0, {{"RTC_DIV", 0, 4, Access::r}}};
constexpr Register DIVL{"RTC_DIVL", 0x14, 0x8000, {{"RTC_DIV", 0, 16, Access::r}}};
constexpr Register CNTH{"RTC_CNTH", 0x18, 0, {{"RTC_CNT", 0, 16}}};
constexpr Register CNTL{"RTC_CNTL", 0x1C, 0, {{"RTC_CNT", 0, 16}}};
constexpr Register ALRH{"RTC_ALRH", 0x20, 0xFFFF, {{"RTC_ALR", 0, 16, Access::w}}};
constexpr Register ALRL{"RTC_ALRL", 0x24, 0xFFFF, {{"RTC_ALR", 0, 16, Access::w}}};
constexpr unsigned kHalf = 16;  // bits in the low half
// 0xFFFF, which selects the low half of a 32-bit value.
constexpr std::uint32_t kLowHalf = (1u << kHalf) - 1;

// --lse-ppm: how far the 32.768 kHz crystal is off its nominal frequency. A tuning-fork
// crystal is within +-20 ppm at 25 C and slows by up to 0.04 ppm/C^2 away from its turnover
// point (Epson FC-135 data sheet): about -190 ppm at -40 C, hence -200 to +20.
constexpr double kLsePpmLow = -200, kLsePpmHigh = 20;

// An absent or empty option means 0 ppm. Otherwise the whole text must parse as a number in range:
// "-50" gives -50, while "5x" (text left over) and "30" (above 20) throw.
double lse_ppm_option(const Options& o) {
  const auto text = o.get("lse-ppm");
  if (!text || text->empty()) return 0;
  try {
    std::size_t used = 0;
    const double v = std::stod(*text, &used);
    // std::stod throws on text that is not a number or is out of double range; the catch sends
    // those cases to the same invalid_argument as a range failure.
    if (used == text->size() && v >= kLsePpmLow && v <= kLsePpmHigh) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("--lse-ppm wants parts per million from -200 to 20, not '" + *text + "'");
}

using u128 = unsigned __int128;

}  // namespace

const std::vector<OptionSpec>& Rtc::options() {
  static const std::vector<OptionSpec> list{
      {"lse-ppm", "PPM", "the 32.768 kHz crystal's frequency error, -200 to 20 ppm", ""}};
  return list;
}

double Rtc::lse_ppm(const Options& options) { return lse_ppm_option(options); }

// Registers for RCC clock changes so edges under the old clock are counted before the switch, then
// opens a grid at now with edge 0. hz_ must be set before grid_mhz_ and arm, since arm schedules
// nothing while hz_ is 0.
void Rtc::start() {
  started_ = true;
  rcc_.on_rtc_clock_change([this] { sync(); });
  origin_ = sched_.now();
  edges_ = 0;
  hz_ = source_hz();
  grid_mhz_ = grid_mhz(hz_);
  // the APB side resynchronises at the first edge after reset
  rsf_edge_ = edges_ + kSyncEdges;
  arm();
}

void Rtc::reset() {
  // A system reset: the APB side and the control registers; the core counts on.
  if (started_) sync();
  crh_ = CRH.reset;
  secf_ = alrf_ = owf_ = rsf_ = cnf_ = false;
  synced_ = false;
  new_prl_.reset();
  new_cnt_.reset();
  new_alr_.reset();
  write_edge_.reset();
  write_stalled_ = false;
  event_ = 0;  // the board dropped every event
  // synced_ is false again, so DIV and CNT reads are flagged until RSF sets one edge from now.
  if (started_) {
    rsf_edge_ = edges_ + kSyncEdges;
    arm();
  }
  // Every flag was just cleared, so the interrupt line goes low.
  irq_.set(false);
}

// Returns 0 when RTCEN is clear, RTCSEL is 0 or the selected oscillator is not ready, which stops
// counting. Selection 3 gives 62500 Hz, HSE/128 for an 8 MHz HSE.
std::uint32_t Rtc::source_hz() const {
  const BackupDomain& bd = backup_;
  if (!bd.rtcen) return 0;
  switch (bd.rtcsel) {
    case 1: return rcc_.lse_ready() ? 32768 : 0;
    case 2: return rcc_.lsi_ready() ? rcc_.lsi_hz() : 0;
    case 3: return rcc_.hse_ready() ? 62500 : 0;
    default: return 0;
  }
}

// The ppm error applies only to the LSE. Example: 32768 Hz at -100 ppm gives llround(32768000 x
// 0.9999) = 32764723 mHz.
std::uint64_t Rtc::grid_mhz(std::uint32_t hz) const {
  const bool lse = hz == 32768 && backup_.rtcsel == 1;
  return static_cast<std::uint64_t>(std::llround(hz * 1000.0 * (lse ? 1 + lse_ppm_ * 1e-6 : 1.0)));
}

// Counts whole edges from origin_ to t by floor division; 128-bit arithmetic keeps the product
// from overflowing. Example: with a 32768000 mHz grid, kTickHz ticks after origin_ gives 32768
// edges.
std::uint64_t Rtc::edges_at(Tick t) const {
  if (!hz_ || t < origin_) return 0;
  return static_cast<std::uint64_t>(static_cast<u128>(t - origin_) * grid_mhz_ / (u128{kTickHz} * 1000));
}

// The inverse of edges_at, rounded up, so edges_at at the returned tick already counts edge k.
// grid_mhz_ must be nonzero, which arm ensures by returning early on a stopped clock.
Tick Rtc::time_of_edge(std::uint64_t edge) const {
  return origin_ + static_cast<Tick>((static_cast<u128>(edge) * kTickHz * 1000 + grid_mhz_ - 1) / grid_mhz_);
}

// The divider counts down from rtc_div to 0, and the next edge reloads it with rtc_prl and
// increments the counter. Example: div 2, prl 32767, n 5: three edges reach the reload (one tick),
// the two left leave div at 32765.
void Rtc::count(std::uint64_t n) {
  BackupDomain& bd = backup_;
  // n fits in the current second, so there is no counter tick; n = 0 changes nothing.
  if (n <= bd.rtc_div) {
    bd.rtc_div -= static_cast<std::uint32_t>(n);
    return;
  }
  const std::uint64_t period = std::uint64_t{bd.rtc_prl} + 1;
  n -= std::uint64_t{bd.rtc_div} + 1;
  const std::uint64_t ticks = 1 + n / period;
  bd.rtc_div = static_cast<std::uint32_t>(bd.rtc_prl - n % period);
  const std::uint32_t old = bd.rtc_cnt;
  bd.rtc_cnt = static_cast<std::uint32_t>(old + ticks);
  secf_ = true;
  // The alarm matches if rtc_alr lies in old+1 .. old+ticks, compared modulo 2^32. Example: old 9,
  // alr 10, ticks 1: 10 - 9 - 1 = 0 < 1, so ALRF sets.
  if (static_cast<std::uint32_t>(bd.rtc_alr - old - 1) < ticks) alrf_ = true;
  // OWF sets when the counter passes 0xFFFFFFFF and wraps.
  if (std::uint64_t{old} + ticks > 0xFFFFFFFFull) owf_ = true;
}

// Counts edges up to `to`, stopping at the edges where a write completes or RSF sets.
void Rtc::advance(std::uint64_t to) {
  while (edges_ < to) {
    std::uint64_t stop = to;
    // Counting stops at a pending edge so the staged values and RSF apply exactly there, and the
    // edges after it count with the new reload value.
    if (write_edge_ && *write_edge_ > edges_) stop = std::min(stop, *write_edge_);
    if (rsf_edge_ && *rsf_edge_ > edges_) stop = std::min(stop, *rsf_edge_);
    count(stop - edges_);
    edges_ = stop;
    if (write_edge_ && *write_edge_ <= edges_) {
      BackupDomain& bd = backup_;
      // the prescaler restarts from a new reload value or counter
      if (new_prl_) bd.rtc_prl = *new_prl_;
      if (new_cnt_) bd.rtc_cnt = *new_cnt_;
      if (new_alr_) bd.rtc_alr = *new_alr_;
      // A new reload value or counter restarts the divider from PRL; an alarm write alone leaves
      // the divider running.
      if (new_prl_ || new_cnt_) bd.rtc_div = bd.rtc_prl;
      new_prl_.reset();
      new_cnt_.reset();
      new_alr_.reset();
      write_edge_.reset();
    }
    if (rsf_edge_ && *rsf_edge_ <= edges_) {
      rsf_ = true;
      synced_ = true;
      rsf_edge_.reset();
    }
  }
}

void Rtc::sync() {
  if (!started_) return;
  advance(edges_at(sched_.now()));
  const std::uint32_t hz = source_hz();
  if (hz != hz_) {
    // the clock stopped, started or changed: a new grid from now; pending edges keep
    // their distance
    const std::uint64_t done = edges_;
    auto rebase = [&](std::optional<std::uint64_t>& e) {
      // A pending edge keeps its remaining distance: a write due at edge 10 with 8 edges counted
      // becomes edge 2 on the new grid.
      if (e) e = *e - done;
    };
    rebase(write_edge_);
    rebase(rsf_edge_);
    origin_ = sched_.now();
    edges_ = 0;
    hz_ = hz;
    grid_mhz_ = grid_mhz(hz);
  }
  update_irq();
  arm();
}

// Keeps at most one event pending. With a stopped clock nothing is scheduled, so a pending write
// or RSF waits until an RCC clock change calls sync.
void Rtc::arm() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  if (!hz_) return;
  const BackupDomain& bd = backup_;
  // The counter ticks after rtc_div + 1 more edges; with the divider at 0 that is the next edge.
  std::uint64_t next = edges_ + bd.rtc_div + 1;  // the next second (counter tick)
  if (write_edge_) next = std::min(next, *write_edge_);
  if (rsf_edge_) next = std::min(next, *rsf_edge_);
  event_ = sched_.schedule_at(time_of_edge(next), [this](Tick) {
    // Cleared before sync so the arm inside sync does not cancel the event that is running.
    event_ = 0;
    sync();
  });
}

void Rtc::update_irq() {
  // The line is high while any flag is set together with its enable bit in CRH.
  const bool level = (secf_ && crh::SECIE.in(crh_)) || (alrf_ && crh::ALRIE.in(crh_)) || (owf_ && crh::OWIE.in(crh_));
  irq_.set(level);
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned bytes) {
  sync();
  const BackupDomain& bd = backup_;
  const std::uint32_t reg = offset & ~3u;
  // The range DIVH..CNTL covers DIVH, DIVL, CNTH and CNTL. Until RSF has set after reset these
  // reads are reported and return 0; a debugger's reads pass.
  if (reg >= DIVH.offset && reg <= CNTL.offset && !synced_ && !errors().debugger_reading()) {
    misuse(offset, "RTC_DIV/RTC_CNT read before the registers were resynchronised after reset (wait for RSF)");
    return 0;
  }
  std::uint32_t v = 0;
  switch (reg) {
    case CRH.offset: v = crh_; break;
    case CRL.offset:
      v = crl::SECF.place(secf_) | crl::ALRF.place(alrf_) | crl::OWF.place(owf_) | crl::RSF.place(rsf_) |
          crl::CNF.place(cnf_) | crl::RTOFF.place(!write_edge_);
      break;
    case PRLH.offset:
    case PRLL.offset:
    case ALRH.offset:
    case ALRL.offset:
      v = 0;  // PRL and ALR are write-only
      break;
    case DIVH.offset: v = bd.rtc_div >> kHalf; break;
    case DIVL.offset: v = bd.rtc_div & kLowHalf; break;
    case CNTH.offset: v = bd.rtc_cnt >> kHalf; break;
    case CNTL.offset: v = bd.rtc_cnt & kLowHalf; break;
    default: misuse(offset, "read of a reserved RTC address"); return 0;
  }
  return lane(v, offset, bytes);
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  // Syncing first places the edge of a new write, RSF restart or CNF exit relative to the edges
  // counted up to now.
  sync();
  if (!pwr_.backup_writable()) {
    misuse(offset, "RTC written while the backup domain is write-protected (PWR_CR.DBP = 0): the write is lost");
    return;
  }
  if (backup_.bdrst) {
    misuse(offset, "RTC written while the backup domain is held in reset (RCC_BDCR.BDRST = 1): the write is lost");
    return;
  }
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit RTC register");
    return;
  }
  // Only one write can be on its way at a time; a write while RTOFF is 0 is dropped.
  if (write_edge_) {
    misuse(offset, "RTC register written while RTOFF = 0 (the last write is still going to the RTC core)");
    return;
  }
  const auto v = static_cast<std::uint16_t>(value);
  // Merges a 16-bit half into the staged value, starting from an earlier staged value if any, else
  // the live one, so both halves written in one configuration session combine. Example: counter
  // 0x00010002, CNTH = 5 then CNTL = 7 stages 0x00050007.
  auto half = [&](std::optional<std::uint32_t>& reg, std::uint32_t current, bool high, std::uint32_t high_mask) {
    const std::uint32_t base = reg.value_or(current);
    reg = high ? ((base & kLowHalf) | (std::uint32_t{v} & high_mask) << kHalf) : ((base & ~kLowHalf) | v);
  };
  auto config_only = [&](const Register& r) {
    if (!cnf_) {
      misuse(offset, std::string(r.name) + " written outside configuration mode (CNF = 0): the write is lost");
      return false;
    }
    return true;
  };
  const BackupDomain& bd = backup_;
  switch (offset) {
    case CRH.offset: crh_ = v & CRH.writable(); break;
    case CRL.offset: {
      // SECF, ALRF, OWF and RSF clear on 0 and ignore 1; CNF is read/write
      if (!crl::SECF.in(v)) secf_ = false;
      if (!crl::ALRF.in(v)) alrf_ = false;
      if (!crl::OWF.in(v)) owf_ = false;
      // Writing 0 restarts resynchronisation one edge later; writing 0 while RSF is already 0 does
      // not restart it.
      if (!crl::RSF.in(v) && rsf_) {
        rsf_ = false;
        rsf_edge_ = edges_ + kSyncEdges;
      }
      const bool cnf = crl::CNF.in(v);
      // Only a change from CNF 1 to CNF 0 starts the write; RTOFF reads 0 for 3 edges, and advance
      // applies the staged values at that edge.
      if (!cnf && cnf_) write_edge_ = edges_ + kWriteEdges;  // the writes now go to the RTC core
      cnf_ = cnf;
      break;
    }
    case PRLH.offset:
      if (config_only(PRLH)) half(new_prl_, bd.rtc_prl, true, PRLH.writable());
      break;
    case PRLL.offset:
      if (config_only(PRLL)) half(new_prl_, bd.rtc_prl, false, 0);
      break;
    case CNTH.offset:
      if (config_only(CNTH)) half(new_cnt_, bd.rtc_cnt, true, CNTH.writable());
      break;
    case CNTL.offset:
      if (config_only(CNTL)) half(new_cnt_, bd.rtc_cnt, false, 0);
      break;
    case ALRH.offset:
      if (config_only(ALRH)) half(new_alr_, bd.rtc_alr, true, ALRH.writable());
      break;
    case ALRL.offset:
      if (config_only(ALRL)) half(new_alr_, bd.rtc_alr, false, 0);
      break;
    case DIVH.offset:
    case DIVL.offset: misuse(offset, "write to the read-only RTC_DIV"); return;
    default: misuse(offset, "write to a reserved RTC address"); return;
  }
  // A CRH write can enable a flag that is already set and a CRL write can clear one, so the line
  // is recomputed; arm picks up a new write or RSF edge.
  update_irq();
  arm();
}

}  // namespace vboard
