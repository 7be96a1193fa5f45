// A loop's cost against the number of LDM/STM places the image has run: the same loop (an
// LDM/STM copy and a count) runs before and after 64 other LDM and STM sites have each
// run once. vb_phase says where the image is (1: the first loop, 2: the other sites,
// 3: the second loop, 4: done), so the bench can time each loop in CPU time; vb_cycles
// holds each loop's core cycles (DWT CYCCNT), the same for both.
#include <cstdint>

#include "testfw.hpp"

extern "C" {

volatile std::uint32_t vb_phase = 0;
volatile std::uint32_t vb_cycles[2];
std::uint32_t vb_buffer[8] __attribute__((aligned(8))) = {1, 2, 3, 4, 5, 6, 7, 8};

void copy_loop(std::uint32_t* buffer, std::uint32_t passes);
asm(".text\n .balign 4\n .thumb_func\n .global copy_loop\ncopy_loop:\n"
    " push {r4-r6}\n"
    "1: ldmia r0, {r3-r6}\n adds r3, #1\n stmia r0, {r3-r6}\n subs r1, #1\n bne 1b\n"
    " pop {r4-r6}\n bx lr\n");

// 64 sites, one after the other: each an LDM or an STM with a base other than SP.
void other_sites(std::uint32_t* buffer);
asm(".text\n .balign 4\n .thumb_func\n .global other_sites\nother_sites:\n"
    " push {r4-r5}\n"
    " .rept 32\n ldmia r0, {r1-r2}\n stmia r0, {r1-r2}\n .endr\n"
    " pop {r4-r5}\n bx lr\n");
}

namespace {

using testfw::reg;

constexpr std::uint32_t kPasses = 1'000'000;

__attribute__((noinline)) std::uint32_t timed_loop() {
  const std::uint32_t start = reg<0xE0001004>();
  copy_loop(vb_buffer, kPasses);
  return reg<0xE0001004>() - start;
}

}  // namespace

int main() {
  reg<0xE000EDFC>() |= 1u << 24;  // DEMCR.TRCENA
  reg<0xE0001000>() |= 1;         // DWT_CTRL.CYCCNTENA
  vb_phase = 1;
  vb_cycles[0] = timed_loop();
  vb_phase = 2;
  other_sites(vb_buffer);
  vb_phase = 3;
  vb_cycles[1] = timed_loop();
  vb_phase = 4;
  for (;;) {
  }
}
