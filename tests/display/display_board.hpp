// Models of the display hardware for the host tests: the panel controller on the FSMC
// window, GPIO ports that track their output latch, and a NOR flash behind SPI1.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_bus.hpp"

namespace display_test {

enum class Controller { ST7789V, ILI9341, None };

class CoreClock;

// One command as it reached the panel, with every data store that followed it
// (parameters, or pixels after a memory write).
struct Command {
  uint16_t code;
  std::vector<uint16_t> data;
  bool operator==(const Command&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Command& c);

// The panel on 0x6C000000..0x6DFFFFFF: stores with bus-address bit 24 clear are commands,
// with it set are data. It answers the identification reads of its controller and paints
// memory-write pixels into a frame buffer through the last column/page window.
class Panel : public fake::Device {
 public:
  static constexpr int kSide = 320;  // big enough for either orientation

  explicit Panel(Controller controller);

  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

  // Replies to the next identification reads, overriding the controller's own.
  void answer(uint16_t command, std::vector<uint16_t> replies);

  std::vector<Command> commands;
  std::vector<uint64_t> command_cycles;  // the core clock at each command, when one is attached
  const CoreClock* clock = nullptr;
  std::vector<std::string> faults;  // accesses a 16-bit panel cannot take
  uint32_t pixels_outside = 0;      // pixels that fell outside the frame buffer
  std::array<std::array<uint16_t, kSide>, kSide> frame{};  // [row][column]
  static constexpr uint16_t kUnpainted = 0xDEAD;

  uint16_t pixel(int x, int y) const { return frame[y][x]; }
  std::vector<uint16_t> codes() const;
  // Data stores that followed memory-write commands.
  size_t pixel_count() const;

 private:
  Controller controller_;
  std::map<uint16_t, std::vector<uint16_t>> scripted_;
  std::deque<uint16_t> replies_;
  uint16_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
  int cx_ = 0, cy_ = 0;
  bool writing_ = false;
};

// A GPIO port: CRL/CRH/... act as plain registers, BSRR/BRR act on the output latch.
class GpioPort : public fake::Device {
 public:
  explicit GpioPort(std::uintptr_t base) : base_(base) {}
  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

  uint16_t odr = 0;
  std::array<uint32_t, 2> cr{0x44444444, 0x44444444};  // CRL, CRH
  // CNF/MODE nibble of one pin
  unsigned nibble(unsigned pin) const { return (cr[pin / 8] >> (4 * (pin % 8))) & 0xF; }
  // called with the pins set and the pins cleared by each BSRR/BRR store
  std::function<void(uint16_t set, uint16_t cleared)> on_change;
  std::uintptr_t base() const { return base_; }

 private:
  std::uintptr_t base_;
};

// One thing seen on the flash's SPI wires.
struct Wire {
  enum Kind { Select, Deselect, Byte } kind;
  uint8_t out = 0;  // byte from the microcontroller
  uint8_t in = 0;   // byte the chip returned
  bool operator==(const Wire&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Wire& w);

// A character cell: the window opened before a memory write.
struct Cell {
  int x, y, w, h;
  bool operator==(const Cell&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cell& c);
// Every window (0x2A, 0x2B) that was followed directly by a memory write (0x2C).
std::vector<Cell> cells(const Panel& panel);

// SPI1 with a serial NOR flash behind it (chip select on PA4). Alive, it answers READ
// (0x03 + 24-bit address) from its array; a dead bus never sets TXE, a bus with a stuck
// receiver never sets RXNE.
class NorFlash : public fake::Device {
 public:
  enum class Bus { Alive, Dead, NoReceive };
  static constexpr uint32_t kSize = 8u << 20;  // 64 Mbit (JEDEC 0xEF4017)

  NorFlash(GpioPort& portA, Bus bus = Bus::Alive);

  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

  void program(uint32_t address, const std::vector<uint8_t>& bytes);

  std::vector<uint8_t> memory;
  std::vector<Wire> wire;
  std::map<std::uintptr_t, uint16_t> regs;  // CR1, CR2, CRCPR ... as last written
  uint32_t cr1_writes = 0;  // set-ups of the peripheral
  uint32_t sr_reads = 0;    // status polls
  std::vector<uint32_t> reads;  // start address of each READ

 private:
  void exchange(uint8_t out);
  Bus bus_;
  bool selected_ = false;
  bool rx_full_ = false;
  uint8_t rx_ = 0;
  int phase_ = 0;  // 0: instruction, 1..3: address bytes, 4: data
  uint8_t instruction_ = 0;
  uint32_t address_ = 0;
};

// The DWT cycle counter as the core's clock: every read of CYCCNT finds `step` cycles
// gone by. `elapsed` counts on across the zeroing each delay does.
class CoreClock : public fake::Device {
 public:
  std::uint32_t read(std::uintptr_t address, unsigned bytes) override;
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) override;

  uint32_t step = 50;
  uint64_t elapsed = 0;

 private:
  uint32_t cyccnt_ = 0, ctrl_ = 0;
};

// Everything the display stack touches, on one fake bus.
struct Board {
  explicit Board(Controller controller = Controller::ILI9341, NorFlash::Bus flashBus = NorFlash::Bus::Alive);
  fake::Bus bus;
  CoreClock clock;
  Panel panel;
  GpioPort gpioa, gpiod, gpioe, gpiog;
  NorFlash flash;
};

}  // namespace display_test
