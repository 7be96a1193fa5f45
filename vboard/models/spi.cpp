/*
 * Models SPI1 as a master sending 8-bit frames: a DR write fills a one-byte transmit buffer (tx_),
 * try_start moves it to the shift register (shift_) and schedules frame_done eight SCK periods
 * later. frame_done exchanges the byte with the attached target, draws it on the waveform trace
 * when wires are attached, latches the reply in rx_ with RXNE (or sets OVR if RXNE is still set),
 * then starts the next buffered byte. SR is computed from these fields on each read. The health
 * option can make every flag read 0 or stop RXNE; unsupported modes, clock gating and pin setup
 * are reported through misuse.
 */
#include "models/spi.hpp"

#include <stdexcept>
#include <string_view>

#include "models/rcc.hpp"
#include "register_map.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

// SPI registers (RM0008 25.5): 16-bit registers on word addresses
namespace cr1 {
constexpr Field CPHA{"CPHA", 0}, CPOL{"CPOL", 1}, MSTR{"MSTR", 2}, BR{"BR", 3, 3}, SPE{"SPE", 6},
    LSBFIRST{"LSBFIRST", 7}, SSI{"SSI", 8}, SSM{"SSM", 9}, RXONLY{"RXONLY", 10}, DFF{"DFF", 11}, CRCNEXT{"CRCNEXT", 12},
    CRCEN{"CRCEN", 13}, BIDIOE{"BIDIOE", 14}, BIDIMODE{"BIDIMODE", 15};
}
constexpr Register CR1{"SPI_CR1",
                       0x00,
                       0,
                       {cr1::CPHA, cr1::CPOL, cr1::MSTR, cr1::BR, cr1::SPE, cr1::LSBFIRST, cr1::SSI, cr1::SSM,
                        cr1::RXONLY, cr1::DFF, cr1::CRCNEXT, cr1::CRCEN, cr1::BIDIOE, cr1::BIDIMODE}};
namespace cr2 {
constexpr Field RXDMAEN{"RXDMAEN", 0}, TXDMAEN{"TXDMAEN", 1}, SSOE{"SSOE", 2}, ERRIE{"ERRIE", 5}, RXNEIE{"RXNEIE", 6},
    TXEIE{"TXEIE", 7};
}
constexpr Register CR2{
    "SPI_CR2", 0x04, 0, {cr2::RXDMAEN, cr2::TXDMAEN, cr2::SSOE, cr2::ERRIE, cr2::RXNEIE, cr2::TXEIE}};
namespace sr {
constexpr Field RXNE{"RXNE", 0, 1, Access::r}, TXE{"TXE", 1, 1, Access::r}, CHSIDE{"CHSIDE", 2, 1, Access::r},
    UDR{"UDR", 3, 1, Access::r}, CRCERR{"CRCERR", 4, 1, Access::rc_w0}, MODF{"MODF", 5, 1, Access::r},
    OVR{"OVR", 6, 1, Access::r}, BSY{"BSY", 7, 1, Access::r};
}
constexpr Register SR{"SPI_SR",
                      0x08,
                      0x0002,  // TXE
                      {sr::RXNE, sr::TXE, sr::CHSIDE, sr::UDR, sr::CRCERR, sr::MODF, sr::OVR, sr::BSY}};
