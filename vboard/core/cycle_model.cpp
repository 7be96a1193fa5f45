#include "core/cycle_model.hpp"

#include <algorithm>

namespace vboard {

std::uint32_t count_thumb_instructions(const std::function<std::uint16_t(std::uint32_t)>& halfword,
                                       std::uint32_t size) {
  std::uint32_t count = 0;
  for (std::uint32_t off = 0; off < size;) {
    const std::uint32_t top = halfword(off) >> 11;
    off += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;  // a 32-bit encoding's first halfword
    ++count;
  }
  return count;
}

BlockCosts::BlockCosts(std::uint32_t flash_base, std::uint32_t flash_size)
    : flash_base_(flash_base), flash_size_(flash_size), flash_(flash_size / 2, 0) {}

void BlockCosts::forget() {
  std::fill(flash_.begin(), flash_.end(), 0);
  other_.clear();
}

std::uint32_t& BlockCosts::slot(std::uint32_t address) {
  if (address - flash_base_ < flash_size_) return flash_[(address - flash_base_) >> 1];
  if (address < flash_size_) return flash_[address >> 1];  // the boot alias at 0
  return other_[address];
}

}  // namespace vboard
