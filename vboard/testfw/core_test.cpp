// CPU-core test image for the virtual board. It runs the cases one after the other on
// the 8 MHz HSI and leaves what it saw in the vb_* globals, which the host test reads
// from RAM after the run:
//   - pre-emption by group priority, none within a group, sub-priority and then
//     exception-number order among pending interrupts, BASEPRI and PRIMASK masking;
//   - an interrupt unmasked inside an IT block is taken only after the block's tail;
//   - exception entry realigns a 4-byte-aligned stack to 8 bytes and return restores it.
#include <cstdint>

#include "platform/registers.hpp"

using namespace stm32;

extern "C" {

volatile std::uint32_t vb_done = 0;
volatile std::uint8_t vb_log[64];
volatile std::uint32_t vb_log_len = 0;
volatile std::uint32_t vb_masked_marks[4];  // log length at points where a mask must hold

volatile std::uint32_t vb_it_sum = 0;     // the IT block's three increments
volatile std::uint32_t vb_it_return = 0;  // stacked return address seen by IRQ6
volatile std::uint32_t vb_it_xpsr = 0;    // stacked xPSR seen by IRQ6

volatile std::uint32_t vb_sp_before[3], vb_sp_handler[3], vb_sp_after[3], vb_stacked_xpsr[3];
volatile std::uint32_t vb_ccr_at_reset = 0xFFFFFFFF;
volatile std::uint32_t vb_stack_case = 0;

volatile std::uint32_t vb_phase = 0;

void IRQ0_Handler();
void IRQ1_Handler();
void IRQ2_Handler();
void IRQ4_Handler();
void IRQ5_Handler();
void IRQ6_Handler();
void IRQ7_Handler();
}

namespace {

void mark(char c) {
  const std::uint32_t n = vb_log_len;
  vb_log[n] = static_cast<std::uint8_t>(c);
  vb_log_len = n + 1;
}

void pend(unsigned irq) {
  nvic::ispr(irq / 32).write(1u << (irq % 32));
  asm volatile("dsb\n isb" ::: "memory");  // taken before the next instruction
}

void set_priority(unsigned irq, std::uint8_t priority) { nvic::ipr(irq).write(priority); }

void wait_a_little() {
  for (int i = 0; i < 200; ++i) asm volatile("nop");
}

}  // namespace

extern "C" {

// IRQ0: group 1, sub 0. Pends IRQ1 (group 0: pre-empts) in phase 0, and IRQ2/IRQ4
// (same group: wait) in phase 1.
void IRQ0_Handler() {
  mark('A');
  if (vb_phase == 0) {
    pend(1);
    mark('a');
  } else if (vb_phase == 1) {
    pend(2);
    pend(4);
    mark('c');
  }
}
void IRQ1_Handler() { mark('B'); }
void IRQ2_Handler() { mark('C'); }
void IRQ4_Handler() { mark('D'); }
void IRQ5_Handler() { mark('E'); }

// IRQ6: where did the interrupt land relative to the IT block?
__attribute__((naked)) void IRQ6_Handler() {
  asm volatile(
      "ldr r1, [sp, #24]\n"
      "ldr r2, =vb_it_return\n"
      "str r1, [r2]\n"
      "ldr r1, [sp, #28]\n"
      "ldr r2, =vb_it_xpsr\n"
      "str r1, [r2]\n"
      "bx lr\n");
}

// IRQ7: the stack pointer at entry and the stacked xPSR (bit 9: realigned).
__attribute__((naked)) void IRQ7_Handler() {
  asm volatile(
      "ldr r2, =vb_stack_case\n"
      "ldr r2, [r2]\n"
      "lsls r2, r2, #2\n"
      "ldr r1, =vb_sp_handler\n"
      "mov r0, sp\n"
      "str r0, [r1, r2]\n"
      "ldr r0, [sp, #28]\n"
      "ldr r1, =vb_stacked_xpsr\n"
      "str r0, [r1, r2]\n"
      "bx lr\n");
}

}  // extern "C"

