/*
 * Routes every firmware register access through the innermost live Bus: mmio::read and mmio::write
 * call current_bus(), which aborts when no Bus exists. The Bus checks attached device ranges
 * first, newest first, and otherwise falls back to a byte map. Buses nest like a stack, because
 * each constructor saves the previous current bus and the destructor restores it, so they must be
 * destroyed in reverse order of creation.
 */
#include "support/fake_bus.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/mmio.hpp"

namespace fake {
namespace {
Bus* g_current = nullptr;
}

Bus::Bus() : previous_(g_current) { g_current = this; }
Bus::~Bus() { g_current = previous_; }

void Bus::attach(std::uintptr_t first, std::uintptr_t last, Device& device) {
  ranges_.push_back({first, last, &device});
}

Device* Bus::find(std::uintptr_t address) {
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it)
    if (address >= it->first && address <= it->last) return it->device;
  return nullptr;
}

std::uint32_t Bus::peek(std::uintptr_t address, unsigned bytes) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    auto it = memory_.find(address + i);
    // Bytes are stored little-endian and unwritten bytes read as zero; for example, after
    // poke(0x10, 0xAABBCCDD), peek(0x10, 2) gives 0xCCDD.
    value |= static_cast<std::uint32_t>(it == memory_.end() ? 0 : it->second) << (8 * i);
  }
  return value;
}

void Bus::poke(std::uintptr_t address, std::uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) memory_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Bus::read(std::uintptr_t address, unsigned bytes) {
  Device* d = find(address);
  std::uint32_t value = d ? d->read(address, bytes) : peek(address, bytes);
  // A read is logged after the access so that the entry holds the value the device or register
  // file returned, while a write is logged with the value before it is dispatched.
  if (logging) log.push_back({false, address, value, bytes});
  return value;
}

void Bus::write(std::uintptr_t address, std::uint32_t value, unsigned bytes) {
  if (logging) log.push_back({true, address, value, bytes});
  if (Device* d = find(address))
    d->write(address, value, bytes);
  else
    poke(address, value, bytes);
}

Bus& current_bus() {
  if (!g_current) {
    std::fprintf(stderr, "firmware touched a register with no fake::Bus alive\n");
    std::abort();
  }
  return *g_current;
}

}  // namespace fake

namespace mmio {
std::uint32_t read(std::uintptr_t address, unsigned bytes) { return fake::current_bus().read(address, bytes); }
void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) {
  fake::current_bus().write(address, value, bytes);
}
}  // namespace mmio
