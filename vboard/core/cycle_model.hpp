// What the core's instructions cost, block by block. A translated block is decoded once
// and its figures are kept with it (by start address and size: a block re-translated
// with another size is decoded again).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace vboard {

// Instructions in the Thumb code of `size` bytes that `halfword(offset)` reads.
std::uint32_t count_thumb_instructions(const std::function<std::uint16_t(std::uint32_t)>& halfword,
                                       std::uint32_t size);

class BlockCosts {
 public:
  BlockCosts(std::uint32_t flash_base, std::uint32_t flash_size);
  // Cycles of the block at `address` of `size` bytes (one per instruction); `read(a)`
  // gives the halfword of code at a.
  void forget();  // the code changed
  template <typename Read>
  std::uint32_t cycles(const Read& read, std::uint32_t address, std::uint32_t size) {
    std::uint32_t& s = slot(address);
    if ((s >> 16) != size)
      s = size << 16 | count_thumb_instructions([&](std::uint32_t off) { return read(address + off); }, size);
    return s & 0xFFFF;
  }

 private:
  std::uint32_t& slot(std::uint32_t address);
  std::uint32_t flash_base_, flash_size_;
  std::vector<std::uint32_t> flash_;  // per halfword of flash: size << 16 | count
  std::unordered_map<std::uint32_t, std::uint32_t> other_;
};

}  // namespace vboard
