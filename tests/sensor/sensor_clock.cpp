// The core clock the delays convert with. Weak: the start-up code defines it on the
// target, and a host library that brings it along wins over this one.
#include "stm32f10x.h"

[[gnu::weak]] uint32_t SystemCoreClock = 72000000;
