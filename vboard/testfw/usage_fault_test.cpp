// Fault test image for the virtual board's core: each case makes the core raise a fault
// the Cortex-M3 raises (an unaligned LDRD, STRD, LDM or STM; an unaligned LDR with
// CCR.UNALIGN_TRP; a divide by zero with CCR.DIV_0_TRP), first with the UsageFault
// enabled, then once without it (escalated to HardFault). The handlers record the fault
// status registers and the stacked PC, clear the status (write one to clear) and return
// past the faulting instruction. The host test reads the vb_* globals after the run.
#include <cstdint>

#include "platform/registers.hpp"

using namespace stm32;

extern "C" {

volatile std::uint32_t vb_done = 0;
volatile std::uint32_t vb_case = 0;  // faults taken so far
volatile std::uint32_t vb_exception[12], vb_cfsr[12], vb_hfsr[12], vb_pc[12];
volatile std::uint32_t vb_quotient = 0xFFFFFFFF;  // a divide by zero without the trap
std::uint32_t vb_words[4] __attribute__((aligned(8))) = {1, 2, 3, 4};
std::uint32_t* vb_aligned_pointer = vb_words;

void record_fault(std::uint32_t* frame, std::uint32_t exception) {
  const std::uint32_t n = vb_case;
  vb_exception[n] = exception;
  vb_cfsr[n] = scb::CFSR::read();
  vb_hfsr[n] = scb::HFSR::read();
  vb_pc[n] = frame[6];
  scb::CFSR::write(vb_cfsr[n]);
  scb::HFSR::write(vb_hfsr[n]);
  // on past the faulting instruction: 32 bits wide when its first halfword says so
  const auto first = *reinterpret_cast<const std::uint16_t*>(frame[6]);
  frame[6] += (first >> 11) >= 0x1D ? 4 : 2;
  vb_case = n + 1;
}

// The frame is on the main stack at entry; the C function returns with EXC_RETURN.
__attribute__((naked)) void UsageFault_Handler() { asm volatile("mov r0, sp\n movs r1, #6\n b record_fault"); }
__attribute__((naked)) void HardFault_Handler() { asm volatile("mov r0, sp\n movs r1, #3\n b record_fault"); }

}  // extern "C"

namespace {

// Each faulting instruction has a global label the host test finds it by.
#define AT(label) ".global " label "\n" label ":\n"

__attribute__((noinline)) void multi_word_cases(std::uint8_t* unaligned) {
  asm volatile(AT("vb_at_ldrd") "ldrd r2, r3, [%0]\n" : : "r"(unaligned) : "r2", "r3", "memory");
  asm volatile(AT("vb_at_strd") "strd r2, r3, [%0]\n" : : "r"(unaligned) : "r2", "r3", "memory");
  asm volatile(AT("vb_at_ldm") "ldm.w %0, {r2, r3}\n" : : "r"(unaligned) : "r2", "r3", "memory");
  asm volatile(AT("vb_at_stm") "stm.w %0, {r2, r3}\n" : : "r"(unaligned) : "r2", "r3", "memory");
  // inside a block, after instructions that set the base: from a register plus a constant,
  // and loaded from memory (an aligned one first, which must not fault)
  asm volatile("mov r1, %0\n adds r1, #4\n" AT("vb_at_ldm_derived") "ldm.w r1, {r2, r3}\n"
               :
               : "r"(unaligned)
               : "r1", "r2", "r3", "memory");
  std::uint8_t* const pointers[2] = {unaligned, unaligned};
  asm volatile("ldr r1, [%0]\n ldm.w r1, {r2, r3}\n ldr r1, [%1]\n" AT("vb_at_ldm_loaded") "ldm.w r1, {r2, r3}\n"
               :
               : "r"(&vb_aligned_pointer), "r"(pointers)
               : "r1", "r2", "r3", "memory");
}

// A trap set in CCR applies from the next block the core runs: a call ends this one.
__attribute__((noinline)) void set_ccr(std::uint32_t set, std::uint32_t clear) {
  scb::CCR::write((scb::CCR::read() | set) & ~clear);
}

__attribute__((noinline)) void trap_cases(std::uint8_t* unaligned) {
  set_ccr(1u << 3, 0);  // UNALIGN_TRP
  asm volatile(AT("vb_at_ldr") "ldr r2, [%0]\n" : : "r"(unaligned) : "r2", "memory");
  set_ccr(0, 1u << 3);
  std::uint32_t zero = 0, quotient = 7;
  asm volatile("udiv %0, %0, %1\n" : "+r"(quotient) : "r"(zero));  // no trap: the quotient is 0
  vb_quotient = quotient;
  set_ccr(1u << 4, 0);  // DIV_0_TRP
  asm volatile(AT("vb_at_udiv") "udiv r2, r2, %0\n" : : "r"(zero) : "r2");
  set_ccr(0, 1u << 4);
}

}  // namespace

int main() {
  auto* unaligned = reinterpret_cast<std::uint8_t*>(vb_words) + 2;
  scb::SHCSR::write(scb::SHCSR::read() | (1u << 18));  // USGFAULTENA
  multi_word_cases(unaligned);
  trap_cases(unaligned);
  scb::SHCSR::write(scb::SHCSR::read() & ~(1u << 18));
  asm volatile(AT("vb_at_escalated") "ldrd r2, r3, [%0]\n" : : "r"(unaligned) : "r2", "r3", "memory");
  vb_done = 1;
  return 0;
}
