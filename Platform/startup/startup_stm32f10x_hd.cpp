// Vector table and reset path of the STM32F10x high-density line.
//
// Every handler is weak so the application replaces just the ones it uses; device lines
// without a handler of their own share Default_Handler.
#include <cstdint>
#include <cstdio>

extern "C" {

// linker script symbols
extern std::uint32_t _estack;
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(), (*__preinit_array_end[])();
extern void (*__init_array_start[])(), (*__init_array_end[])();

void SystemInit(void);
void SystemCoreClockUpdate(void);
extern std::uint32_t SystemCoreClock;
[[noreturn]] void Reset_Handler(void);

// A fault or stray interrupt parks the core here until the next reset.
__attribute__((weak)) void Default_Handler(void) {
  for (;;) __asm volatile("");
}

// The exceptions' own defaults loop too: an image that gives one no handler stops there.
__attribute__((weak)) void NMI_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void HardFault_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void MemManage_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void BusFault_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void UsageFault_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void SVC_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void DebugMon_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void PendSV_Handler(void) {
  for (;;) __asm volatile("");
}
__attribute__((weak)) void SysTick_Handler(void) {
  for (;;) __asm volatile("");
}

#define DEVICE_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
DEVICE_HANDLER(WWDG_IRQHandler)
DEVICE_HANDLER(PVD_IRQHandler)
DEVICE_HANDLER(TAMPER_IRQHandler)
DEVICE_HANDLER(RTC_IRQHandler)
DEVICE_HANDLER(FLASH_IRQHandler)
DEVICE_HANDLER(RCC_IRQHandler)
DEVICE_HANDLER(EXTI0_IRQHandler)
DEVICE_HANDLER(EXTI1_IRQHandler)
DEVICE_HANDLER(EXTI2_IRQHandler)
DEVICE_HANDLER(EXTI3_IRQHandler)
DEVICE_HANDLER(EXTI4_IRQHandler)
DEVICE_HANDLER(DMA1_Channel1_IRQHandler)
DEVICE_HANDLER(DMA1_Channel2_IRQHandler)
DEVICE_HANDLER(DMA1_Channel3_IRQHandler)
DEVICE_HANDLER(DMA1_Channel4_IRQHandler)
DEVICE_HANDLER(DMA1_Channel5_IRQHandler)
DEVICE_HANDLER(DMA1_Channel6_IRQHandler)
DEVICE_HANDLER(DMA1_Channel7_IRQHandler)
DEVICE_HANDLER(ADC1_2_IRQHandler)
DEVICE_HANDLER(USB_HP_CAN1_TX_IRQHandler)
DEVICE_HANDLER(USB_LP_CAN1_RX0_IRQHandler)
DEVICE_HANDLER(CAN1_RX1_IRQHandler)
DEVICE_HANDLER(CAN1_SCE_IRQHandler)
DEVICE_HANDLER(EXTI9_5_IRQHandler)
DEVICE_HANDLER(TIM1_BRK_IRQHandler)
DEVICE_HANDLER(TIM1_UP_IRQHandler)
DEVICE_HANDLER(TIM1_TRG_COM_IRQHandler)
DEVICE_HANDLER(TIM1_CC_IRQHandler)
DEVICE_HANDLER(TIM2_IRQHandler)
DEVICE_HANDLER(TIM3_IRQHandler)
DEVICE_HANDLER(TIM4_IRQHandler)
DEVICE_HANDLER(I2C1_EV_IRQHandler)
DEVICE_HANDLER(I2C1_ER_IRQHandler)
DEVICE_HANDLER(I2C2_EV_IRQHandler)
DEVICE_HANDLER(I2C2_ER_IRQHandler)
DEVICE_HANDLER(SPI1_IRQHandler)
DEVICE_HANDLER(SPI2_IRQHandler)
DEVICE_HANDLER(USART1_IRQHandler)
DEVICE_HANDLER(USART2_IRQHandler)
DEVICE_HANDLER(USART3_IRQHandler)
DEVICE_HANDLER(EXTI15_10_IRQHandler)
DEVICE_HANDLER(RTCAlarm_IRQHandler)
DEVICE_HANDLER(USBWakeUp_IRQHandler)
DEVICE_HANDLER(TIM8_BRK_IRQHandler)
DEVICE_HANDLER(TIM8_UP_IRQHandler)
DEVICE_HANDLER(TIM8_TRG_COM_IRQHandler)
DEVICE_HANDLER(TIM8_CC_IRQHandler)
DEVICE_HANDLER(ADC3_IRQHandler)
DEVICE_HANDLER(FSMC_IRQHandler)
DEVICE_HANDLER(SDIO_IRQHandler)
DEVICE_HANDLER(TIM5_IRQHandler)
DEVICE_HANDLER(SPI3_IRQHandler)
DEVICE_HANDLER(UART4_IRQHandler)
DEVICE_HANDLER(UART5_IRQHandler)
DEVICE_HANDLER(TIM6_IRQHandler)
DEVICE_HANDLER(TIM7_IRQHandler)
DEVICE_HANDLER(DMA2_Channel1_IRQHandler)
DEVICE_HANDLER(DMA2_Channel2_IRQHandler)
DEVICE_HANDLER(DMA2_Channel3_IRQHandler)
DEVICE_HANDLER(DMA2_Channel4_5_IRQHandler)
#undef DEVICE_HANDLER

}  // extern "C"

