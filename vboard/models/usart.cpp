/*
 * Models USART1 transmitting only. A DR write is checked first: clock on, not held in reset,
 * aligned, UE and TE set, BRR at least 16, PA9 in an alternate-function mode, TXE set, and the
 * line at 8N1 and 115200 baud. The byte then waits in tdr_ and moves to shift_ through
 * start_frame, which schedules frame_done one frame later. frame_done hands the byte to the
 * console and either starts the next waiting byte or sets TC. update_irq runs after each change of
 * TXE, TC or CR1 so the interrupt line follows them.
 */
#include "models/usart.hpp"

#include <cstdio>
#include <string>

#include "atomic_file.hpp"
#include "console.hpp"
#include "models/rcc.hpp"
#include "register_map.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

// USART registers (RM0008 27.6)
namespace sr {
// The table lists every SR bit, but read() reports only TXE and TC; every other flag reads 0.
constexpr Field PE{"PE", 0, 1, Access::r}, FE{"FE", 1, 1, Access::r}, NE{"NE", 2, 1, Access::r},
    ORE{"ORE", 3, 1, Access::r}, IDLE{"IDLE", 4, 1, Access::r}, RXNE{"RXNE", 5, 1, Access::rc_w0},
    TC{"TC", 6, 1, Access::rc_w0}, TXE{"TXE", 7, 1, Access::r}, LBD{"LBD", 8, 1, Access::rc_w0},
    CTS{"CTS", 9, 1, Access::rc_w0};
}
// Reset value 0xC0 sets TXE and TC, so an idle transmitter reads as empty and complete.
constexpr Register SR{"USART_SR",
                      0x00,
                      0x0000'00C0,  // TXE, TC
                      {sr::PE, sr::FE, sr::NE, sr::ORE, sr::IDLE, sr::RXNE, sr::TC, sr::TXE, sr::LBD, sr::CTS}};
namespace dr {
constexpr Field DR{"DR", 0, 9};
// With 8 data bits, DR keeps (1 << 8) - 1 = 0xFF of the written value.
constexpr unsigned kShortWord = 8;  // CR1.M = 0: 8 data bits
}  // namespace dr
constexpr Register DR{"USART_DR", 0x04, 0, {dr::DR}};
// baud() divides PCLK2 by the whole 16-bit value, mantissa and fraction together. For example, 72
// MHz / 625 (0x271) gives 115200.
constexpr Register BRR{"USART_BRR", 0x08, 0, {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}}};
namespace cr1 {
constexpr Field SBK{"SBK", 0}, RWU{"RWU", 1}, RE{"RE", 2}, TE{"TE", 3}, IDLEIE{"IDLEIE", 4}, RXNEIE{"RXNEIE", 5},
    TCIE{"TCIE", 6}, TXEIE{"TXEIE", 7}, PEIE{"PEIE", 8}, PS{"PS", 9}, PCE{"PCE", 10}, WAKE{"WAKE", 11}, M{"M", 12},
    UE{"UE", 13};
}
constexpr Register CR1{"USART_CR1",
                       0x0C,
                       0,
                       {cr1::SBK, cr1::RWU, cr1::RE, cr1::TE, cr1::IDLEIE, cr1::RXNEIE, cr1::TCIE, cr1::TXEIE,
                        cr1::PEIE, cr1::PS, cr1::PCE, cr1::WAKE, cr1::M, cr1::UE}};
namespace cr2 {
constexpr Field ADD{"ADD", 0, 4}, LBDL{"LBDL", 5}, LBDIE{"LBDIE", 6}, LBCL{"LBCL", 8}, CPHA{"CPHA", 9},
    CPOL{"CPOL", 10}, CLKEN{"CLKEN", 11}, STOP{"STOP", 12, 2}, LINEN{"LINEN", 14};
}
constexpr Register CR2{
    "USART_CR2",
    0x10,
    0,
    {cr2::ADD, cr2::LBDL, cr2::LBDIE, cr2::LBCL, cr2::CPHA, cr2::CPOL, cr2::CLKEN, cr2::STOP, cr2::LINEN}};
