// What the test and bench images share: register access by address and the switch to
// 72 MHz from the PLL.
#pragma once

#include <cstdint>

namespace testfw {

template <std::uintptr_t A>
volatile std::uint32_t& reg() {
  return *reinterpret_cast<volatile std::uint32_t*>(A);
}

// 72 MHz from the 8 MHz HSE through the PLL (x9), with the prefetch buffer and the 2 flash
// wait states that clock needs; APB1 at half of it. Static, so each image inlines its own
// copy where it is called: the images' pinned cycle counts depend on where code lands.
static inline void use_pll_72mhz() {
  reg<0x40021000>() |= 1u << 16;  // HSEON
  while (!(reg<0x40021000>() & (1u << 17))) {
  }
  reg<0x40022000>() = 0x10 | 2;                             // prefetch on, 2 wait states
  reg<0x40021004>() = (1u << 16) | (7u << 18) | (4u << 8);  // PLL from HSE x9, APB1 /2
  reg<0x40021000>() |= 1u << 24;                            // PLLON
  while (!(reg<0x40021000>() & (1u << 25))) {
  }
  reg<0x40021004>() |= 2;  // SW = PLL
  while ((reg<0x40021004>() & 0xC) != 0x8) {
  }
}

}  // namespace testfw
