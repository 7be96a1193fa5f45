// A fake system bus for firmware code compiled on the host.
//
// Every register access of the firmware (mmio::read / mmio::write) lands here while a
// Bus is alive. Address ranges can be claimed by Device models; everything else acts as
// a plain register file that remembers what was written. The bus can also log accesses.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace fake {

struct Device {
  virtual ~Device() = default;
  virtual std::uint32_t read(std::uintptr_t address, unsigned bytes) = 0;
  virtual void write(std::uintptr_t address, std::uint32_t value, unsigned bytes) = 0;
};

struct Access {
  bool write;
  std::uintptr_t address;
  std::uint32_t value;
  unsigned bytes;
  bool operator==(const Access&) const = default;
};

class Bus {
 public:
  Bus();   // becomes the current bus
  ~Bus();  // restores the previous one
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Claims [first, last] for a device. Later claims win over earlier ones.
  void attach(std::uintptr_t first, std::uintptr_t last, Device& device);

  // The register file behind unclaimed addresses (no logging, no devices).
  std::uint32_t peek(std::uintptr_t address, unsigned bytes = 4) const;
  void poke(std::uintptr_t address, std::uint32_t value, unsigned bytes = 4);

  std::uint32_t read(std::uintptr_t address, unsigned bytes);
  void write(std::uintptr_t address, std::uint32_t value, unsigned bytes);

  std::vector<Access> log;
  bool logging = false;

 private:
  struct Range {
    std::uintptr_t first, last;
    Device* device;
  };
  Device* find(std::uintptr_t address);
  std::vector<Range> ranges_;
  std::map<std::uintptr_t, std::uint8_t> memory_;
  Bus* previous_;
};

Bus& current_bus();

}  // namespace fake
