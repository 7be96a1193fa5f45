/*
 * Simulates the board's memory-mapped peripherals for display tests: a bus routes each address
 * range to a panel, a cycle counter, four GPIO ports and an SPI-attached NOR flash. The panel
 * records every command with its data words, keeps the column and row window set by 0x2A and 0x2B,
 * and paints frame while 0x2C data arrives, answering reads from scripted or per-controller
 * replies. The flash watches port A's pin 4 through the port's change callback to learn chip
 * select, then decodes bytes exchanged through SPI1's data register. Each counter read advances
 * the clock, and the panel stamps command times with it.
 */
#include "display_board.hpp"

#include <cstdio>

// The core clock the delays convert with; the images run at 72 MHz.
extern "C" {
// Weak, so a strong definition linked from firmware code takes precedence over this value.
[[gnu::weak]] uint32_t SystemCoreClock = 72000000;
}

namespace display_test {
namespace {
constexpr std::uintptr_t kCmdAddress = 0x6C000000;
constexpr std::uintptr_t kDataAddress = 0x6D000000;
constexpr uint16_t kDummy = 0x5A;  // the first parameter of a read is junk
constexpr std::uintptr_t kDwt = 0xE0001000;
// Only this address acts as the cycle counter. Every other address in the clock's range shares one
// control word.
constexpr std::uintptr_t stm32_dwt_cyccnt = kDwt + 4;

// The output looks like "read at 0x6C000000 width 4". snprintf truncates anything past 95
// characters.
std::string describe(const char* what, std::uintptr_t address, unsigned bytes) {
  char text[96];
  std::snprintf(text, sizeof text, "%s at 0x%08lX width %u", what, static_cast<unsigned long>(address), bytes);
  return text;
}
}  // namespace

// ---------------------------------------------------------------- panel
Panel::Panel(Controller controller) : controller_(controller) {
  // Every pixel starts as kUnpainted, so tests can spot areas no write reached.
  for (auto& row : frame) row.fill(kUnpainted);
}

// Replies are loaded when the command is written, so a script affects only later writes of that
// command and overrides the built-in answers.
void Panel::answer(uint16_t command, std::vector<uint16_t> replies) { scripted_[command] = std::move(replies); }

// Only 16-bit reads of the data address are valid. Queued replies are consumed one per read, in
// order.
std::uint32_t Panel::read(std::uintptr_t address, unsigned bytes) {
  if (address != kDataAddress || bytes != 2) {
    faults.push_back(describe("read", address, bytes));
    return 0;
  }
  if (replies_.empty()) return 0;  // nobody drives the lines
  const uint16_t value = replies_.front();
  replies_.pop_front();
  return value;
}

void Panel::write(std::uintptr_t address, std::uint32_t value, unsigned bytes) {
  if (bytes != 2 || (address != kCmdAddress && address != kDataAddress)) {
    faults.push_back(describe("write", address, bytes));
    return;
  }
  const auto word = static_cast<uint16_t>(value);

  // A command starts a new record, drops any unread replies, and turns pixel writing on only for
  // 0x2C, moving the cursor to the window's top-left.
  if (address == kCmdAddress) {
    commands.push_back({word, {}});
    if (clock) command_cycles.push_back(clock->elapsed);
    replies_.clear();
    writing_ = word == 0x2C;
    if (writing_) {
      cx_ = x0_;
      cy_ = y0_;
    }
    if (auto it = scripted_.find(word); it != scripted_.end()) {
      replies_.assign(it->second.begin(), it->second.end());
    } else if (word == 0x04 && controller_ == Controller::ST7789V) {
      replies_ = {kDummy, 0x85, 0x85, 0x52};
    } else if (word == 0x04 && controller_ == Controller::ILI9341) {
      replies_ = {kDummy, 0x00, 0x00, 0x00};
    } else if (word == 0xD3 && controller_ == Controller::ILI9341) {
      replies_ = {kDummy, 0x00, 0x93, 0x41};
    }
    return;
  }

  // A data word with no preceding command is recorded as a fault.
  if (commands.empty()) {
    faults.push_back("data before any command");
    return;
  }
  Command& last = commands.back();
  last.data.push_back(word);

  // Each range is two words, high byte then low byte, using only the low 8 bits of each word. It
  // is applied exactly when the fourth word arrives, e.g. 0x2A with 00 10 00 1F sets columns 16 to
  // 31.
  if ((last.code == 0x2A || last.code == 0x2B) && last.data.size() == 4) {
    const auto first = static_cast<uint16_t>((last.data[0] & 0xFF) << 8 | (last.data[1] & 0xFF));
    const auto end = static_cast<uint16_t>((last.data[2] & 0xFF) << 8 | (last.data[3] & 0xFF));
    (last.code == 0x2A ? x0_ : y0_) = first;
    (last.code == 0x2A ? x1_ : y1_) = end;
  }
  // Data after any other command is only recorded.
  if (!writing_) return;

  // Pixels beyond the kSide square are counted instead of stored, and the cursor still advances.
  if (cx_ < kSide && cy_ < kSide)
    frame[cy_][cx_] = word;
  else
    ++pixels_outside;
  // The cursor walks row by row inside the window and wraps to the top after the last row, so
  // extra pixels overwrite from the start.
  if (++cx_ > x1_) {
    cx_ = x0_;
    if (++cy_ > y1_) cy_ = y0_;
  }
}

std::vector<uint16_t> Panel::codes() const {
  std::vector<uint16_t> out;
  for (const auto& c : commands) out.push_back(c.code);
  return out;
}

// This counts every data word after 0x2C, including words that fell outside frame.
size_t Panel::pixel_count() const {
  size_t n = 0;
  for (const auto& c : commands)
    if (c.code == 0x2C) n += c.data.size();
  return n;
}

// ---------------------------------------------------------------- GPIO port
std::uint32_t GpioPort::read(std::uintptr_t address, unsigned) {
  switch (address - base_) {
    case 0x00: return cr[0];
    case 0x04: return cr[1];
    case 0x08:  // IDR: outputs read back what they drive
    case 0x0C: return odr;
    default: return 0;
  }
}

// An ODR write reports only the bits that actually change. A BSRR write reports its low half as
// set and its high half as cleared, with set winning where both are given. A BRR write clears the
// bits it names.
void GpioPort::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  uint16_t set = 0, cleared = 0;
  switch (address - base_) {
    case 0x00: cr[0] = value; return;
    case 0x04: cr[1] = value; return;
    case 0x0C:
      set = static_cast<uint16_t>(value & ~odr);
      cleared = static_cast<uint16_t>(odr & ~value);
      break;
    case 0x10:
      set = static_cast<uint16_t>(value);
      cleared = static_cast<uint16_t>(value >> 16 & ~value);
      break;
    case 0x14: cleared = static_cast<uint16_t>(value); break;
    default: return;
  }
  odr = static_cast<uint16_t>((odr & ~cleared) | set);
  if (on_change) on_change(set, cleared);
}

