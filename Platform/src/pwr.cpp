// Power control: write access to the backup domain.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

extern "C" {

void PWR_BackupAccessCmd(FunctionalState NewState) {
  if (NewState != DISABLE)
    pwr::CR::set(pwr::cr::DBP);
  else
    pwr::CR::clear(pwr::cr::DBP);
}

}  // extern "C"
