#include "models/spi.hpp"

#include <stdexcept>
#include <string_view>

#include "models/rcc.hpp"
#include "registry.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

const ModelRegistration registration{{
    .name = "spi",
    .stage = Stage::Peripheral,
    .options = {{"spi", "STATE",
                 "SPI1 bus: ok, dead (no status flag ever sets) or no-rx (frames go out, RXNE never sets)", "ok"}},
    .attach =
        [](Board& b, const Options& o) {
          const std::string name = o.get("spi").value_or("ok");
          const auto health = Spi::parse_health(name);
          if (!health) throw std::invalid_argument("--spi wants ok, dead or no-rx, not '" + name + "'");
          b.add<Spi>(*health);
        },
}};

// CR1
constexpr std::uint16_t kCpha = 1 << 0, kCpol = 1 << 1, kMstr = 1 << 2, kSpe = 1 << 6, kLsbFirst = 1 << 7,
                        kSsi = 1 << 8, kSsm = 1 << 9, kRxOnly = 1 << 10, kDff = 1 << 11, kCrcEn = 1 << 13,
                        kBidiMode = 1 << 15;
// CR2
constexpr std::uint16_t kSsoe = 1 << 2;
// SR
constexpr std::uint16_t kRxne = 1 << 0, kTxe = 1 << 1, kModf = 1 << 5, kOvr = 1 << 6, kBsy = 1 << 7;
// I2SCFGR
constexpr std::uint16_t kI2sMod = 1 << 11;
constexpr PinId kNss{'A', 4};

std::uint8_t reverse_bits(std::uint8_t v) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r << 1 | ((v >> i) & 1));
  return r;
}

}  // namespace

std::optional<Spi::Health> Spi::parse_health(const std::string& name) {
  if (name == "ok") return Health::Ok;
  if (name == "dead") return Health::Dead;
  if (name == "no-rx") return Health::NoRx;
  return std::nullopt;
}

void Spi::start() { rcc_ = &board().get<Rcc>("RCC"); }

void Spi::reset() {
  cr1_ = cr2_ = i2scfgr_ = 0;
  crcpr_ = 7;
  i2spr_ = 2;
  rxne_ = ovr_ = modf_ = ovr_dr_read_ = false;
  tx_.reset();
  shift_.reset();
  rx_ = 0;
  if (event_) board().cancel(event_);
  event_ = 0;
}

bool Spi::clocked(std::uint32_t offset, const char* access) {
  if (!rcc_->clock_on(Rcc::Bus::Apb2, kSpi1En)) {
    misuse(offset, std::string("SPI1 ") + access + " while its clock is off (RCC_APB2ENR.SPI1EN = 0)");
    return false;
  }
  if (std::string_view(access) == "write" && rcc_->held_in_reset(Rcc::Bus::Apb2, kSpi1En)) {
    misuse(offset, "SPI1 written while held in reset (RCC_APB2RSTR.SPI1RST = 1): the write is lost");
    return false;
  }
  return true;
}

Tick Spi::frame_ticks() const {
  const unsigned prescaler = 2u << ((cr1_ >> 3) & 7);
  return 8ull * prescaler * board().clocks().pclk2_ticks;
}

double Spi::sck_hz() const {
  const unsigned prescaler = 2u << ((cr1_ >> 3) & 7);
  return static_cast<double>(kTickHz) / static_cast<double>(prescaler * board().clocks().pclk2_ticks);
}

// SCK and MOSI: alternate function, and an output speed that follows SCK.
bool Spi::pins_fit() {
  const double sck = sck_hz();
  if (sck > kMaxSckHz) {
    misuse(0x00,
           "SPI1 clock " + std::to_string(sck / 1e6) + " MHz (PCLK2 / prescaler) is above the STM32F103's " + "18 MHz");
    return false;
  }
  for (PinId p : {kSck, kMosi}) {
    const PinView v = board().pins().view(p);
    const std::string name = std::string("P") + p.port + std::to_string(p.number) + " (SCK/MOSI)";
    if (v.mode != PinMode::AltPushPull && v.mode != PinMode::AltOpenDrain) {
      misuse(0x0C, "SPI1 frame while " + name + " is not in alternate-function mode");
      return false;
    }
    if (v.speed_mhz * 1e6 < sck) {
      misuse(0x0C, "SPI1 clock " + std::to_string(sck / 1e6) + " MHz on " + name + ", an output set to " +
                       std::to_string(v.speed_mhz) + " MHz (GPIO MODE): too slow for the signal");
      return false;
    }
  }
  return true;
}

std::uint16_t Spi::status() {
  if (health_ == Health::Dead) return 0;
  std::uint16_t sr = 0;
  if (rxne_) sr |= kRxne;
  if (!tx_) sr |= kTxe;
  if (modf_) sr |= kModf;
  if (ovr_) sr |= kOvr;
  if (tx_ || shift_) sr |= kBsy;
  return sr;
}

