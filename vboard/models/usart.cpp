#include "models/usart.hpp"

#include <cstdio>
#include <string>

#include "atomic_file.hpp"
#include "console.hpp"
#include "models/rcc.hpp"
#include "registry.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

constexpr std::uint16_t TC = 1 << 6, TXE = 1 << 7;
constexpr std::uint16_t PCE = 1 << 10;
constexpr std::uint16_t TE = 1 << 3, RE = 1 << 2, TCIE = 1 << 6, TXEIE = 1 << 7, RXNEIE = 1 << 5, M = 1 << 12,
                        UE = 1 << 13;
constexpr std::uint32_t USART1EN = 1u << 14;

const ModelRegistration registration{{
    .name = "usart",
    .stage = Stage::Peripheral,
    .options = {{"console-raw", "FILE", "USART1's bytes exactly as sent (no GBK conversion)", ""}},
    .attach = [](Board& b, const Options&) { b.add<Usart>(); },
}};

}  // namespace

void Usart::start() {
  rcc_ = &board().get<Rcc>("RCC");
  if (const auto path = board().options().get("console-raw"); path && !path->empty()) hostfile::check_writable(*path);
}

void Usart::finish() {
  const auto path = board().options().get("console-raw");
  if (!path || path->empty()) return;
  const std::vector<std::uint8_t>& raw = board().console().raw();
  hostfile::write_atomically(*path, {reinterpret_cast<const char*>(raw.data()), raw.size()});
}

void Usart::reset() {
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  txe_ = tc_ = true;
  tdr_.reset();
  shift_.reset();
  if (event_) board().cancel(event_);  // an RSTR reset; a system reset dropped it already
  event_ = 0;
  update_irq();
}

Tick Usart::frame_ticks() const {
  // in half bits: start bit, 8 or 9 data bits, then 1, 0.5, 2 or 1.5 stop bits
  static constexpr unsigned stop_halves[4] = {2, 1, 4, 3};
  const unsigned halves = 2 + ((cr1_ & M) ? 18 : 16) + stop_halves[(cr2_ >> 12) & 3];
  return Tick{halves} * brr_ * board().clocks().pclk2_ticks / 2;
}

double Usart::baud() const {
  return static_cast<double>(kTickHz) / static_cast<double>(board().clocks().pclk2_ticks * brr_);
}

bool Usart::line_fits(std::uint32_t offset) {
  if ((cr1_ & (M | PCE)) || ((cr2_ >> 12) & 3) != 0) {
    misuse(offset, "byte sent in a frame format other than the console's 8N1 (CR1.M, CR1.PCE, CR2.STOP)");
    return false;
  }
  const double rate = baud();
  if (rate < kConsoleBaud * (1 - kBaudTolerance) || rate > kConsoleBaud * (1 + kBaudTolerance)) {
    misuse(offset, "byte sent at " + std::to_string(static_cast<long>(rate + 0.5)) + " baud (PCLK2 " +
                       std::to_string(board().clocks().pclk2) + " Hz / BRR " + std::to_string(brr_) +
                       "): the console takes 115200 within 2 %");
    return false;
  }
  return true;
}

void Usart::start_frame() {
  shift_ = tdr_;
  tdr_.reset();
  txe_ = true;
  tc_ = false;
  event_ = board().schedule_in(frame_ticks(), [this](Tick) { frame_done(); });
  if (Wires* wires = board().pins().wires())
    uart_frame(*wires, kTx, board().now(), Tick{brr_} * board().clocks().pclk2_ticks, *shift_, (cr1_ & M) ? 9 : 8);
  update_irq();
}

void Usart::frame_done() {
  event_ = 0;
  board().console().put(*shift_);
  ++sent_;
  shift_.reset();
  if (tdr_)
    start_frame();
  else
    tc_ = true;
  update_irq();
}

void Usart::update_irq() { board().set_irq(kIrq, (txe_ && (cr1_ & TXEIE)) || (tc_ && (cr1_ & TCIE))); }

bool Usart::steady_read(std::uint32_t offset) const {
  return rcc_->clock_on(Rcc::Bus::Apb2, USART1EN) && (offset & ~3u) <= 0x18;
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_->clock_on(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 read while its clock is off (RCC_APB2ENR.USART1EN = 0)");
    return 0;
  }
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case 0x00: v = (txe_ ? TXE : 0) | (tc_ ? TC : 0); break;
    case 0x04: v = 0; break;  // nothing is ever received
    case 0x08: v = brr_; break;
    case 0x0C: v = cr1_; break;
    case 0x10: v = cr2_; break;
    case 0x14: v = cr3_; break;
    case 0x18: v = gtpr_; break;
    default: misuse(offset, "read of a reserved USART address"); return 0;
  }
  return lane(v, offset, bytes);
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!rcc_->clock_on(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 written while its clock is off (RCC_APB2ENR.USART1EN = 0): the write is lost");
    return;
  }
  if (rcc_->held_in_reset(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 written while held in reset (RCC_APB2RSTR.USART1RST = 1): the write is lost");
    return;
  }
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit USART register");
    return;
  }
  const auto v = static_cast<std::uint16_t>(value);
  switch (offset) {
    case 0x00:
      if (!(v & TC)) tc_ = false;  // rc_w0; the receive flags are never set
      break;
    case 0x04: {
      if (!(cr1_ & UE) || !(cr1_ & TE)) {
        misuse(offset, "byte written to DR while the transmitter is off (CR1.UE/TE): it is not sent");
        return;
      }
      if (brr_ < 16) {
        misuse(offset, "byte written to DR with BRR " + std::to_string(brr_) + ": no valid baud rate");
        return;
      }
      const PinMode tx = board().pins().mode(PinId{'A', 9});
      if (tx != PinMode::AltPushPull && tx != PinMode::AltOpenDrain) {
        misuse(offset,
               "byte sent while PA9 (USART1 TX) is not an alternate-function output: it never reaches the wire");
        return;
      }
      if (!txe_) {
        misuse(offset, "DR written while TXE = 0: the byte waiting in DR is overwritten and lost");
        return;
      }
      if (!line_fits(offset)) return;
      tdr_ = static_cast<std::uint8_t>(v & ((cr1_ & M) ? 0x1FF : 0xFF));
      txe_ = false;
      tc_ = false;
      if (!shift_) start_frame();
      break;
    }
    case 0x08:
      if (shift_ || tdr_) misuse(offset, "BRR changed while a byte is being sent");
      brr_ = v;
      break;
    case 0x0C:
      if ((v ^ cr1_) & M && shift_) misuse(offset, "word length changed while a byte is being sent");
      if ((cr1_ & TE) && !(v & TE) && shift_) misuse(offset, "transmitter disabled in the middle of a byte");
      if (v & (RE | RXNEIE)) {
        // the receiver is harmless: nothing ever arrives
      }
      cr1_ = v & 0x3FFF;
      break;
    case 0x10: cr2_ = v & 0x7F7F; break;
    case 0x14:
      if (v & 0x300) misuse(offset, "hardware flow control (RTS/CTS) is not modelled");
      cr3_ = v & 0x7FF;
      break;
    case 0x18: gtpr_ = v; break;
    default: misuse(offset, "write to a reserved USART address"); return;
  }
  update_irq();
}

}  // namespace vboard