constexpr Register DR{"SPI_DR", 0x0C, 0, {{"DR", 0, 16}}};
constexpr Register CRCPR{"SPI_CRCPR", 0x10, 0x0007, {{"CRCPOLY", 0, 16}}};
constexpr Register RXCRCR{"SPI_RXCRCR", 0x14, 0, {{"RxCRC", 0, 16, Access::r}}};
constexpr Register TXCRCR{"SPI_TXCRCR", 0x18, 0, {{"TxCRC", 0, 16, Access::r}}};
namespace i2scfgr {
constexpr Field CHLEN{"CHLEN", 0}, DATLEN{"DATLEN", 1, 2}, CKPOL{"CKPOL", 3}, I2SSTD{"I2SSTD", 4, 2},
    PCMSYNC{"PCMSYNC", 7}, I2SCFG{"I2SCFG", 8, 2}, I2SE{"I2SE", 10}, I2SMOD{"I2SMOD", 11};
}
constexpr Register I2SCFGR{"SPI_I2SCFGR",
                           0x1C,
                           0,
                           {i2scfgr::CHLEN, i2scfgr::DATLEN, i2scfgr::CKPOL, i2scfgr::I2SSTD, i2scfgr::PCMSYNC,
                            i2scfgr::I2SCFG, i2scfgr::I2SE, i2scfgr::I2SMOD}};
constexpr Register I2SPR{"SPI_I2SPR", 0x20, 0x0002, {{"I2SDIV", 0, 8}, {"ODD", 8}, {"MCKOE", 9}}};
constexpr PinId kNss{'A', 4};

// Moves bit i to bit 7 - i: 0x01 becomes 0x80.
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

const std::vector<OptionSpec>& Spi::options() {
  static const std::vector<OptionSpec> list{
      {"spi", "STATE", "SPI1 bus: ok, dead (no status flag ever sets) or no-rx (frames go out, RXNE never sets)",
       "ok"}};
  return list;
}

Spi::Health Spi::health_option(const Options& options) {
  // An absent option means ok; any name other than the three throws.
  const std::string name = options.get("spi").value_or("ok");
  const auto health = parse_health(name);
  if (!health) throw std::invalid_argument("--spi wants ok, dead or no-rx, not '" + name + "'");
  return *health;
}

void Spi::reset() {
  cr1_ = CR1.reset;
  cr2_ = CR2.reset;
  i2scfgr_ = I2SCFGR.reset;
  crcpr_ = CRCPR.reset;
  i2spr_ = I2SPR.reset;
  rxne_ = ovr_ = modf_ = ovr_dr_read_ = false;
  tx_.reset();
  shift_.reset();
  rx_ = 0;
  // Cancels a frame in flight so frame_done does not run on cleared state.
  if (event_) sched_.cancel(event_);
  event_ = 0;
}

bool Spi::clocked(std::uint32_t offset, const char* access) {
  if (!rcc_.clock_on(Rcc::Bus::Apb2, kSpi1En)) {
    misuse(offset, std::string("SPI1 ") + access + " while its clock is off (RCC_APB2ENR.SPI1EN = 0)");
    return false;
  }
  // Reads need only the clock; writes are also refused while the peripheral is held in reset.
  if (std::string_view(access) == "write" && rcc_.held_in_reset(Rcc::Bus::Apb2, kSpi1En)) {
    misuse(offset, "SPI1 written while held in reset (RCC_APB2RSTR.SPI1RST = 1): the write is lost");
    return false;
  }
  return true;
}

Tick Spi::frame_ticks() const {
  // BR 0..7 gives prescaler 2..256. A frame is 8 SCK periods, each prescaler PCLK2 periods: BR = 2
  // gives 8 x 8 = 64 PCLK2 periods.
  const unsigned prescaler = 2u << cr1::BR.get(cr1_);
  return 8ull * prescaler * sched_.clocks().pclk2_ticks;
}

double Spi::sck_hz() const {
  const unsigned prescaler = 2u << cr1::BR.get(cr1_);
  return static_cast<double>(kTickHz) / static_cast<double>(prescaler * sched_.clocks().pclk2_ticks);
}

