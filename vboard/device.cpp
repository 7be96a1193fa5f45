#include "device.hpp"

#include <cstdio>

namespace vboard {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

void Device::misuse(std::uint32_t offset, const std::string& what) const {
  if (errors_.debugger_reading()) return;  // the firmware's rules, not a debug probe's
  errors_.fail(name() + ": " + what + " (register " + hex(base_ + offset) + ", " + errors_.where_access() + ")");
}

}  // namespace vboard
