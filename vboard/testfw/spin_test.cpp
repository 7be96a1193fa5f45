// Spin-loop test image for the virtual board's fast path: loops that wait for RAM words
// the SysTick handler changes, some of which the fast path may skip and some of which it
// must leave alone. After each loop the image notes the cycle counter, the SysTick
// counter and the handler's tick count, so a host test can compare a run on the fast path
// with one on the plain path word for word.
#include <cstdint>

#include "platform/registers.hpp"

using namespace stm32;

extern "C" {

volatile std::uint32_t vb_count = 0;        // counted down to 0 by the handler
volatile std::int32_t vb_signed = 0;        // counted down by 3 while positive
volatile std::uint32_t vb_every_other = 0;  // counted down on every other tick
volatile std::uint32_t vb_flip = 0;
volatile std::uint32_t vb_ticks = 0;    // every tick
volatile std::uint32_t vb_scratch = 0;  // written with the tick count: not a drift the fast path follows

struct Mark {
  std::uint32_t cyccnt, val, ticks, count;
};
volatile Mark vb_marks[8];
volatile std::uint32_t vb_phase = 0;
volatile std::uint32_t vb_done = 0;

void SysTick_Handler() {
  if (vb_count != 0) vb_count = vb_count - 1;
  vb_signed = vb_signed - 3;
  vb_flip = vb_flip ^ 1u;
  if (vb_flip && vb_every_other != 0) vb_every_other = vb_every_other - 1;
  vb_ticks = vb_ticks + 1;
  if (vb_phase == 5) vb_scratch = vb_ticks * 2654435761u;
}
}

namespace {

void mark(unsigned i) {
  vb_marks[i].cyccnt = dwt::CYCCNT::read();
  vb_marks[i].val = systick::VAL::read();
  vb_marks[i].ticks = vb_ticks;
  vb_marks[i].count = vb_count;
}

}  // namespace

int main() {
  coredebug::DEMCR::set(coredebug::demcr::TRCENA);
  dwt::CYCCNT::write(0);
  dwt::CTRL::set(dwt::ctrl::CYCCNTENA);
  systick::LOAD::write(71);  // a tick every 72 core cycles
  systick::VAL::write(0);
  systick::CTRL::write(systick::ctrl::ENABLE | systick::ctrl::TICKINT | systick::ctrl::CLKSOURCE);

  // 0: a countdown to zero, as Delay_us
  vb_count = 20000;
  while (vb_count != 0) {
  }
  mark(0);

  // 1: a countdown that stops at a threshold far from zero
  vb_phase = 1;
  vb_count = 30000;
  while (vb_count > 12345) {
  }
  mark(1);

  // 2: a signed count, three down per tick, until it is no longer positive
  vb_phase = 2;
  vb_signed = 40000;
  while (vb_signed > 0) {
  }
  mark(2);

  // 3: a count that moves on every other tick only
  vb_phase = 3;
  vb_every_other = 15000;
  while (vb_every_other != 0) {
  }
  mark(3);

  // 4: waiting for the tick count to pass a mark, counting up
  vb_phase = 4;
  const std::uint32_t until = vb_ticks + 25000;
  while (vb_ticks < until) {
  }
  mark(4);

  // 5: the handler also scrambles a word from the tick count (multiplication): plain only
  vb_phase = 5;
  vb_count = 8000;
  while (vb_count != 0) {
  }
  mark(5);

  // 6: a wait on a bit of the count (a logic operation on it): plain only
  vb_phase = 6;
  vb_count = 9000;
  while ((vb_count & 0x400u) != 0 || vb_count > 5000) {
  }
  mark(6);

  vb_phase = 7;
  vb_done = 1;
  for (;;) {
  }
}