namespace cr3 {
constexpr Field EIE{"EIE", 0}, IREN{"IREN", 1}, IRLP{"IRLP", 2}, HDSEL{"HDSEL", 3}, NACK{"NACK", 4}, SCEN{"SCEN", 5},
    DMAR{"DMAR", 6}, DMAT{"DMAT", 7}, RTSE{"RTSE", 8}, CTSE{"CTSE", 9}, CTSIE{"CTSIE", 10};
}
constexpr Register CR3{"USART_CR3",
                       0x14,
                       0,
                       {cr3::EIE, cr3::IREN, cr3::IRLP, cr3::HDSEL, cr3::NACK, cr3::SCEN, cr3::DMAR, cr3::DMAT,
                        cr3::RTSE, cr3::CTSE, cr3::CTSIE}};
constexpr Register GTPR{"USART_GTPR", 0x18, 0, {{"PSC", 0, 8}, {"GT", 8, 8}}};
// This bit gates every register access, and the same bit in RCC_APB2RSTR refuses writes.
constexpr std::uint32_t USART1EN = rcc::apb2::USART1EN.mask();

}  // namespace

// The single option takes a FILE and has an empty default, so it is absent from Options::extra
// unless it is given.
const std::vector<OptionSpec>& Usart::options() {
  static const std::vector<OptionSpec> list{
      {"console-raw", "FILE", "USART1's bytes exactly as sent (no GBK conversion)", ""}};
  return list;
}

// An empty string means no raw copy; start() and finish() both test for it.
std::string Usart::raw_file_option(const Options& options) { return options.get("console-raw").value_or(""); }

void Usart::start() {
  // The path is checked before the run, while the bytes are written only in finish().
  if (!raw_file_.empty()) hostfile::check_writable(raw_file_);
}

void Usart::finish() {
  if (raw_file_.empty()) return;
  const std::vector<std::uint8_t>& raw = console_.raw();
  // The console's byte buffer is reinterpreted as chars so the file gets the bytes unchanged.
  hostfile::write_atomically(raw_file_, {reinterpret_cast<const char*>(raw.data()), raw.size()});
}

// Returns every register to its reset value and drops any byte still waiting or in flight.
void Usart::reset() {
  brr_ = BRR.reset;
  cr1_ = CR1.reset;
  cr2_ = CR2.reset;
  cr3_ = CR3.reset;
  gtpr_ = GTPR.reset;
  txe_ = sr::TXE.in(SR.reset);
  tc_ = sr::TC.in(SR.reset);
  tdr_.reset();
  shift_.reset();
  // Cancelling keeps a frame_done from before the reset from putting a byte on the console
  // afterwards.
  if (event_) sched_.cancel(event_);  // an RSTR reset; a system reset dropped it already
  event_ = 0;
  // After reset CR1 is 0, so TXEIE and TCIE are clear and the line drops.
  update_irq();
}

Tick Usart::frame_ticks() const {
  // in half bits: start bit, 8 or 9 data bits, then 1, 0.5, 2 or 1.5 stop bits
  static constexpr unsigned stop_halves[4] = {2, 1, 4, 3};
  // Example: M = 0 and STOP = 0 give 2 + 16 + 2 = 20 halves, which is 10 bits. Index 1 (half a
  // stop bit) gives 19 halves.
  const unsigned halves = 2 + (cr1::M.in(cr1_) ? 18 : 16) + stop_halves[cr2::STOP.get(cr2_)];
  // Multiplying before the division by 2 keeps half bits exact. At BRR 625 one frame is 20 × 625 /
  // 2 = 6250 PCLK2 periods.
  return Tick{halves} * brr_ * sched_.clocks().pclk2_ticks / 2;
}

