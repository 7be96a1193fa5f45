// The bus as the CPU sees it: SRAM, flash, the device windows and the bit-band aliases;
// the windows' mapping as devices attach; the external bus behind the write buffer.
#include <cstring>
#include <stdexcept>

#include "bus.hpp"
#include "core/cpu.hpp"

namespace vboard {

using namespace bus;

void Device::misuse(std::uint32_t offset, const std::string& what) const {
  if (board_->debugger_reading()) return;  // the firmware's rules, not a debug probe's
  board_->fail(name_ + ": " + what + " (register " + hex(base_ + offset) + ", " + board_->where(board_->pc()) + ")");
}

void Board::attach(std::unique_ptr<Device> device) {
  if (find(device->name())) throw std::logic_error("two devices named " + device->name());
  device->board_ = this;
  Device* d = device.get();
  devices_.push_back(std::move(device));
  // Page-granular windows: devices smaller than a page share it, and the window
  // dispatches by address. A window is remapped when a new device lands in it.
  const std::uint32_t first = d->base() & ~(kPage - 1);
  const std::uint64_t last = (std::uint64_t{d->base()} + d->size() + kPage - 1) & ~std::uint64_t{kPage - 1};
  std::uint32_t at = first;
  while (at < last) {
    auto it = pages_.upper_bound(at);
    if (it != pages_.begin()) {
      auto prev = std::prev(it);
      if (at - prev->first < prev->second->size) {  // an existing window covers `at`
        Page& p = *prev->second;
        if (p.kind != Page::Kind::Devices) throw std::logic_error(d->name() + " overlaps a bit-band alias");
        p.devices.push_back(d);
        at = p.base + p.size;
        continue;
      }
    }
    std::uint64_t stop = last;
    if (it != pages_.end() && it->first < stop) stop = it->first;
    const auto size = static_cast<std::uint32_t>(stop - at);
    auto page = std::make_unique<Page>(Page{this, at, size, {d}});
    check(uc_mmio_map(uc_, at, size, CpuGlue::mmio_read, page.get(), CpuGlue::mmio_write, page.get()),
          ("mapping " + d->name()).c_str());
    pages_[at] = std::move(page);
    at = static_cast<std::uint32_t>(stop);
  }
}

// When the instruction making the current bus access issued it: the CPU glue has
// charged the instructions before it in its block (CpuGlue::catch_up).
Tick Board::access_tick() const { return now_; }

// The Cortex-M3 write buffer holds one store: a store to the FSMC retires in one cycle
// while the FSMC drives it out, and only the next access to the bus has to wait until
// the previous one is done. Instruction fetches (I-Code) go on meanwhile.
void Board::external_store(std::uint32_t hclk_cycles) {
  const Tick at = access_tick();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * ticks_per_cycle_;
  if (start > at) CpuGlue::charge(*this, (start - at + ticks_per_cycle_ - 1) / ticks_per_cycle_);
}

void Board::external_load(std::uint32_t hclk_cycles) {
  const Tick at = access_tick();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * ticks_per_cycle_;
  // the load instruction itself counts one cycle
  const std::uint64_t stall = (start - at + ticks_per_cycle_ - 1) / ticks_per_cycle_;
  CpuGlue::charge(*this, stall + (hclk_cycles ? hclk_cycles - 1 : 0));
}

Device* Board::device_at(std::uint32_t address) const {
  auto it = pages_.upper_bound(address);
  if (it == pages_.begin()) return nullptr;
  const Page& p = *std::prev(it)->second;
  if (address - p.base >= p.size) return nullptr;
  for (Device* d : p.devices)
    if (address - d->base() < d->size()) return d;
  return nullptr;
}

// A word of a bit-band alias stands for one bit of the region. The core reads (and for a
// write, reads and writes back) the region at the width of the access to the alias: the
// word, halfword or byte that holds the bit. Returns its address; `bit` is the bit in it.
std::uint32_t Board::bit_band_target(const Page& page, std::uint32_t address, unsigned bytes, unsigned& bit) {
  const std::uint32_t bit_word = address - page.base;
  const std::uint32_t byte = (page.kind == Page::Kind::RamAlias ? kRamBase : kPeriphBase) + (bit_word >> 5);
  const std::uint32_t target = byte & ~(bytes - 1);
  bit = 8 * (byte - target) + ((bit_word >> 2) & 7);
  return target;
}

std::uint32_t Board::page_read(Page& page, std::uint32_t address, unsigned bytes) {
  if (page.kind == Page::Kind::RamAlias || page.kind == Page::Kind::PeriphAlias) {
    unsigned bit = 0;
    const std::uint32_t target = bit_band_target(page, address, bytes, bit);
    return (bus_read(target, bytes) >> bit) & 1;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte read of " + hex(address) + " (" + where(pc()) + ")");
    return 0;
  }
  for (Device* d : page.devices)
    if (address - d->base() < d->size()) return d->read(address - d->base(), bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": no peripheral there (" + where(pc()) + ")");
  return 0;
}

void Board::page_write(Page& page, std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (page.kind == Page::Kind::RamAlias || page.kind == Page::Kind::PeriphAlias) {
    unsigned bit = 0;
    const std::uint32_t target = bit_band_target(page, address, bytes, bit);
    const std::uint32_t old = bus_read(target, bytes);
    bus_write(target, (old & ~(1u << bit)) | ((value & 1) << bit), bytes);
    return;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte write of " + hex(address) + " (" + where(pc()) + ")");
    return;
  }
  for (Device* d : page.devices)
    if (address - d->base() < d->size()) return d->write(address - d->base(), value, bytes);
  fail(std::to_string(bytes) + "-byte write of " + hex(value) + " to " + hex(address) + ": no peripheral there (" +
       where(pc()) + ")");
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned bytes) {
  std::uint32_t v = 0;
  if (address - kRamBase < kRamSize) {
    std::memcpy(&v, ram_ + (address - kRamBase), bytes);
    return v;
  }
  if (address - kFlashBase < kFlashSize || address < kFlashSize) {
    std::memcpy(&v, flash_ + (address & (kFlashSize - 1)), bytes);
    return v;
  }
  auto it = pages_.upper_bound(address);
  if (it != pages_.begin() && address - std::prev(it)->first < std::prev(it)->second->size)
    return page_read(*std::prev(it)->second, address, bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": nothing is mapped there");
  return 0;
}

void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (address - kRamBase < kRamSize) {
    std::memcpy(ram_ + (address - kRamBase), &value, bytes);
    return;
  }
  auto it = pages_.upper_bound(address);
  if (it != pages_.begin() && address - std::prev(it)->first < std::prev(it)->second->size)
    return page_write(*std::prev(it)->second, address, value, bytes);
  fail(std::to_string(bytes) + "-byte write to " + hex(address) + ": nothing writable is mapped there");
}