// ---------------------------------------------------------------- NOR flash on SPI1
namespace {
constexpr std::uintptr_t kSpi1 = 0x40013000;
constexpr uint16_t kTxe = 0x0002, kRxne = 0x0001;
constexpr uint16_t kCsPin = 1u << 4;
}  // namespace

// Memory starts erased to 0xFF. A falling chip select restarts command decoding at phase 0.
NorFlash::NorFlash(GpioPort& portA, Bus bus) : memory(kSize, 0xFF), bus_(bus) {
  portA.on_change = [this](uint16_t set, uint16_t cleared) {
    if (cleared & kCsPin) {
      selected_ = true;
      phase_ = 0;
      wire.push_back({Wire::Select});
    }
    if (set & kCsPin) {
      selected_ = false;
      wire.push_back({Wire::Deselect});
    }
  };
}

// Addresses wrap modulo kSize.
void NorFlash::program(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) memory[(address + i) % kSize] = bytes[i];
}

// A dead bus reads its status as 0, so a transmit-empty poll never succeeds. A live bus always
// shows transmit-empty, and shows receive-full after an exchange until the data register is read.
std::uint32_t NorFlash::read(std::uintptr_t address, unsigned) {
  switch (address - kSpi1) {
    case 0x08:
      ++sr_reads;
      if (bus_ == Bus::Dead) return 0;
      return kTxe | (rx_full_ ? kRxne : 0);
    case 0x0C:
      rx_full_ = false;
      return rx_;
    default: return regs[address - kSpi1];
  }
}

// Writing the data register exchanges one byte. Any other write is stored, and writes to offset 0
// are counted.
void NorFlash::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  switch (address - kSpi1) {
    case 0x0C: exchange(static_cast<uint8_t>(value)); break;
    default:
      if (address == kSpi1) ++cr1_writes;
      regs[address - kSpi1] = static_cast<uint16_t>(value);
      break;
  }
}

