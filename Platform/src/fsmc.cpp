// Flexible static memory controller, bank 1 (four NOR/SRAM regions).
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

// Every write timing field disabled: the value the reference manual gives after reset.
constexpr u32 kWriteTimingUnused = 0x0FFFFFFF;

// FSMC_Bank1_NORSRAMx codes are 2*(x-1)
constexpr unsigned region_of(u32 bank) { return bank / 2 + 1; }
static_assert(region_of(FSMC_Bank1_NORSRAM4) == 4);

constexpr u32 timing(const FSMC_NORSRAMTimingInitTypeDef& t, bool withTurnaround) {
  using namespace fsmc::btr_bits;
  u32 value = (t.FSMC_AddressSetupTime << ADDSET_SHIFT) | (t.FSMC_AddressHoldTime << ADDHLD_SHIFT) |
              (t.FSMC_DataSetupTime << DATAST_SHIFT) | (t.FSMC_CLKDivision << CLKDIV_SHIFT) |
              (t.FSMC_DataLatency << DATLAT_SHIFT) | t.FSMC_AccessMode;
  // BWTR has no bus turnaround field
  if (withTurnaround) value |= t.FSMC_BusTurnAroundDuration << BUSTURN_SHIFT;
  return value;
}

}  // namespace

extern "C" {

void FSMC_NORSRAMInit(FSMC_NORSRAMInitTypeDef* init) {
  const unsigned region = region_of(init->FSMC_Bank);
  u32 control = init->FSMC_DataAddressMux | init->FSMC_MemoryType | init->FSMC_MemoryDataWidth |
                init->FSMC_BurstAccessMode | init->FSMC_AsynchronousWait | init->FSMC_WaitSignalPolarity |
                init->FSMC_WrapMode | init->FSMC_WaitSignalActive | init->FSMC_WriteOperation | init->FSMC_WaitSignal |
                init->FSMC_ExtendedMode | init->FSMC_WriteBurst;
  // NOR flash reads need the flash access enable bit
  if (init->FSMC_MemoryType == FSMC_MemoryType_NOR) control |= fsmc::bcr_bits::FACCEN;
  fsmc::bcr(region).write(control);
  fsmc::btr(region).write(timing(*init->FSMC_ReadWriteTimingStruct, true));
  fsmc::bwtr(region).write(init->FSMC_ExtendedMode == FSMC_ExtendedMode_Enable
                               ? timing(*init->FSMC_WriteTimingStruct, false)
                               : kWriteTimingUnused);
}

void FSMC_NORSRAMCmd(uint32_t FSMC_Bank, FunctionalState NewState) {
  const auto control = fsmc::bcr(region_of(FSMC_Bank));
  if (NewState != DISABLE)
    control.set(fsmc::bcr_bits::MBKEN);
  else
    control.clear(fsmc::bcr_bits::MBKEN);
}

}  // extern "C"
