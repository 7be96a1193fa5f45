// The system bus behind the CPU: SRAM, flash, the device windows (page granular) and the
// bit-band aliases, and the external memory bus behind the core's write buffer. It knows
// the devices on it and the time (scheduler.hpp), not the board: what it needs of the
// core that drives it (a stall, a window to map, an error to report) it asks of its
// BusMaster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.hpp"
#include "scheduler.hpp"

namespace vboard {

namespace bus {
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 512 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 64 * 1024;
constexpr std::uint32_t kRamAlias = 0x22000000, kPeriphBase = 0x40000000, kPeriphAlias = 0x42000000;
constexpr std::uint32_t kAliasSize = 0x02000000;
}  // namespace bus

// A stretch of the address space (page granular) whose accesses go to devices, or one of
// the two bit-band aliases.
struct BusWindow {
  std::uint32_t base;
  std::uint32_t size;
  std::vector<Device*> devices;
  enum class Kind { Devices, RamAlias, PeriphAlias } kind = Kind::Devices;
};

// What the bus asks of the core that drives it.
class BusMaster {
 public:
  virtual ~BusMaster() = default;
  // The access keeps the core waiting `hclk_cycles` more cycles.
  virtual void stall(std::uint64_t hclk_cycles) = 0;
  // A new window whose accesses the core sends to SystemBus::window_read/_write.
  virtual void map_window(BusWindow& window) = 0;
  // An access the hardware would not do what the firmware meant by; `where` says so.
  virtual void bus_error(const std::string& message) = 0;
  // "PC 0x... in function" of the access under way, for reports.
  virtual std::string where_access() const = 0;
};

class SystemBus {
 public:
  // Allocates SRAM (zeroed) and flash (erased).
  explicit SystemBus(Scheduler& scheduler);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // The core that drives the bus; then the bit-band aliases are mapped.
  void connect(BusMaster& master);
  // Maps `device`'s window; devices smaller than a page share one.
  void attach(Device& device);

  std::uint8_t* flash() { return flash_; }
  std::uint8_t* ram() { return ram_; }
  const std::uint8_t* flash() const { return flash_; }
  const std::uint8_t* ram() const { return ram_; }

  // One access as the CPU makes it (devices and memory).
  std::uint32_t read(std::uint32_t address, unsigned bytes);
  void write(std::uint32_t address, std::uint32_t value, unsigned bytes);
  // An access in a window the master mapped.
  std::uint32_t window_read(BusWindow& window, std::uint32_t address, unsigned bytes);
  void window_write(BusWindow& window, std::uint32_t address, std::uint32_t value, unsigned bytes);
  // SRAM or flash, no side effects (0 elsewhere).
  std::uint32_t peek32(std::uint32_t address) const;
  std::uint16_t peek16(std::uint32_t address) const;
  // A steady device read (Device::steady_read): whether the read at `address` is one, and
  // its value (nullopt when it is not one, or unaligned).
  bool steady_read(std::uint32_t address) const;
  std::optional<std::uint32_t> steady_value(std::uint32_t address, unsigned bytes) const;

  // An access that keeps the bus busy: `hclk_cycles` more core cycles.
  void add_wait_cycles(std::uint32_t hclk_cycles) { master_->stall(hclk_cycles); }
  // An access to the external memory bus (FSMC) that occupies it for `hclk_cycles`
  // from when the instruction issues it. A store goes into the core's write buffer:
  // the core goes on at once and waits only when it finds the bus still busy with the
  // access before. A load waits for the bus to be free and then for its own data.
  void external_store(std::uint32_t hclk_cycles);
  void external_load(std::uint32_t hclk_cycles);
  // The tick at which the external bus has finished everything issued so far.
  Tick external_free() const { return external_free_; }
  void reset_external() { external_free_ = scheduler_.now(); }

 private:
  static std::uint32_t bit_band_target(const BusWindow& window, std::uint32_t address, unsigned bytes, unsigned& bit);
  Device* device_at(std::uint32_t address) const;
  BusWindow* window_at(std::uint32_t address) const;
  void fail(const std::string& message) { master_->bus_error(message); }

  Scheduler& scheduler_;
  BusMaster* master_ = nullptr;
  std::uint8_t* flash_ = nullptr;
  std::uint8_t* ram_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<BusWindow>> windows_;  // by base
  Tick external_free_ = 0;
};

}  // namespace vboard
