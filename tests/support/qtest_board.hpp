// The virtual board without its CPU, for firmware code compiled on the host (in the
// manner of QEMU's qtest): while a QtestBoard is alive, every register access of the
// firmware (mmio::read / mmio::write) goes to the vboard's own bus and models, the same
// ones the ARM images run against.
//
// Time. The firmware's host code runs at host speed, so each access stands for the
// instructions around it: it lets kCyclesPerAccess core cycles pass at the present HCLK
// (a load or store and the compare and branch of the loop it sits in), then whatever the
// bus and the model add (wait states, the FSMC's write buffer). Events that fell due run
// before the access, as the board runs them at the start of a block.
//
// The clock tree is the firmware's own: the constructor runs SystemInit and
// SystemCoreClockUpdate against the RCC model (72 MHz from the crystal, or 64 MHz from
// the HSI with --no-hse), so the delays and timeouts that convert with SystemCoreClock
// agree with the board.
//
// A model that finds the firmware misusing its part fails the board (failed(),
// failure()); tests check that nothing did.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board.hpp"
#include "stm32f103ze.hpp"

namespace qtest {

struct Access {
  bool write;
  std::uint32_t address;
  std::uint32_t value;
  unsigned bytes;
  bool operator==(const Access&) const = default;
};

struct Setup {
  // Model options by name, as on the vboard command line without the dashes
  // ({"panel", "st7789v"}, {"spi", "dead"}); flags take "1".
  std::vector<std::pair<std::string, std::string>> options;
  bool no_hse = false;      // --no-hse: the crystal does not start (a 64 MHz core)
  bool boot_clocks = true;  // run SystemInit first (false: the 8 MHz HSI of a reset)
  vboard::Timing timing{};  // --timing
};

class QtestBoard {
 public:
  static constexpr unsigned kCyclesPerAccess = 4;

  explicit QtestBoard(const Setup& setup = {});  // becomes the current board
  ~QtestBoard();                                 // the previous one is current again
  QtestBoard(const QtestBoard&) = delete;
  QtestBoard& operator=(const QtestBoard&) = delete;

  vboard::Board& board() { return board_; }
  vboard::BoardParts& parts() { return board_.parts(); }

  // One access of the firmware: time passes, due events run, the bus answers.
  std::uint32_t read(std::uint32_t address, unsigned bytes);
  void write(std::uint32_t address, std::uint32_t value, unsigned bytes);

  // The core asleep for `us` microseconds: events run at their own ticks, and the cycle
  // counter stands still, as it does while the core's clock is gated.
  void idle_us(double us);
  vboard::Tick now() const { return board_.now(); }
  std::uint64_t cycles() const { return board_.cpu_cycles(); }
  double us_since(vboard::Tick since) const { return static_cast<double>(now() - since) * 1e6 / vboard::kTickHz; }

  bool failed() const { return board_.failed(); }
  std::string failure() const { return board_.failed() ? board_.failure() : std::string(); }

  // Every access of the firmware while `logging` is set.
  std::vector<Access> log;
  bool logging = false;

 private:
  static vboard::Options options(const Setup& setup);
  void pass(unsigned cycles);

  vboard::Board board_;
  QtestBoard* previous_;
};

QtestBoard& current();

}  // namespace qtest
