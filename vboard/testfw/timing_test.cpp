// Timing test image for the virtual board's core: instruction sequences measured with
// DWT CYCCNT, first on the 8 MHz HSI (no flash wait states), then at 72 MHz from the PLL
// with 2 wait states and the prefetch buffer; and, on the HSI, a main-loop
// read-modify-write of a word the SysTick handler increments too, without a critical
// section, so updates are lost whenever the interrupt falls between the load and the
// store. The host test reads the vb_* globals after the run.
#include <cstdint>

#include "testfw.hpp"

extern "C" {

volatile std::uint32_t vb_done = 0;
volatile std::uint32_t vb_hsi[18];     // cycles of the 8 MHz cases, by index (see the host test)
volatile std::uint32_t vb_pll[12];     // cycles of the 72 MHz cases
volatile std::uint32_t vb_ram[2];      // cycles of loops that run from SRAM, at 72 MHz
volatile std::uint32_t vb_shared = 0;  // incremented by main and by the SysTick handler
volatile std::uint32_t vb_ticks = 0;   // SysTick entries during the race
volatile std::uint32_t vb_rounds = 0;  // main's increments
std::uint32_t vb_scratch[8] __attribute__((aligned(8))) = {0x20000000, 1, 2, 3, 4, 5, 6, 7};

void SysTick_Handler() {
  vb_shared = vb_shared + 1;
  vb_ticks = vb_ticks + 1;
}

// Each measure_* runs one sequence between two reads of CYCCNT (r0 = &CYCCNT, r4 =
// vb_scratch) and returns the difference; the first instruction after the first read
// is a NOP, so no sequence pipelines with that read. measure_nop is the calibration.
#define MEASURE(name, body)                                          \
  std::uint32_t name(volatile std::uint32_t*, std::uint32_t*);       \
  asm(".text\n .balign 8\n .thumb_func\n .global " #name "\n" #name  \
      ":\n"                                                          \
      " push {r4-r7, lr}\n mov r4, r1\n movs r6, #100\n .balign 8\n" \
      " ldr r1, [r0]\n nop\n" body "\n ldr r2, [r0]\n subs r0, r2, r1\n pop {r4-r7, pc}\n");

MEASURE(measure_nop, "")
MEASURE(measure_adds4, "adds r5, #1\n adds r5, #1\n adds r5, #1\n adds r5, #1")
MEASURE(measure_ldr, "ldr r5, [r4]")
MEASURE(measure_ldr_ldr, "ldr r5, [r4]\n ldr r6, [r4, #4]")
MEASURE(measure_ldr_dependent, "ldr r5, [r4]\n ldr r6, [r5]")
MEASURE(measure_str, "str r5, [r4, #8]")
MEASURE(measure_mul, "muls r5, r6")
MEASURE(measure_push_pop, "push {r4-r7}\n pop {r4-r7}")
MEASURE(measure_ldm3, "ldm r4, {r5-r7}")
MEASURE(measure_udiv, "udiv r5, r6, r6")
// the target two lines on: not in the prefetch buffer
MEASURE(measure_branch, "b.n 1f\n .balign 8\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n1:")
MEASURE(measure_loop100,
        "movs r6, #100\n .balign 8\n2: ldr r5, [r4]\n adds r5, #1\n str r5, [r4]\n subs r6, #1\n bne 2b")
MEASURE(measure_loop200,
        "movs r6, #200\n .balign 8\n2: ldr r5, [r4]\n adds r5, #1\n str r5, [r4]\n subs r6, #1\n bne 2b")
// a loop inside one 64-bit line: the branch back finds its target in the prefetch buffer
MEASURE(measure_tight100, "movs r6, #100\n .balign 8\n2: adds r5, #1\n nop\n subs r6, #1\n bne 2b")
MEASURE(measure_tight200, "movs r6, #200\n .balign 8\n2: adds r5, #1\n nop\n subs r6, #1\n bne 2b")
MEASURE(measure_adds8,
        "adds r5, #1\n adds r5, #1\n adds r5, #1\n adds r5, #1\n adds r5, #1\n adds r5, #1\n adds r5, #1\n"
        " adds r5, #1")
// a literal load: its word lies far past the code (the assembler's pool at the end)
MEASURE(measure_literal, "ldr r5, =0x12345678")
// a taken branch to a 32-bit instruction: on a word boundary, and straddling two words
MEASURE(measure_branch_wide, "b.n 1f\n .balign 4\n nop\n nop\n1: add.w r5, r5, #1")
MEASURE(measure_branch_straddling, "b.n 1f\n .balign 4\n nop\n nop\n nop\n1: add.w r5, r5, #1")
MEASURE(measure_addw8,
        "add.w r5, r5, #1\n add.w r5, r5, #1\n add.w r5, r5, #1\n add.w r5, r5, #1\n add.w r5, r5, #1\n"
        " add.w r5, r5, #1\n add.w r5, r5, #1\n add.w r5, r5, #1")
// divides that stop early: 0x200000xx / 100, a quotient of 24 bits; 100 / 0x200000xx, 0
MEASURE(measure_udiv_wide, "udiv r5, r4, r6")
MEASURE(measure_udiv_zero, "udiv r5, r6, r4")

// `subs; bne` from SRAM, copied there with .data by the start-up
#define MEASURE_IN_RAM(name, body)                                                           \
  std::uint32_t name(volatile std::uint32_t*, std::uint32_t*);                               \
  asm(".section .data.ramcode,\"awx\"\n .balign 8\n .thumb_func\n .global " #name "\n" #name \
      ":\n push {r4-r7, lr}\n mov r4, r1\n .balign 8\n ldr r1, [r0]\n nop\n" body            \
      "\n ldr r2, [r0]\n subs r0, r2, r1\n pop {r4-r7, pc}\n .text\n");

MEASURE_IN_RAM(measure_ram_loop100, "movs r6, #100\n2: subs r6, #1\n bne 2b")
MEASURE_IN_RAM(measure_ram_loop200, "movs r6, #200\n2: subs r6, #1\n bne 2b")
}