double Usart::baud() const {
  // The rate is in Hz: ticks per second over ticks per bit. It is only reached through line_fits,
  // after the BRR >= 16 check.
  return static_cast<double>(kTickHz) / static_cast<double>(sched_.clocks().pclk2_ticks * brr_);
}

bool Usart::line_fits(std::uint32_t offset) {
  // Rejects a 9-bit word, parity, and any stop setting other than 1 bit.
  if ((cr1_ & mask_of({cr1::M, cr1::PCE})) || cr2::STOP.get(cr2_) != 0) {
    misuse(offset, "byte sent in a frame format other than the console's 8N1 (CR1.M, CR1.PCE, CR2.STOP)");
    return false;
  }
  const double rate = baud();
  // Accepts rates from 112896 to 117504 baud. For example, PCLK2 8 MHz with BRR 69 gives about
  // 115942 and passes.
  if (rate < kConsoleBaud * (1 - kBaudTolerance) || rate > kConsoleBaud * (1 + kBaudTolerance)) {
    misuse(offset, "byte sent at " + std::to_string(static_cast<long>(rate + 0.5)) + " baud (PCLK2 " +
                       std::to_string(sched_.clocks().pclk2) + " Hz / BRR " + std::to_string(brr_) +
                       "): the console takes 115200 within 2 %");
    return false;
  }
  return true;
}

// Precondition: tdr_ holds a byte. It moves to the shift register, TXE sets at once and TC clears
// until the line goes idle.
void Usart::start_frame() {
  shift_ = tdr_;
  tdr_.reset();
  txe_ = true;
  tc_ = false;
  // The end time is fixed here from the present BRR and PCLK2, so later BRR changes only affect
  // the next frame.
  event_ = sched_.schedule_in(frame_ticks(), [this](Tick) { frame_done(); });
  if (Wires* wires = pins_.wires())
    uart_frame(*wires, kTx, sched_.now(), Tick{brr_} * sched_.clocks().pclk2_ticks, *shift_, cr1::M.in(cr1_) ? 9 : 8);
  update_irq();
}

// The finished byte goes to the console and the sent count.
void Usart::frame_done() {
  event_ = 0;
  console_.put(*shift_);
  ++sent_;
  shift_.reset();
  // A waiting byte follows back to back, so TC stays clear between chained bytes.
  if (tdr_)
    start_frame();
  else
    tc_ = true;
  update_irq();
}

// The interrupt is a level: it is high while TXE with TXEIE, or TC with TCIE, holds.
void Usart::update_irq() { irq_.set((txe_ && cr1::TXEIE.in(cr1_)) || (tc_ && cr1::TCIE.in(cr1_))); }

