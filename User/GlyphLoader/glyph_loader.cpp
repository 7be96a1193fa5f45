#include "glyph_loader.h"

#include <cstdio>
#include <cstring>

#include "bsp_spi_flash.h"

namespace {

constexpr u32 kSectorSize = SPI_FLASH_SectorSize;
constexpr u32 kPageSize = SPI_FLASH_PageSize;
static_assert((kSectorSize & (kSectorSize - 1)) == 0 && kSectorSize % kPageSize == 0);

// A progress line every this many bytes programmed.
constexpr u32 kProgressStep = 64 * 1024;

// A sector the image covers only in part is read here before its erase and merged with
// the image, so the rest of it goes back unchanged. Static: the stack is only 1 KiB.
u8 sectorBuffer[kSectorSize];
// One page read back at a time for the comparison.
u8 readBack[kPageSize];

bool erased(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// Programs one whole sector from `data`, which holds its 4 KiB. Pages that are all 0xFF
// are what the erase left already and are skipped.
bool programSector(const u8* data, u32 sector) {
  if (SPI_FLASH_SectorErase(sector) != SUCCESS) {
    printf("error: erase of sector 0x%06lX did not finish; stopped\n", static_cast<unsigned long>(sector));
    return false;
  }
  for (u32 offset = 0; offset < kSectorSize; offset += kPageSize) {
    if (erased(data + offset, kPageSize)) continue;
    if (SPI_FLASH_PageWrite(data + offset, sector + offset, kPageSize) != SUCCESS) {
      printf("error: program of page 0x%06lX did not finish; stopped\n", static_cast<unsigned long>(sector + offset));
      return false;
    }
  }
  return true;
}

// Reads n bytes back from `address` and compares them with `expected`.
bool verify(const u8* expected, u32 address, u32 n) {
  while (n != 0) {
    const u16 chunk = static_cast<u16>(n < kPageSize ? n : kPageSize);
    SPI_FLASH_BufferRead(readBack, address, chunk);
    for (u32 i = 0; i < chunk; ++i) {
      if (readBack[i] != expected[i]) {
        printf("verify failed at 0x%06lX: wrote 0x%02X read 0x%02X\n", static_cast<unsigned long>(address + i),
               static_cast<unsigned>(expected[i]), static_cast<unsigned>(readBack[i]));
        return false;
      }
    }
    expected += chunk;
    address += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace

extern "C" {

uint8_t GlyphLoader_Load(const u8* pImage, u32 ulSize, u32 ulFlashAddr) {
  const u32 id = SPI_FLASH_ReadID();
  if (id == 0x000000 || id == 0xFFFFFF) {
    // MISO held low or floating high: nothing answered
    printf("error: no answer from the SPI flash (JEDEC ID 0x%06lX); nothing written\n", static_cast<unsigned long>(id));
    return ERROR;
  }
  if (id != sFLASH_ID) {
    printf("error: SPI flash JEDEC ID 0x%06lX, expected 0x%06lX; nothing written\n", static_cast<unsigned long>(id),
           static_cast<unsigned long>(sFLASH_ID));
    return ERROR;
  }
  printf("SPI flash JEDEC ID 0x%06lX\n", static_cast<unsigned long>(id));
  if (ulSize == 0) {
    printf("done: 0 bytes written and verified at 0x%06lX\n", static_cast<unsigned long>(ulFlashAddr));
    return SUCCESS;
  }

  const u32 end = ulFlashAddr + ulSize;
  const u32 firstSector = ulFlashAddr & ~(kSectorSize - 1);
  const u32 lastSector = (end - 1) & ~(kSectorSize - 1);
  printf("erasing and programming %lu sectors, 0x%06lX to 0x%06lX\n",
         static_cast<unsigned long>((lastSector - firstSector) / kSectorSize + 1),
         static_cast<unsigned long>(firstSector), static_cast<unsigned long>(lastSector + kSectorSize - 1));

  u32 programmed = 0;
  u32 nextReport = kProgressStep;
  for (u32 sector = firstSector; sector <= lastSector; sector += kSectorSize) {
    const u32 from = sector < ulFlashAddr ? ulFlashAddr : sector;
    const u32 to = sector + kSectorSize > end ? end : sector + kSectorSize;
    const u8* part = pImage + (from - ulFlashAddr);

    if (to - from == kSectorSize) {
      if (!programSector(part, sector)) return ERROR;
    } else {
      printf("keeping the %lu bytes of sector 0x%06lX outside the image\n",
             static_cast<unsigned long>(kSectorSize - (to - from)), static_cast<unsigned long>(sector));
      SPI_FLASH_BufferRead(sectorBuffer, sector, kSectorSize);
      std::memcpy(sectorBuffer + (from - sector), part, to - from);
      if (!programSector(sectorBuffer, sector)) return ERROR;
      // the kept bytes exist only in RAM now: check them while they are there
      if (!verify(sectorBuffer, sector, kSectorSize)) return ERROR;
    }

    programmed += to - from;
    if (programmed >= nextReport && programmed != ulSize) {
      printf("programmed %lu of %lu bytes\n", static_cast<unsigned long>(programmed),
             static_cast<unsigned long>(ulSize));
      nextReport += kProgressStep;
    }
  }

  printf("verifying\n");
  if (!verify(pImage, ulFlashAddr, ulSize)) return ERROR;
  printf("done: %lu bytes written and verified at 0x%06lX\n", static_cast<unsigned long>(ulSize),
         static_cast<unsigned long>(ulFlashAddr));
  return SUCCESS;
}

}  // extern "C"
