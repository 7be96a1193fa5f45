// The bus as the CPU sees it: SRAM, flash, the device windows and the bit-band aliases;
// the windows' mapping as devices attach; the external bus behind the write buffer.
#include "bus.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vboard {

using namespace bus;

namespace {

std::uint8_t* page_alloc(std::size_t size) {
  void* p = std::aligned_alloc(kPage, size);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, size);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

SystemBus::SystemBus(Scheduler& scheduler) : scheduler_(scheduler) {
  flash_ = page_alloc(kFlashSize);
  try {
    ram_ = page_alloc(kRamSize);
  } catch (...) {
    std::free(flash_);
    throw;
  }
  std::memset(flash_, 0xFF, kFlashSize);  // erased flash
}

SystemBus::~SystemBus() {
  std::free(flash_);
  std::free(ram_);
}

void SystemBus::connect(BusMaster& master) {
  master_ = &master;
  for (auto [base, kind] :
       {std::pair{kRamAlias, BusWindow::Kind::RamAlias}, {kPeriphAlias, BusWindow::Kind::PeriphAlias}}) {
    auto window = std::make_unique<BusWindow>(BusWindow{base, kAliasSize, {}, kind});
    master_->map_window(*window);
    windows_[base] = std::move(window);
  }
}

void SystemBus::attach(Device& device) {
  Device* d = &device;
  // Page-granular windows: devices smaller than a page share it, and the window
  // dispatches by address. A window is remapped when a new device lands in it.
  const std::uint32_t first = d->base() & ~(kPage - 1);
  const std::uint64_t last = (std::uint64_t{d->base()} + d->size() + kPage - 1) & ~std::uint64_t{kPage - 1};
  std::uint32_t at = first;
  while (at < last) {
    auto it = windows_.upper_bound(at);
    if (it != windows_.begin()) {
      auto prev = std::prev(it);
      if (at - prev->first < prev->second->size) {  // an existing window covers `at`
        BusWindow& w = *prev->second;
        if (w.kind != BusWindow::Kind::Devices) throw std::logic_error(d->name() + " overlaps a bit-band alias");
        w.devices.push_back(d);
        at = w.base + w.size;
        continue;
      }
    }
    std::uint64_t stop = last;
    if (it != windows_.end() && it->first < stop) stop = it->first;
    const auto size = static_cast<std::uint32_t>(stop - at);
    auto window = std::make_unique<BusWindow>(BusWindow{at, size, {d}});
    master_->map_window(*window);
    windows_[at] = std::move(window);
    at = static_cast<std::uint32_t>(stop);
  }
}

// The Cortex-M3 write buffer holds one store: a store to the FSMC retires in one cycle
// while the FSMC drives it out, and only the next access to the bus has to wait until
// the previous one is done. Instruction fetches (I-Code) go on meanwhile. The access
// issues at now(): the core has charged the instructions before it in its block.
void SystemBus::external_store(std::uint32_t hclk_cycles) {
  const Tick at = scheduler_.now();
  const Tick per_cycle = scheduler_.ticks_per_cycle();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * per_cycle;
  if (start > at) master_->stall((start - at + per_cycle - 1) / per_cycle);
}

void SystemBus::external_load(std::uint32_t hclk_cycles) {
  const Tick at = scheduler_.now();
  const Tick per_cycle = scheduler_.ticks_per_cycle();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * per_cycle;
  // the load instruction itself counts one cycle
  const std::uint64_t stall = (start - at + per_cycle - 1) / per_cycle;
  master_->stall(stall + (hclk_cycles ? hclk_cycles - 1 : 0));
}

BusWindow* SystemBus::window_at(std::uint32_t address) const {
  auto it = windows_.upper_bound(address);
  if (it == windows_.begin()) return nullptr;
  BusWindow* w = std::prev(it)->second.get();
  return address - w->base < w->size ? w : nullptr;
}

Device* SystemBus::device_at(std::uint32_t address) const {
  const BusWindow* w = window_at(address);
  if (!w) return nullptr;
  for (Device* d : w->devices)
    if (address - d->base() < d->size()) return d;
  return nullptr;
}

// A word of a bit-band alias stands for one bit of the region. The core reads (and for a
// write, reads and writes back) the region at the width of the access to the alias: the
// word, halfword or byte that holds the bit. Returns its address; `bit` is the bit in it.
std::uint32_t SystemBus::bit_band_target(const BusWindow& window, std::uint32_t address, unsigned bytes,
                                         unsigned& bit) {
  const std::uint32_t bit_word = address - window.base;
  const std::uint32_t byte = (window.kind == BusWindow::Kind::RamAlias ? kRamBase : kPeriphBase) + (bit_word >> 5);
  const std::uint32_t target = byte & ~(bytes - 1);
  bit = 8 * (byte - target) + ((bit_word >> 2) & 7);
  return target;
}

std::uint32_t SystemBus::window_read(BusWindow& window, std::uint32_t address, unsigned bytes) {
  if (window.kind == BusWindow::Kind::RamAlias || window.kind == BusWindow::Kind::PeriphAlias) {
    unsigned bit = 0;
    const std::uint32_t target = bit_band_target(window, address, bytes, bit);
    return (read(target, bytes) >> bit) & 1;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte read of " + hex(address) + " (" + master_->where_access() + ")");
    return 0;
  }
  for (Device* d : window.devices)
    if (address - d->base() < d->size()) return d->read(address - d->base(), bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": no peripheral there (" + master_->where_access() +
       ")");
  return 0;
}

void SystemBus::window_write(BusWindow& window, std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (window.kind == BusWindow::Kind::RamAlias || window.kind == BusWindow::Kind::PeriphAlias) {
    unsigned bit = 0;
    const std::uint32_t target = bit_band_target(window, address, bytes, bit);
    const std::uint32_t old = read(target, bytes);
    write(target, (old & ~(1u << bit)) | ((value & 1) << bit), bytes);
    return;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte write of " + hex(address) + " (" + master_->where_access() +
         ")");
    return;
  }
  for (Device* d : window.devices)
    if (address - d->base() < d->size()) return d->write(address - d->base(), value, bytes);
  fail(std::to_string(bytes) + "-byte write of " + hex(value) + " to " + hex(address) + ": no peripheral there (" +
       master_->where_access() + ")");
}

std::uint32_t SystemBus::read(std::uint32_t address, unsigned bytes) {
  std::uint32_t v = 0;
  if (address - kRamBase < kRamSize) {
    std::memcpy(&v, ram_ + (address - kRamBase), bytes);
    return v;
  }
  if (address - kFlashBase < kFlashSize || address < kFlashSize) {
    std::memcpy(&v, flash_ + (address & (kFlashSize - 1)), bytes);
    return v;
  }
  if (BusWindow* w = window_at(address)) return window_read(*w, address, bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": nothing is mapped there");
  return 0;
}

void SystemBus::write(std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (address - kRamBase < kRamSize) {
    std::memcpy(ram_ + (address - kRamBase), &value, bytes);
    return;
  }
  if (BusWindow* w = window_at(address)) return window_write(*w, address, value, bytes);
  fail(std::to_string(bytes) + "-byte write to " + hex(address) + ": nothing writable is mapped there");
}

std::uint32_t SystemBus::peek32(std::uint32_t address) const {
  std::uint32_t v = 0;
  if (address - kRamBase <= kRamSize - 4) std::memcpy(&v, ram_ + (address - kRamBase), 4);
  if (address - kFlashBase <= kFlashSize - 4) std::memcpy(&v, flash_ + (address - kFlashBase), 4);
  if (address <= kFlashSize - 4) std::memcpy(&v, flash_ + address, 4);
  return v;
}

std::uint16_t SystemBus::peek16(std::uint32_t address) const {
  std::uint16_t v = 0;
  if (address - kRamBase <= kRamSize - 2) std::memcpy(&v, ram_ + (address - kRamBase), 2);
  if (address - kFlashBase <= kFlashSize - 2) std::memcpy(&v, flash_ + (address - kFlashBase), 2);
  if (address <= kFlashSize - 2) std::memcpy(&v, flash_ + address, 2);
  return v;
}

bool SystemBus::steady_read(std::uint32_t address) const {
  const Device* d = device_at(address);
  return d && d->steady_read(address - d->base());
}

// A steady read changes nothing, so it may be made ahead of the instruction's own.
std::optional<std::uint32_t> SystemBus::steady_value(std::uint32_t address, unsigned bytes) const {
  Device* d = device_at(address);
  if (!d || (address & (bytes - 1)) || !d->steady_read(address - d->base())) return std::nullopt;
  return d->read(address - d->base(), bytes);
}

}  // namespace vboard