namespace {

using testfw::reg;
using testfw::use_pll_72mhz;

volatile std::uint32_t* const kCyccnt = reinterpret_cast<volatile std::uint32_t*>(0xE0001004);

using Measure = std::uint32_t (*)(volatile std::uint32_t*, std::uint32_t*);

std::uint32_t cycles(Measure m) { return m(kCyccnt, vb_scratch); }

void measure_all(volatile std::uint32_t* out, const Measure* cases, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[i] = cycles(cases[i]);
}

void race() {
  reg<0xE000E014>() = 997 - 1;  // SYST_RVR: an entry every 997 cycles
  reg<0xE000E018>() = 0;
  reg<0xE000E010>() = 7;  // processor clock, TICKINT, ENABLE
  volatile std::uint32_t* shared = &vb_shared;
  std::uint32_t n = 40000;
  asm volatile("1: ldr r3, [%0]\n adds r3, #1\n str r3, [%0]\n subs %1, #1\n bne 1b"
               : "+r"(shared), "+r"(n)
               :
               : "r3", "cc", "memory");
  reg<0xE000E010>() = 0;
  vb_rounds = 40000;
}

}  // namespace

int main() {
  reg<0xE000EDFC>() |= 1u << 24;  // DEMCR.TRCENA
  reg<0xE0001000>() |= 1;         // DWT_CTRL.CYCCNTENA
  const Measure hsi[] = {
      measure_nop,       measure_adds4,    measure_ldr,      measure_ldr_ldr,     measure_ldr_dependent,
      measure_str,       measure_mul,      measure_push_pop, measure_ldm3,        measure_udiv,
      measure_branch,    measure_loop100,  measure_loop200,  measure_branch_wide, measure_branch_straddling,
      measure_udiv_wide, measure_udiv_zero};
  measure_all(vb_hsi, hsi, sizeof hsi / sizeof hsi[0]);
  race();
  use_pll_72mhz();
  const Measure pll[] = {measure_nop,      measure_branch, measure_loop100, measure_loop200,
                         measure_adds4,    measure_adds8,  measure_addw8,   measure_tight100,
                         measure_tight200, measure_ldr,    measure_literal};
  measure_all(vb_pll, pll, sizeof pll / sizeof pll[0]);
  const Measure ram[] = {measure_ram_loop100, measure_ram_loop200};
  measure_all(vb_ram, ram, sizeof ram / sizeof ram[0]);
  vb_done = 1;
  return 0;
}
