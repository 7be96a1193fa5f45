/*
 * Models the flash interface's registers as the bus sees them: only FLASH_ACR holds state, and the
 * other registers read back fixed idle, locked, unprotected values. Each reset() or accepted write
 * to ACR recomputes the fetch timing the core uses and passes the new LATENCY to the Rcc model.
 * write() then runs the Rcc check against the clocks. Any write other than a word write to ACR is
 * reported as misuse and dropped.
 */
#include "models/flash_interface.hpp"

#include <string>

#include "models/rcc.hpp"
#include "register_map.hpp"

namespace vboard {

namespace {

// FLASH registers (RM0008 3.3.3 and PM0075 3.4): only ACR is modelled; the rest read
// as an idle, locked, unprotected interface.
constexpr Register ACR{"FLASH_ACR", 0x00, 0x0000'0030, {acr::LATENCY, acr::HLFCYA, acr::PRFTBE, acr::PRFTBS}};
constexpr Register FLASH_SR{"FLASH_SR",
                            0x0C,
                            0,
                            {{"BSY", 0, 1, Access::r},
                             {"PGERR", 2, 1, Access::rc_w1},
                             {"WRPRTERR", 4, 1, Access::rc_w1},
                             {"EOP", 5, 1, Access::rc_w1}}};
constexpr Register FLASH_CR{"FLASH_CR",
                            0x10,
                            0x0000'0080,  // LOCK
                            {{"PG", 0},
                             {"PER", 1},
                             {"MER", 2},
                             {"OPTPG", 4},
                             {"OPTER", 5},
                             {"STRT", 6},
                             {"LOCK", 7},
                             {"OPTWRE", 9},
                             {"ERRIE", 10},
                             {"EOPIE", 12}}};
constexpr Register OBR{"FLASH_OBR",
                       0x1C,
                       0x03FF'FFFC,  // no read protection, option bytes erased
                       {{"OPTERR", 0, 1, Access::r},
                        {"RDPRT", 1, 1, Access::r},
                        {"WDG_SW", 2, 1, Access::r},
                        {"nRST_STOP", 3, 1, Access::r},
                        {"nRST_STDBY", 4, 1, Access::r},
                        {"Data0", 10, 8, Access::r},
                        {"Data1", 18, 8, Access::r}}};
constexpr Register WRPR{"FLASH_WRPR", 0x20, 0xFFFF'FFFF, {{"WRP", 0, 32, Access::r}}};  // no write protection

}  // namespace

void FlashInterface::reset() {
  // 0x30 sets PRFTBE and PRFTBS with LATENCY 0: zero wait states with prefetch on.
  acr_ = ACR.reset;
  rcc_.flash_latency = 0;
  // latency() and prefetch() read acr_, so this must follow the assignment above.
  fetch_timing_ = {latency(), prefetch()};
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned bytes) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    // The read rebuilds PRFTBS from PRFTBE rather than from a stored bit, so with 0x12 stored
    // (LATENCY 2, prefetch on) ACR reads 0x32.
    case ACR.offset: v = acr::PRFTBS.set(acr_, acr::PRFTBE.get(acr_)); break;  // PRFTBS follows PRFTBE
    case FLASH_SR.offset: v = FLASH_SR.reset; break;                           // idle
    case FLASH_CR.offset: v = FLASH_CR.reset; break;                           // locked
    case OBR.offset: v = OBR.reset; break;
    case WRPR.offset: v = WRPR.reset; break;
    // Offsets with no register here read as zero and are not reported.
    default: v = 0;
  }
  return lane(v, offset, bytes);
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  // Byte and halfword writes to ACR are refused as well, not merged into it.
  if (offset != ACR.offset || bytes != 4) {
    misuse(offset, "flash programming and option bytes are not modelled");
    return;
  }
  auto& rcc = rcc_;
  const Clocks& clocks = sched_.clocks();
  using namespace acr;
  // The check uses the clocks at the time of the write, and the value is still stored. Toggling
  // PRFTBE at SYSCLK 72 MHz is reported; at 8 MHz with HCLK undivided it is not.
  if (PRFTBE.get(value) != PRFTBE.get(acr_) && (clocks.sysclk > 24'000'000 || clocks.hclk != clocks.sysclk))
    misuse(offset, "prefetch buffer switched while SYSCLK is above 24 MHz or HCLK is divided");
  // Reported but still stored, so latency() can return up to 7 from the three-bit field.
  if (LATENCY.get(value) > 2) misuse(offset, "LATENCY " + std::to_string(LATENCY.get(value)) + " is reserved");
  acr_ = value & ACR.writable();
  fetch_timing_ = {latency(), prefetch()};
  // Set before check_latency() so that the Rcc check sees the new wait states.
  rcc.flash_latency = LATENCY.get(acr_);
  rcc.check_latency();
}

}  // namespace vboard