// The flags change in the frame's event or on a write; an SR read that clears OVR is not
// steady.
bool Spi::steady_read(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3u;
  return rcc_->clock_on(Rcc::Bus::Apb2, kSpi1En) && (reg <= 0x04 || (reg == 0x08 && !ovr_dr_read_));
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned bytes) {
  if (!clocked(offset, "read")) return 0;
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00: v = cr1_; break;
    case 0x04: v = cr2_; break;
    case 0x08:
      v = status();
      if (ovr_dr_read_ && !board().debugger_reading()) ovr_ = ovr_dr_read_ = false;
      break;
    case 0x0C:
      if (health_ == Health::Dead) return 0;
      v = rx_;
      if (board().debugger_reading()) break;  // a debug probe's read leaves the flags
      rxne_ = false;
      if (ovr_) ovr_dr_read_ = true;
      break;
    case 0x10: v = crcpr_; break;
    case 0x14:
    case 0x18: v = 0; break;  // CRC is not computed
    case 0x1C: v = i2scfgr_; break;
    case 0x20: v = i2spr_; break;
    default: misuse(offset, "read of a reserved SPI1 address"); return 0;
  }
  return bytes == 4 ? v : v >> (8 * (offset & 3)) & ((1u << (8 * bytes)) - 1);
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!clocked(offset, "write")) return;
  if (bytes == 1) {
    misuse(offset, "byte write: SPI registers take halfword or word accesses");
    return;
  }
  const auto v = static_cast<std::uint16_t>(value);
  switch (offset) {
    case 0x00: write_cr1(offset, v); return;
    case 0x04: cr2_ = v & 0xE7; return;
    case 0x08: return;  // only CRCERR is writable, and CRC is not modelled
    case 0x0C:
      if (health_ == Health::Dead) return;
      if (tx_) {
        misuse(offset, "SPI1 DR written while TXE = 0: the byte waiting to go is overwritten");
        return;
      }
      if (cr1_ & kDff) {
        misuse(offset, "16-bit SPI frames (CR1.DFF) are not modelled");
        return;
      }
      tx_ = static_cast<std::uint8_t>(v);
      try_start(board().now());
      return;
    case 0x10: crcpr_ = v; return;
    case 0x1C:
      if (v & kI2sMod) misuse(offset, "I2S mode of SPI1 is not modelled");
      i2scfgr_ = v;
      return;
    case 0x20: i2spr_ = v; return;
    default: misuse(offset, "write to a reserved or read-only SPI1 address"); return;
  }
}

void Spi::write_cr1(std::uint32_t offset, std::uint16_t value) {
  cr1_ = value;
  if (!(cr1_ & kSpe)) return;
  if (!(cr1_ & kMstr)) {
    misuse(offset, "SPI1 enabled as a slave: nothing on this board clocks it");
    return;
  }
  if (cr1_ & (kBidiMode | kRxOnly)) {
    misuse(offset, "SPI1 in bidirectional or receive-only mode is not modelled");
    return;
  }
  if (cr1_ & kCrcEn) {
    misuse(offset, "SPI1 hardware CRC is not modelled");
    return;
  }
  if (cr1_ & kDff) {
    misuse(offset, "16-bit SPI frames (CR1.DFF) are not modelled");
    return;
  }
  if (((cr1_ & kCpol) != 0) != ((cr1_ & kCpha) != 0)) {
    misuse(offset, "SPI1 in mode 1 or 2: the NOR flash samples in mode 0 or 3 only");
    return;
  }
  try_start(board().now());
}

void Spi::try_start(Tick at) {
  if (!(cr1_ & kSpe) || !(cr1_ & kMstr) || !tx_ || shift_ || board().failed()) return;
  // A master whose NSS input goes low drops out of master mode (mode fault).
  const bool nss_low = (cr1_ & kSsm) ? !(cr1_ & kSsi) : (!(cr2_ & kSsoe) && !board().pins().level(kNss));
  if (nss_low) {
    modf_ = true;
    cr1_ &= static_cast<std::uint16_t>(~(kSpe | kMstr));
    misuse(0x00, "SPI1 mode fault: NSS low in master mode (software NSS needs SSI = 1)");
    return;
  }
  if (!pins_fit()) return;
  shift_ = tx_;
  tx_.reset();
  event_ = board().schedule_at(at + frame_ticks(), [this](Tick due) { frame_done(due); });
}

void Spi::frame_done(Tick due) {
  event_ = 0;
  const bool lsb_first = cr1_ & kLsbFirst;
  std::uint8_t mosi = *shift_;
  if (lsb_first) mosi = reverse_bits(mosi);
  std::uint8_t miso = target_ ? target_->exchange(mosi) : kIdleMiso;
  if (Wires* wires = board().pins().wires())
    spi_frame(*wires, {kSck, kMiso, kMosi},
              {picoseconds(due - frame_ticks()), picoseconds(frame_ticks()) / 16, (cr1_ & kCpol) != 0,
               (cr1_ & kCpha) != 0, mosi, miso});
  if (lsb_first) miso = reverse_bits(miso);
  ++frames_;
  shift_.reset();
  if (health_ != Health::NoRx) {
    if (rxne_) {
      ovr_ = true;  // the new byte is lost
    } else {
      rx_ = miso;
      rxne_ = true;
    }
  }
  try_start(due);
}

}  // namespace vboard
