// Interrupt controller and SysTick: priority grouping, per-line priority and enable,
// system-handler priorities, and the SysTick reload set-up.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

constexpr unsigned kPrioShift = 8 - nvic::PRIO_BITS;  // implemented bits sit at the top of the byte
constexpr u32 kLowestPriority = (1u << nvic::PRIO_BITS) - 1;
constexpr unsigned kFirstConfigurableException = 4;

constexpr std::uint8_t priority_byte(u32 priority) {
  return static_cast<std::uint8_t>((priority << kPrioShift) & 0xFF);
}

// Pre-emption and sub-priority packed into the implemented bits by the PRIGROUP field.
constexpr u32 encode_priority(u32 prigroup, u32 preemption, u32 sub) {
  // PRIGROUP 7 - n leaves n pre-emption bits (clamped to what the core implements)
  const u32 preBits = 7 - (prigroup & 7) > nvic::PRIO_BITS ? nvic::PRIO_BITS : 7 - (prigroup & 7);
  const u32 subBits = nvic::PRIO_BITS - preBits;
  const u32 preMask = (1u << preBits) - 1;
  const u32 subMask = (1u << subBits) - 1;
  return ((preemption & preMask) << subBits) | (sub & subMask);
}
static_assert(encode_priority(NVIC_PriorityGroup_1 >> 8, 1, 0) == 0x8);
static_assert(encode_priority(NVIC_PriorityGroup_1 >> 8, 1, 7) == 0xF);
static_assert(encode_priority(NVIC_PriorityGroup_4 >> 8, 9, 3) == 0x9);
static_assert(encode_priority(NVIC_PriorityGroup_0 >> 8, 1, 5) == 0x5);

}  // namespace

extern "C" {

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  scb::AIRCR::write(scb::aircr::VECTKEY | (NVIC_PriorityGroup & scb::aircr::PRIGROUP_MASK));
}

void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const unsigned irq = NVIC_InitStruct->NVIC_IRQChannel;
  const u32 mask = bit(irq & 31);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    nvic::icer(irq >> 5).write(mask);
    return;
  }
  const u32 prigroup = (scb::AIRCR::read() & scb::aircr::PRIGROUP_MASK) >> scb::aircr::PRIGROUP_SHIFT;
  const u32 priority = encode_priority(prigroup, NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority,
                                       NVIC_InitStruct->NVIC_IRQChannelSubPriority);
  nvic::ipr(irq).write(priority_byte(priority));
  nvic::iser(irq >> 5).write(mask);
}

void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
  if (IRQn < 0) {
    const unsigned exception = 16 + IRQn;
    if (exception >= kFirstConfigurableException) scb::shpr(exception).write(priority_byte(priority));
  } else {
    nvic::ipr(static_cast<unsigned>(IRQn)).write(priority_byte(priority));
  }
}

void NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) nvic::iser(static_cast<unsigned>(IRQn) >> 5).write(bit(IRQn & 31));
}

void NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) nvic::icer(static_cast<unsigned>(IRQn) >> 5).write(bit(IRQn & 31));
}

uint32_t SysTick_Config(uint32_t ticks) {
  // Refused: a value above the 24-bit reload register, and 0, whose ticks - 1 would wrap
  // to the longest period instead of the shortest.
  if (ticks == 0 || ticks > SysTick_LOAD_RELOAD_Msk) return 1;
  systick::LOAD::write(ticks - 1);
  NVIC_SetPriority(SysTick_IRQn, kLowestPriority);
  systick::VAL::write(0);
  systick::CTRL::write(systick::ctrl::CLKSOURCE | systick::ctrl::TICKINT | systick::ctrl::ENABLE);
  return 0;
}

}  // extern "C"