// Phase 0 takes the instruction, phases 1 to 3 take a big-endian address, and after that 0x03
// returns successive memory bytes. For example, 03 00 01 00 then yields memory[0x100],
// memory[0x101] and so on. Every byte is logged, even while deselected.
void NorFlash::exchange(uint8_t out) {
  uint8_t in = 0xFF;  // MISO idles high while the chip is not driving it
  if (selected_) {
    if (phase_ == 0) {
      instruction_ = out;
      address_ = 0;
      phase_ = 1;
    } else if (phase_ <= 3) {
      address_ = address_ << 8 | out;
      if (++phase_ == 4 && instruction_ == 0x03) reads.push_back(address_);
    } else if (instruction_ == 0x03) {
      in = memory[address_ % kSize];
      ++address_;
    }
  }
  wire.push_back({Wire::Byte, out, in});
  rx_ = in;
  rx_full_ = bus_ == Bus::Alive;
}

// ---------------------------------------------------------------- printing and views
std::ostream& operator<<(std::ostream& os, const Command& c) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", c.code);
  os << "{" << text;
  // At most 16 data words are printed, followed by the total count.
  const size_t shown = c.data.size() < 16 ? c.data.size() : 16;
  for (size_t i = 0; i < shown; ++i) {
    std::snprintf(text, sizeof text, " %02X", c.data[i]);
    os << text;
  }
  if (shown < c.data.size()) os << " ... (" << c.data.size() << " stores)";
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const Wire& w) {
  if (w.kind == Wire::Select) return os << "CS low";
  if (w.kind == Wire::Deselect) return os << "CS high";
  char text[24];
  std::snprintf(text, sizeof text, "%02X->%02X", w.out, w.in);
  return os << text;
}

std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << "(" << c.x << "," << c.y << " " << c.w << "x" << c.h << ")";
}

// Each consecutive 0x2A, 0x2B, 0x2C triple with four-word ranges becomes one cell, with width
// end-first+1, e.g. 00 50 00 77 gives x 80 and w 40.
std::vector<Cell> cells(const Panel& panel) {
  std::vector<Cell> out;
  const auto& cmds = panel.commands;
  auto range = [](const Command& c, int& first, int& size) {
    first = (c.data[0] & 0xFF) << 8 | (c.data[1] & 0xFF);
    size = ((c.data[2] & 0xFF) << 8 | (c.data[3] & 0xFF)) - first + 1;
  };
  for (size_t i = 0; i + 2 < cmds.size(); ++i) {
    if (cmds[i].code != 0x2A || cmds[i + 1].code != 0x2B || cmds[i + 2].code != 0x2C) continue;
    if (cmds[i].data.size() != 4 || cmds[i + 1].data.size() != 4) continue;
    Cell cell{};
    range(cmds[i], cell.x, cell.w);
    range(cmds[i + 1], cell.y, cell.h);
    out.push_back(cell);
  }
  return out;
}

// ---------------------------------------------------------------- board
// ---------------------------------------------------------------- core clock
std::uint32_t CoreClock::read(std::uintptr_t address, unsigned) {
  // Each counter read advances by step, so busy-wait loops end after a bounded number of reads.
  // elapsed is never reset by writes.
  if (address != stm32_dwt_cyccnt) return ctrl_;
  cyccnt_ += step;
  elapsed += step;
  return cyccnt_;
}

void CoreClock::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  if (address == stm32_dwt_cyccnt)
    cyccnt_ = value;
  else
    ctrl_ = value;
}

Board::Board(Controller controller, NorFlash::Bus flashBus)
    : panel(controller),
      gpioa(0x40010800),
      gpiod(0x40011400),
      gpioe(0x40011800),
      gpiog(0x40012000),
      flash(gpioa, flashBus) {
  // One device covers both panel addresses.
  bus.attach(0x6C000000, 0x6DFFFFFF, panel);
  bus.attach(kDwt, kDwt + 7, clock);
  panel.clock = &clock;
  for (GpioPort* port : {&gpioa, &gpiod, &gpioe, &gpiog}) bus.attach(port->base(), port->base() + 0x3FF, *port);
  bus.attach(kSpi1, kSpi1 + 0x3FF, flash);
}

}  // namespace display_test
