#include "models/rtc.hpp"

#include <algorithm>
#include <string>

#include "models/power.hpp"
#include "models/rcc.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

constexpr std::uint16_t SECF = 1 << 0, ALRF = 1 << 1, OWF = 1 << 2, RSF = 1 << 3, CNF = 1 << 4, RTOFF = 1 << 5;

const ModelRegistration registration{{
    .name = "rtc",
    .stage = Stage::Peripheral,
    .options = {},
    .attach = [](Board& b, const Options&) { b.add<Rtc>(); },
}};

using u128 = unsigned __int128;

}  // namespace

void Rtc::start() {
  rcc_ = &board().get<Rcc>("RCC");
  pwr_ = &board().get<Pwr>("PWR");
  rcc_->on_rtc_clock_change([this] { sync(); });
  origin_ = board().now();
  edges_ = 0;
  hz_ = source_hz();
  // the APB side resynchronises at the first edge after reset
  rsf_edge_ = edges_ + kSyncEdges;
  arm();
}

void Rtc::reset() {
  // A system reset: the APB side and the control registers; the core counts on.
  if (rcc_) sync();
  crh_ = 0;
  secf_ = alrf_ = owf_ = rsf_ = cnf_ = false;
  synced_ = false;
  new_prl_.reset();
  new_cnt_.reset();
  new_alr_.reset();
  write_edge_.reset();
  write_stalled_ = false;
  event_ = 0;  // the board dropped every event
  if (rcc_) {
    rsf_edge_ = edges_ + kSyncEdges;
    arm();
  }
  board().set_irq(kIrq, false);
}

std::uint32_t Rtc::source_hz() const {
  const BackupDomain& bd = board().backup();
  if (!bd.rtcen) return 0;
  switch (bd.rtcsel) {
    case 1: return rcc_->lse_ready() ? 32768 : 0;
    case 2: return rcc_->lsi_ready() ? rcc_->lsi_hz() : 0;
    case 3: return rcc_->hse_ready() ? 62500 : 0;
    default: return 0;
  }
}

std::uint64_t Rtc::edges_at(Tick t) const {
  if (!hz_ || t < origin_) return 0;
  return static_cast<std::uint64_t>(static_cast<u128>(t - origin_) * hz_ / kTickHz);
}

Tick Rtc::time_of_edge(std::uint64_t edge) const {
  return origin_ + static_cast<Tick>((static_cast<u128>(edge) * kTickHz + hz_ - 1) / hz_);
}

void Rtc::count(std::uint64_t n) {
  BackupDomain& bd = board().backup();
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
  if (static_cast<std::uint32_t>(bd.rtc_alr - old - 1) < ticks) alrf_ = true;
  if (std::uint64_t{old} + ticks > 0xFFFFFFFFull) owf_ = true;
}

