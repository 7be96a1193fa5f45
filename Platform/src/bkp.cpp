// Backup registers: 16-bit data registers that survive resets while VBAT holds.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

extern "C" {

// The whole backup domain (RTC and data registers) is reset from the RCC.
void BKP_DeInit(void) {
  RCC_BackupResetCmd(ENABLE);
  RCC_BackupResetCmd(DISABLE);
}

void BKP_WriteBackupRegister(uint16_t BKP_DR, uint16_t Data) { bkp::dr_at(BKP_DR).write(Data); }

uint16_t BKP_ReadBackupRegister(uint16_t BKP_DR) { return bkp::dr_at(BKP_DR).read(); }

}  // extern "C"