std::uint32_t Board::bus_peek32(std::uint32_t address) const {
  std::uint32_t v = 0;
  if (address - kRamBase <= kRamSize - 4) std::memcpy(&v, ram_ + (address - kRamBase), 4);
  if (address - kFlashBase <= kFlashSize - 4) std::memcpy(&v, flash_ + (address - kFlashBase), 4);
  if (address <= kFlashSize - 4) std::memcpy(&v, flash_ + address, 4);
  return v;
}

std::uint16_t Board::bus_peek16(std::uint32_t address) const {
  std::uint16_t v = 0;
  if (address - kRamBase <= kRamSize - 2) std::memcpy(&v, ram_ + (address - kRamBase), 2);
  if (address - kFlashBase <= kFlashSize - 2) std::memcpy(&v, flash_ + (address - kFlashBase), 2);
  if (address <= kFlashSize - 2) std::memcpy(&v, flash_ + address, 2);
  return v;
}

std::uint32_t Board::ram_word(std::uint32_t address) const { return bus_peek32(address); }

bool Board::steady_read(std::uint32_t address) const {
  const Device* d = device_at(address);
  return d && d->steady_read(address - d->base());
}

// A steady read changes nothing, so it may be made ahead of the instruction's own.
std::optional<std::uint32_t> Board::steady_value(std::uint32_t address, unsigned bytes) const {
  Device* d = device_at(address);
  if (!d || (address & (bytes - 1)) || !d->steady_read(address - d->base())) return std::nullopt;
  return d->read(address - d->base(), bytes);
}

}  // namespace vboard
