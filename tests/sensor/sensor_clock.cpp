// The core clock the delays convert with; the start-up code that defines it on the
// target is not part of this test.
#include "stm32f10x.h"

uint32_t SystemCoreClock = 72000000;