bool Usart::steady_read(std::uint32_t offset) const {
  // Offsets 0x00 through 0x1B read without side effects while clocked; a clock-off or reserved
  // read reports misuse, so it is not steady.
  return rcc_.clock_on(Rcc::Bus::Apb2, USART1EN) && (offset & ~3u) <= GTPR.offset;
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned bytes) {
  if (!rcc_.clock_on(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 read while its clock is off (RCC_APB2ENR.USART1EN = 0)");
    return 0;
  }
  std::uint32_t v = 0;
  // Rounding down to the register lets byte and halfword reads at any lane share one case; lane()
  // then picks the bytes asked for.
  switch (offset & ~3u) {
    case SR.offset: v = sr::TXE.place(txe_) | sr::TC.place(tc_); break;
    case DR.offset: v = 0; break;  // nothing is ever received
    case BRR.offset: v = brr_; break;
    case CR1.offset: v = cr1_; break;
    case CR2.offset: v = cr2_; break;
    case CR3.offset: v = cr3_; break;
    case GTPR.offset: v = gtpr_; break;
    default: misuse(offset, "read of a reserved USART address"); return 0;
  }
  return lane(v, offset, bytes);
}

// The access width is ignored; the 16-bit value is taken from the low half of value.
void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!rcc_.clock_on(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 written while its clock is off (RCC_APB2ENR.USART1EN = 0): the write is lost");
    return;
  }
  if (rcc_.held_in_reset(Rcc::Bus::Apb2, USART1EN)) {
    misuse(offset, "USART1 written while held in reset (RCC_APB2RSTR.USART1RST = 1): the write is lost");
    return;
  }
  if (offset & 3) {
    misuse(offset, "write to the upper half of a 16-bit USART register");
    return;
  }
  // Registers are 16 bits wide; any upper bits are dropped.
  const auto v = static_cast<std::uint16_t>(value);
  switch (offset) {
    case SR.offset:
      // Writing 0 to TC clears it and writing 1 leaves it. TXE is read-only, so an SR write never
      // changes it.
      if (!sr::TC.in(v)) tc_ = false;  // rc_w0; the receive flags are never set
      break;
    case DR.offset: {
      // Each refused byte below is dropped without touching TXE, TC, tdr_ or shift_.
      if (!cr1::UE.in(cr1_) || !cr1::TE.in(cr1_)) {
        misuse(offset, "byte written to DR while the transmitter is off (CR1.UE/TE): it is not sent");
        return;
      }
      // This also keeps baud() from dividing by a BRR of 0.
      if (brr_ < 16) {
        misuse(offset, "byte written to DR with BRR " + std::to_string(brr_) + ": no valid baud rate");
        return;
      }
      const PinMode tx = pins_.mode(PinId{'A', 9});
      if (tx != PinMode::AltPushPull && tx != PinMode::AltOpenDrain) {
        misuse(offset,
               "byte sent while PA9 (USART1 TX) is not an alternate-function output: it never reaches the wire");
        return;
      }
      // TXE clear means tdr_ already holds a byte.
      if (!txe_) {
        misuse(offset, "DR written while TXE = 0: the byte waiting in DR is overwritten and lost");
        return;
      }
      if (!line_fits(offset)) return;
      // line_fits has already refused CR1.M = 1, so only the low 8 bits are kept; for example,
      // 0x1A5 becomes 0xA5.
      tdr_ = static_cast<std::uint8_t>(cr1::M.in(cr1_) ? dr::DR.get(v) : v & ((1u << dr::kShortWord) - 1));
      txe_ = false;
      tc_ = false;
      // With the shift register busy, the byte waits for frame_done to start it.
      if (!shift_) start_frame();
      break;
    }
    case BRR.offset:
      // The write still takes effect and only misuse is reported; the frame in flight keeps its
      // scheduled end.
      if (shift_ || tdr_) misuse(offset, "BRR changed while a byte is being sent");
      brr_ = v;
      break;
    case CR1.offset:
      // XOR picks out a change of M in either direction.
      if (cr1::M.in(v ^ cr1_) && shift_) misuse(offset, "word length changed while a byte is being sent");
      if (cr1::TE.in(cr1_) && !cr1::TE.in(v) && shift_) misuse(offset, "transmitter disabled in the middle of a byte");
      // the receiver (RE, RXNEIE) is harmless: nothing ever arrives
      cr1_ = v & CR1.writable();
      break;
    case CR2.offset: cr2_ = v & CR2.writable(); break;
    case CR3.offset:
      // RTSE and CTSE are still stored after the report.
      if (v & mask_of({cr3::RTSE, cr3::CTSE})) misuse(offset, "hardware flow control (RTS/CTS) is not modelled");
      cr3_ = v & CR3.writable();
      break;
    case GTPR.offset: gtpr_ = v; break;
    default: misuse(offset, "write to a reserved USART address"); return;
  }
  // A CR1 write may change TXEIE or TCIE, and an SR write may clear TC, so the line is recomputed
  // after every accepted write.
  update_irq();
}

}  // namespace vboard