// The application's entry, called by its symbol name (C++ does not let code call main).
int application_main(void) __asm__("main");

using Handler = void (*)(void);

// Cortex-M3 layout: initial stack pointer, then one address (Thumb bit set) per exception.
struct VectorTable {
  const void* initialStack;
  Handler core[15];    // exceptions 1..15
  Handler device[60];  // device interrupt lines 0..59
};
static_assert(sizeof(VectorTable) == 76 * sizeof(std::uint32_t));

// The core clock when the 8 MHz crystal runs; without it the start-up falls back to the
// internal oscillator, and every image should say so.
constexpr std::uint32_t kCrystalCoreClock = 72000000;

// Copies the initial data image, clears .bss, states the core clock SystemInit chose
// (it ran before RAM held anything), runs constructors (none are expected) and enters the
// application for good.
extern "C" [[noreturn]] __attribute__((used)) void Runtime_Init(void) {
  const std::uint32_t* source = &_sidata;
  // cppcheck-suppress comparePointers ; _sdata and _edata bound one region (linker script)
  for (std::uint32_t* word = &_sdata; word < &_edata; ++word) *word = *source++;
  // cppcheck-suppress comparePointers ; _sbss and _ebss bound one region (linker script)
  for (std::uint32_t* word = &_sbss; word < &_ebss; ++word) *word = 0;
  SystemCoreClockUpdate();
  if (SystemCoreClock != kCrystalCoreClock) puts("<<-CLOCK-ERROR->> HSE not ready, core clock 64 MHz from the HSI");
  for (auto entry = __preinit_array_start; entry < __preinit_array_end; ++entry) (*entry)();
  for (auto entry = __init_array_start; entry < __init_array_end; ++entry) (*entry)();
  application_main();
  for (;;) __asm volatile("");
}

extern "C" __attribute__((section(".isr_vector"), used)) const VectorTable g_pfnVectors = {
    &_estack,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        WWDG_IRQHandler,
        PVD_IRQHandler,
        TAMPER_IRQHandler,
        RTC_IRQHandler,
        FLASH_IRQHandler,
        RCC_IRQHandler,
        EXTI0_IRQHandler,
        EXTI1_IRQHandler,
        EXTI2_IRQHandler,
        EXTI3_IRQHandler,
        EXTI4_IRQHandler,
        DMA1_Channel1_IRQHandler,
        DMA1_Channel2_IRQHandler,
        DMA1_Channel3_IRQHandler,
        DMA1_Channel4_IRQHandler,
        DMA1_Channel5_IRQHandler,
        DMA1_Channel6_IRQHandler,
        DMA1_Channel7_IRQHandler,
        ADC1_2_IRQHandler,
        USB_HP_CAN1_TX_IRQHandler,
        USB_LP_CAN1_RX0_IRQHandler,
        CAN1_RX1_IRQHandler,
        CAN1_SCE_IRQHandler,
        EXTI9_5_IRQHandler,
        TIM1_BRK_IRQHandler,
        TIM1_UP_IRQHandler,
        TIM1_TRG_COM_IRQHandler,
        TIM1_CC_IRQHandler,
        TIM2_IRQHandler,
        TIM3_IRQHandler,
        TIM4_IRQHandler,
        I2C1_EV_IRQHandler,
        I2C1_ER_IRQHandler,
        I2C2_EV_IRQHandler,
        I2C2_ER_IRQHandler,
        SPI1_IRQHandler,
        SPI2_IRQHandler,
        USART1_IRQHandler,
        USART2_IRQHandler,
        USART3_IRQHandler,
        EXTI15_10_IRQHandler,
        RTCAlarm_IRQHandler,
        USBWakeUp_IRQHandler,
        TIM8_BRK_IRQHandler,
        TIM8_UP_IRQHandler,
        TIM8_TRG_COM_IRQHandler,
        TIM8_CC_IRQHandler,
        ADC3_IRQHandler,
        FSMC_IRQHandler,
        SDIO_IRQHandler,
        TIM5_IRQHandler,
        SPI3_IRQHandler,
        UART4_IRQHandler,
        UART5_IRQHandler,
        TIM6_IRQHandler,
        TIM7_IRQHandler,
        DMA2_Channel1_IRQHandler,
        DMA2_Channel2_IRQHandler,
        DMA2_Channel3_IRQHandler,
        DMA2_Channel4_5_IRQHandler,
    },
};

// Reset enters with SP already loaded from word 0. The clock set-up runs first, on that
// stack, before RAM holds anything. Then the RAM after the globals (alignment gap and
// stack) is zeroed, which also leaves the stack's high-water mark readable, the stack
// pointer is set afresh and the C++ run-time start takes over. Nothing here uses the stack.
extern "C" __attribute__((weak, naked, noreturn)) void Reset_Handler(void) {
  __asm volatile(
      "bl SystemInit\n"
      "movw r0, #:lower16:_ebss\n"
      "movt r0, #:upper16:_ebss\n"
      "movw r1, #:lower16:_estack\n"
      "movt r1, #:upper16:_estack\n"
      "movs r2, #0\n"
      "1: cmp r0, r1\n"
      "bhs 2f\n"
      "str r2, [r0], #4\n"
      "b 1b\n"
      "2: mov sp, r1\n"
      "b Runtime_Init\n");
}