// SCK and MOSI: alternate function, and an output speed that follows SCK.
bool Spi::pins_fit() {
  const double sck = sck_hz();
  if (sck > kMaxSckHz) {
    misuse(CR1.offset,
           "SPI1 clock " + std::to_string(sck / 1e6) + " MHz (PCLK2 / prescaler) is above the STM32F103's " + "18 MHz");
    return false;
  }
  for (PinId p : {kSck, kMosi}) {
    const PinView v = pins_.view(p);
    const std::string name = std::string("P") + p.port + std::to_string(p.number) + " (SCK/MOSI)";
    if (v.mode != PinMode::AltPushPull && v.mode != PinMode::AltOpenDrain) {
      misuse(DR.offset, "SPI1 frame while " + name + " is not in alternate-function mode");
      return false;
    }
    // The output speed of each pin must be at least the SCK frequency.
    if (v.speed_mhz * 1e6 < sck) {
      misuse(DR.offset, "SPI1 clock " + std::to_string(sck / 1e6) + " MHz on " + name + ", an output set to " +
                            std::to_string(v.speed_mhz) + " MHz (GPIO MODE): too slow for the signal");
      return false;
    }
  }
  return true;
}

std::uint16_t Spi::status() {
  if (health_ == Health::Dead) return 0;
  // TXE reads 1 while no byte waits, and BSY while a byte waits or is shifting; a dead bus reads
  // every flag as 0.
  return static_cast<std::uint16_t>(sr::RXNE.place(rxne_) | sr::TXE.place(!tx_) | sr::MODF.place(modf_) |
                                    sr::OVR.place(ovr_) | sr::BSY.place(tx_ || shift_));
}

// The flags change in the frame's event or on a write; an SR read that clears OVR is not
// steady.
bool Spi::steady_read(std::uint32_t offset) const {
  const std::uint32_t reg = offset & ~3u;
  // Control registers are steady, and SR too unless this read would clear OVR.
  return rcc_.clock_on(Rcc::Bus::Apb2, kSpi1En) && (reg <= CR2.offset || (reg == SR.offset && !ovr_dr_read_));
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned bytes) {
  if (!clocked(offset, "read")) return 0;
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case CR1.offset: v = cr1_; break;
    case CR2.offset: v = cr2_; break;
    case SR.offset:
      v = status();
      // OVR clears by a DR read followed by an SR read; ovr_dr_read_ records the DR read.
      if (ovr_dr_read_ && !errors().debugger_reading()) ovr_ = ovr_dr_read_ = false;
      break;
    case DR.offset:
      if (health_ == Health::Dead) return 0;
      v = rx_;
      if (errors().debugger_reading()) break;  // a debug probe's read leaves the flags
      rxne_ = false;
      if (ovr_) ovr_dr_read_ = true;
      break;
    case CRCPR.offset: v = crcpr_; break;
    case RXCRCR.offset:
    case TXCRCR.offset: v = 0; break;  // CRC is not computed
    case I2SCFGR.offset: v = i2scfgr_; break;
    case I2SPR.offset: v = i2spr_; break;
    default: misuse(offset, "read of a reserved SPI1 address"); return 0;
  }
  // Byte and halfword reads take the lane at the offset: a byte read at 0x09 returns bits 15..8 of
  // SR.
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
    case CR1.offset: write_cr1(offset, v); return;
    case CR2.offset: cr2_ = v & CR2.writable(); return;
    case SR.offset: return;  // only CRCERR is writable, and CRC is not modelled
    case DR.offset:
      if (health_ == Health::Dead) return;
      // A byte still waiting in the buffer is kept, and the new write is dropped.
      if (tx_) {
        misuse(offset, "SPI1 DR written while TXE = 0: the byte waiting to go is overwritten");
        return;
      }
      if (cr1::DFF.in(cr1_)) {
        misuse(offset, "16-bit SPI frames (CR1.DFF) are not modelled");
        return;
      }
      tx_ = static_cast<std::uint8_t>(v);
      try_start(sched_.now());
      return;
    case CRCPR.offset: crcpr_ = v; return;
    case I2SCFGR.offset:
      if (i2scfgr::I2SMOD.in(v)) misuse(offset, "I2S mode of SPI1 is not modelled");
      i2scfgr_ = v;
      return;
    case I2SPR.offset: i2spr_ = v; return;
    default: misuse(offset, "write to a reserved or read-only SPI1 address"); return;
  }
}