// Counts edges up to `to`, stopping at the edges where a write completes or RSF sets.
void Rtc::advance(std::uint64_t to) {
  while (edges_ < to) {
    std::uint64_t stop = to;
    if (write_edge_ && *write_edge_ > edges_) stop = std::min(stop, *write_edge_);
    if (rsf_edge_ && *rsf_edge_ > edges_) stop = std::min(stop, *rsf_edge_);
    count(stop - edges_);
    edges_ = stop;
    if (write_edge_ && *write_edge_ <= edges_) {
      BackupDomain& bd = board().backup();
      // the prescaler restarts from a new reload value or counter
      if (new_prl_) bd.rtc_prl = *new_prl_;
      if (new_cnt_) bd.rtc_cnt = *new_cnt_;
      if (new_alr_) bd.rtc_alr = *new_alr_;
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
  if (!rcc_) return;
  advance(edges_at(board().now()));
  const std::uint32_t hz = source_hz();
  if (hz != hz_) {
    // the clock stopped, started or changed: a new grid from now; pending edges keep
    // their distance
    const std::uint64_t done = edges_;
    auto rebase = [&](std::optional<std::uint64_t>& e) {
      if (e) e = *e - done;
    };
    rebase(write_edge_);
    rebase(rsf_edge_);
    origin_ = board().now();
    edges_ = 0;
    hz_ = hz;
  }
  update_irq();
  arm();
}

void Rtc::arm() {
  if (event_) board().cancel(event_);
  event_ = 0;
  if (!hz_) return;
  const BackupDomain& bd = board().backup();
  std::uint64_t next = edges_ + bd.rtc_div + 1;  // the next second (counter tick)
  if (write_edge_) next = std::min(next, *write_edge_);
  if (rsf_edge_) next = std::min(next, *rsf_edge_);
  event_ = board().schedule_at(time_of_edge(next), [this](Tick) {
    event_ = 0;
    sync();
  });
}

void Rtc::update_irq() {
  const bool level = (secf_ && (crh_ & 1)) || (alrf_ && (crh_ & 2)) || (owf_ && (crh_ & 4));
  board().set_irq(kIrq, level);
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned bytes) {
  sync();
  const BackupDomain& bd = board().backup();
  const std::uint32_t reg = offset & ~3u;
  if (reg >= 0x10 && reg <= 0x1C && !synced_ && !board().debugger_reading()) {
    misuse(offset, "RTC_DIV/RTC_CNT read before the registers were resynchronised after reset (wait for RSF)");
    return 0;
  }
  std::uint32_t v = 0;
  switch (reg) {
    case 0x00: v = crh_; break;
    case 0x04:
      v = (secf_ ? SECF : 0) | (alrf_ ? ALRF : 0) | (owf_ ? OWF : 0) | (rsf_ ? RSF : 0) | (cnf_ ? CNF : 0) |
          (write_edge_ ? 0 : RTOFF);
      break;
    case 0x08:
    case 0x0C:
    case 0x20:
    case 0x24:
      v = 0;  // PRL and ALR are write-only
      break;
    case 0x10: v = bd.rtc_div >> 16; break;
    case 0x14: v = bd.rtc_div & 0xFFFF; break;
    case 0x18: v = bd.rtc_cnt >> 16; break;
    case 0x1C: v = bd.rtc_cnt & 0xFFFF; break;
    default: misuse(offset, "read of a reserved RTC address"); return 0;
  }
  return lane(v, offset, bytes);
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  sync();
  if (!pwr_->backup_writable()) {
    misuse(offset, "RTC written while the backup domain is write-protected (PWR_CR.DBP = 0): the write is lost");
    return;
  }
  if (board().backup().bdrst) {
    misuse(offset, "RTC written while the backup domain is held in reset (RCC_BDCR.BDRST = 1): the write is lost");
    return;
  }
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit RTC register");
    return;
  }
  if (write_edge_) {
    misuse(offset, "RTC register written while RTOFF = 0 (the last write is still going to the RTC core)");
    return;
  }
  const auto v = static_cast<std::uint16_t>(value);
  auto half = [&](std::optional<std::uint32_t>& reg, std::uint32_t current, bool high, std::uint32_t high_mask) {
    const std::uint32_t base = reg.value_or(current);
    reg = high ? ((base & 0xFFFF) | (std::uint32_t{v} & high_mask) << 16) : ((base & 0xFFFF0000) | v);
  };
  auto config_only = [&](const char* name) {
    if (!cnf_) {
      misuse(offset, std::string(name) + " written outside configuration mode (CNF = 0): the write is lost");
      return false;
    }
    return true;
  };
  const BackupDomain& bd = board().backup();
  switch (offset) {
    case 0x00: crh_ = v & 7; break;
    case 0x04: {
      // SECF, ALRF, OWF and RSF clear on 0 and ignore 1; CNF is read/write
      if (!(v & SECF)) secf_ = false;
      if (!(v & ALRF)) alrf_ = false;
      if (!(v & OWF)) owf_ = false;
      if (!(v & RSF) && rsf_) {
        rsf_ = false;
        rsf_edge_ = edges_ + kSyncEdges;
      }
      const bool cnf = v & CNF;
      if (!cnf && cnf_) write_edge_ = edges_ + kWriteEdges;  // the writes now go to the RTC core
      cnf_ = cnf;
      break;
    }
    case 0x08:
      if (config_only("RTC_PRLH")) half(new_prl_, bd.rtc_prl, true, 0xF);
      break;
    case 0x0C:
      if (config_only("RTC_PRLL")) half(new_prl_, bd.rtc_prl, false, 0);
      break;
    case 0x18:
      if (config_only("RTC_CNTH")) half(new_cnt_, bd.rtc_cnt, true, 0xFFFF);
      break;
    case 0x1C:
      if (config_only("RTC_CNTL")) half(new_cnt_, bd.rtc_cnt, false, 0);
      break;
    case 0x20:
      if (config_only("RTC_ALRH")) half(new_alr_, bd.rtc_alr, true, 0xFFFF);
      break;
    case 0x24:
      if (config_only("RTC_ALRL")) half(new_alr_, bd.rtc_alr, false, 0);
      break;
    case 0x10:
    case 0x14: misuse(offset, "write to the read-only RTC_DIV"); return;
    default: misuse(offset, "write to a reserved RTC address"); return;
  }
  update_irq();
  arm();
}

}  // namespace vboard
