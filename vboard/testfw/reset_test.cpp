// Reset test image: each boot counts itself in RAM that the start-up leaves alone and
// asks for a system reset (AIRCR.SYSRESETREQ) until it has booted three times.
#include <cstdint>

#include "platform/registers.hpp"

extern "C" {
__attribute__((section(".noinit"))) volatile std::uint32_t vb_boots;
volatile std::uint32_t vb_done = 0;
}

int main() {
  const std::uint32_t boots = vb_boots + 1;
  vb_boots = boots;
  if (boots < 3) {
    stm32::scb::AIRCR::write(stm32::scb::aircr::VECTKEY | stm32::scb::aircr::SYSRESETREQ);
    for (;;) {
    }
  }
  vb_done = 1;
  return 0;
}
