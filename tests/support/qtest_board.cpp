/*
 * mmio::read and mmio::write send every firmware register access to the QtestBoard constructed
 * most recently and still alive. Each access first lets kCyclesPerAccess core cycles pass and runs
 * the events that fell due, then reaches the board's bus, and is logged while logging is set. Each
 * board remembers the board that was current before it and restores it on destruction, so boards
 * must end in reverse order of construction.
 */
#include "support/qtest_board.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/mmio.hpp"
#include "stm32f10x.h"

namespace qtest {
namespace {
QtestBoard* g_current = nullptr;
}

vboard::Options QtestBoard::options(const Setup& setup) {
  vboard::Options o;
  o.console = "/dev/null";
  o.exact = true;  // no CPU, so nothing for the fast path to skip
  o.no_hse = setup.no_hse;
  o.timing = setup.timing;
  for (const auto& [name, value] : setup.options) o.extra[name] = value;
  return o;
}

QtestBoard::QtestBoard(const Setup& setup) : board_(options(setup)), previous_(g_current) {
  g_current = this;
  if (!setup.boot_clocks) return;
  SystemInit();
  SystemCoreClockUpdate();
}

QtestBoard::~QtestBoard() { g_current = previous_; }

void QtestBoard::pass(unsigned cycles) {
  board_.add_wait_cycles(cycles);
  // Runs the events that fell due during the added cycles, before the bus is touched.
  board_.advance_to(board_.now());  // what fell due meanwhile
}

std::uint32_t QtestBoard::read(std::uint32_t address, unsigned bytes) {
  pass(kCyclesPerAccess);
  const std::uint32_t value = board_.bus_read(address, bytes);
  // A read is logged after the bus answers, so the entry holds the value returned.
  if (logging) log.push_back({false, address, value, bytes});
  return value;
}

void QtestBoard::write(std::uint32_t address, std::uint32_t value, unsigned bytes) {
  pass(kCyclesPerAccess);
  if (logging) log.push_back({true, address, value, bytes});
  board_.bus_write(address, value, bytes);
}

void QtestBoard::idle_us(double us) { board_.advance_to(board_.now() + vboard::Board::ticks_of(us * 1e-6)); }

QtestBoard& current() {
  // Aborts with a message instead of following a null pointer.
  if (!g_current) {
    std::fprintf(stderr, "firmware touched a register with no QtestBoard alive\n");
    std::abort();
  }
  return *g_current;
}

}  // namespace qtest

namespace mmio {
std::uint32_t read(std::uintptr_t address, unsigned bytes) {
  return qtest::current().read(static_cast<std::uint32_t>(address), bytes);
}
void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) {
  qtest::current().write(static_cast<std::uint32_t>(address), value, bytes);
}
}  // namespace mmio
