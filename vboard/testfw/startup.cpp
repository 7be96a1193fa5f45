// Vector table and reset path of the test images: every device interrupt has its own
// weak handler name (IRQn_Handler) so a test defines only those it uses.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
int main();
void Reset_Handler();
void Unexpected_Handler();
void SysTick_Handler() __attribute__((weak, alias("Unexpected_Handler")));
void HardFault_Handler() __attribute__((weak, alias("Unexpected_Handler")));
void UsageFault_Handler() __attribute__((weak, alias("Unexpected_Handler")));
#define IRQ(n) void IRQ##n##_Handler() __attribute__((weak, alias("Unexpected_Handler")));
IRQ(0)
IRQ(1)
IRQ(2)
IRQ(3)
IRQ(4)
IRQ(5)
IRQ(6)
IRQ(7)
#undef IRQ

volatile std::uint32_t vb_unexpected = 0;  // the exception number of a stray exception

void Unexpected_Handler() {
  std::uint32_t ipsr;
  asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  vb_unexpected = ipsr;
  for (;;) {
  }
}

void Reset_Handler() {
  for (std::uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
  main();
  for (;;) asm volatile("wfi");
}
}

using Handler = void (*)();
__attribute__((section(".isr_vector"), used)) const Handler vectors[16 + 60] = {
    reinterpret_cast<Handler>(&_estack),
    Reset_Handler,
    Unexpected_Handler,
    HardFault_Handler,
    Unexpected_Handler,
    Unexpected_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Unexpected_Handler,
    Unexpected_Handler,
    nullptr,
    Unexpected_Handler,
    SysTick_Handler,
    IRQ0_Handler,
    IRQ1_Handler,
    IRQ2_Handler,
    IRQ3_Handler,
    IRQ4_Handler,
    IRQ5_Handler,
    IRQ6_Handler,
    IRQ7_Handler,
    // the remaining 52 lines are never enabled
};