void Spi::write_cr1(std::uint32_t offset, std::uint16_t value) {
  cr1_ = value;
  // The value is stored first; the mode checks below only report and skip try_start, leaving the
  // value in CR1.
  if (!cr1::SPE.in(cr1_)) return;
  if (!cr1::MSTR.in(cr1_)) {
    misuse(offset, "SPI1 enabled as a slave: nothing on this board clocks it");
    return;
  }
  if (cr1_ & mask_of({cr1::BIDIMODE, cr1::RXONLY})) {
    misuse(offset, "SPI1 in bidirectional or receive-only mode is not modelled");
    return;
  }
  if (cr1::CRCEN.in(cr1_)) {
    misuse(offset, "SPI1 hardware CRC is not modelled");
    return;
  }
  if (cr1::DFF.in(cr1_)) {
    misuse(offset, "16-bit SPI frames (CR1.DFF) are not modelled");
    return;
  }
  // CPOL equal to CPHA means mode 0 or mode 3.
  if (cr1::CPOL.in(cr1_) != cr1::CPHA.in(cr1_)) {
    misuse(offset, "SPI1 in mode 1 or 2: the NOR flash samples in mode 0 or 3 only");
    return;
  }
  try_start(sched_.now());
}

void Spi::try_start(Tick at) {
  // A frame starts only for an enabled master with a byte waiting, the shift register free and no
  // failure recorded.
  if (!cr1::SPE.in(cr1_) || !cr1::MSTR.in(cr1_) || !tx_ || shift_ || errors().failed()) return;
  // A master whose NSS input goes low drops out of master mode (mode fault).
  const bool nss_low = cr1::SSM.in(cr1_) ? !cr1::SSI.in(cr1_) : (!cr2::SSOE.in(cr2_) && !pins_.level(kNss));
  if (nss_low) {
    modf_ = true;
    // Clearing SPE and MSTR stops further frames until CR1 is written again.
    cr1_ &= static_cast<std::uint16_t>(~mask_of({cr1::SPE, cr1::MSTR}));
    misuse(CR1.offset, "SPI1 mode fault: NSS low in master mode (software NSS needs SSI = 1)");
    return;
  }
  if (!pins_fit()) return;
  shift_ = tx_;
  tx_.reset();
  // From frame_done, at is the end of the previous frame, so chained frames follow back to back
  // without drift.
  event_ = sched_.schedule_at(at + frame_ticks(), [this](Tick due) { frame_done(due); });
}

void Spi::frame_done(Tick due) {
  event_ = 0;
  const bool lsb_first = cr1::LSBFIRST.in(cr1_);
  std::uint8_t mosi = *shift_;
  // With LSBFIRST the byte is reversed so the target receives it in wire order, and the reply is
  // reversed back below.
  if (lsb_first) mosi = reverse_bits(mosi);
  std::uint8_t miso = target_ ? target_->exchange(mosi) : kIdleMiso;
  // A frame is 16 SCK edges, so frame_ticks / 16 is one half period of SCK.
  if (Wires* wires = pins_.wires())
    spi_frame(*wires, {kSck, kMiso, kMosi},
              {picoseconds(due - frame_ticks()), picoseconds(frame_ticks()) / 16, cr1::CPOL.in(cr1_),
               cr1::CPHA.in(cr1_), mosi, miso});
  if (lsb_first) miso = reverse_bits(miso);
  ++frames_;
  shift_.reset();
  // With no-rx the reply is dropped and RXNE never sets.
  if (health_ != Health::NoRx) {
    if (rxne_) {
      ovr_ = true;  // the new byte is lost
    } else {
      rx_ = miso;
      rxne_ = true;
    }
  }
  // Starts the byte written while this one was shifting, if there is one.
  try_start(due);
}

}  // namespace vboard