namespace {

void priorities_and_masks() {
  scb::AIRCR::write(scb::aircr::VECTKEY | (6u << scb::aircr::PRIGROUP_SHIFT));  // 1 group bit, 3 sub bits
  set_priority(0, 0x80);                                                        // group 1, sub 0
  set_priority(1, 0x00);                                                        // group 0
  set_priority(2, 0xF0);                                                        // group 1, sub 7
  set_priority(4, 0x90);                                                        // group 1, sub 1
  set_priority(5, 0x90);      // group 1, sub 1: ties with IRQ4, higher number
  nvic::iser(0).write(0x37);  // IRQ0, 1, 2, 4, 5

  // phase 0: a higher group pre-empts -> A B a
  vb_phase = 0;
  pend(0);
  mark('|');

  // phase 1: the same group waits, then sub-priority order -> A c D C
  vb_phase = 1;
  pend(0);
  mark('|');

  // phase 2: PRIMASK holds both off; on release sub 1 before sub 7 -> D C
  vb_phase = 2;
  asm volatile("cpsid i" ::: "memory");
  pend(2);
  pend(4);
  wait_a_little();
  vb_masked_marks[0] = vb_log_len;
  asm volatile("cpsie i\n isb" ::: "memory");
  mark('|');

  // phase 3: equal priority, lower number first -> D E
  asm volatile("cpsid i" ::: "memory");
  pend(5);
  pend(4);
  asm volatile("cpsie i\n isb" ::: "memory");
  mark('|');

  // phase 4: BASEPRI 0x80 masks group 1 but not group 0 -> B, then A once lifted
  vb_phase = 4;
  asm volatile("msr basepri, %0" ::"r"(0x80u) : "memory");
  pend(0);
  wait_a_little();
  vb_masked_marks[1] = vb_log_len;
  pend(1);
  asm volatile("msr basepri, %0\n isb" ::"r"(0u) : "memory");
  mark('|');
}

void it_block_tail() {
  set_priority(6, 0x00);
  nvic::iser(0).write(1u << 6);
  asm volatile("cpsid i" ::: "memory");
  pend(6);
  // PRIMASK drops inside the IT block; the interrupt must wait for the block's end
  asm volatile(
      "movs r0, #0\n"
      "movs r1, #0\n"
      "cmp r0, #0\n"
      "itttt eq\n"
      "msreq primask, r0\n"
      "addeq r1, r1, #1\n"
      "addeq r1, r1, #1\n"
      "addeq r1, r1, #1\n"
      ".global vb_it_block_end\n"
      "vb_it_block_end:\n"
      "str r1, [%0]\n"
      :
      : "r"(&vb_it_sum)
      : "r0", "r1", "cc", "memory");
}

void stack_alignment(std::uint32_t misalign) {
  set_priority(7, 0x00);
  nvic::iser(0).write(1u << 7);
  const std::uint32_t n = vb_stack_case;
  // SP rounded down to 8, less 4 or 0 bytes; pend, record, restore
  asm volatile(
      "mov r4, sp\n"
      "bic r5, r4, #7\n"
      "sub r5, r5, %[mis]\n"
      "mov sp, r5\n"
      "str r5, [%[before]]\n"
      "str %[bit], [%[ispr]]\n"
      "dsb\n"
      "isb\n"
      "mov r5, sp\n"
      "str r5, [%[after]]\n"
      "mov sp, r4\n"
      :
      : [mis] "r"(misalign), [before] "r"(&vb_sp_before[n]), [after] "r"(&vb_sp_after[n]), [ispr] "r"(nvic::ISPR),
        [bit] "r"(1u << 7)
      : "r4", "r5", "memory");
  vb_stack_case = n + 1;
}

}  // namespace

int main() {
  vb_ccr_at_reset = scb::CCR::read();
  priorities_and_masks();
  it_block_tail();
  stack_alignment(4);                         // STKALIGN 0, as out of reset: no realignment
  scb::CCR::write(scb::CCR::read() | 0x200);  // STKALIGN
  stack_alignment(4);
  stack_alignment(0);
  vb_done = 1;
  return 0;
}
