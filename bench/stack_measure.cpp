/*
 * Runs an image on the virtual board for a given simulated time, then scans its stack region
 * upward from _sstack for the first non-zero word. The distance from that word to _estack is the
 * high-water mark, reported beside the stack size and the run's outcome.
 */
#include "stack_measure.hpp"

#include <stdexcept>

#include "board.hpp"
#include "elf32.hpp"
#include "options.hpp"
#include "stm32f103ze.hpp"

namespace bench {

StackMeasurement measure_stack(const std::filesystem::path& elf, double seconds,
                               const std::vector<std::string>& board_options) {
  const elf32::File image(elf.string());
  const auto top = image.symbol("_estack"), bottom = image.symbol("_sstack");
  // A missing symbol or an empty or inverted range would make both the scan and the size
  // meaningless, so it is rejected before any run.
  if (!top || !bottom || top->value <= bottom->value)
    throw std::runtime_error(elf.string() + ": no _sstack/_estack symbols");

  // the command line's own parser, so every model gets its default
  std::vector<std::string> args = {"vboard", elf.string(), "--console", "/dev/null"};
  args.insert(args.end(), board_options.begin(), board_options.end());
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const vboard::Options options = vboard::parse_options(static_cast<int>(argv.size()), argv.data());

  vboard::Board board(options);
  StackMeasurement m;
  m.clean = board.run(seconds) == 0;
  if (board.failed()) m.failure = board.failure();
  m.stack_size = top->value - bottom->value;
  std::uint32_t lowest = top->value;
  // If every word is still zero, lowest stays at the top and high_water is 0. For example, with
  // _estack at 0x20000800 and the first non-zero word at 0x20000700, high_water is 0x100.
  for (std::uint32_t a = bottom->value; a < top->value; a += 4) {
    if (board.ram_word(a) != 0) {
      lowest = a;
      break;
    }
  }
  m.high_water = top->value - lowest;
  return m;
}

}  // namespace bench
