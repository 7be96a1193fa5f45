// Memory-mapped register access: the one place where the firmware touches addresses.
//
// On the target a register is a volatile location. In host builds (FW_HOST) every
// access goes through mmio::read/mmio::write, which the test's bus implements (the
// virtual board's models, or a fake bus that records), so drivers and the platform
// layer run unchanged against them.
#pragma once

#include <cstdint>

namespace mmio {

#if defined(FW_HOST)
std::uint32_t read(std::uintptr_t address, unsigned bytes);
void write(std::uintptr_t address, std::uint32_t value, unsigned bytes);

template <typename T>
inline T load(std::uintptr_t address) {
  return static_cast<T>(read(address, sizeof(T)));
}
template <typename T>
inline void store(std::uintptr_t address, T value) {
  write(address, static_cast<std::uint32_t>(value), sizeof(T));
}
#else
template <typename T>
inline T load(std::uintptr_t address) {
  return *reinterpret_cast<volatile T*>(address);
}
template <typename T>
inline void store(std::uintptr_t address, T value) {
  *reinterpret_cast<volatile T*>(address) = value;
}
#endif

}  // namespace mmio

// A register at a fixed address, known at compile time.
template <std::uintptr_t Address, typename T = std::uint32_t>
struct Reg {
  using value_type = T;
  static constexpr std::uintptr_t address = Address;

  static T read() { return mmio::load<T>(Address); }
  static void write(T value) { mmio::store<T>(Address, value); }
  static void set(T mask) { write(static_cast<T>(read() | mask)); }
  static void clear(T mask) { write(static_cast<T>(read() & ~mask)); }
  static void modify(T clearMask, T setMask) { write(static_cast<T>((read() & ~clearMask) | setMask)); }
  static bool any(T mask) { return (read() & mask) != 0; }
};

// A register whose peripheral instance is chosen at run time (GPIOx, SPIx, USARTx).
template <typename T = std::uint32_t>
struct RegAt {
  std::uintptr_t address;

  T read() const { return mmio::load<T>(address); }
  void write(T value) const { mmio::store<T>(address, value); }
  void set(T mask) const { write(static_cast<T>(read() | mask)); }
  void clear(T mask) const { write(static_cast<T>(read() & ~mask)); }
  void modify(T clearMask, T setMask) const { write(static_cast<T>((read() & ~clearMask) | setMask)); }
  bool any(T mask) const { return (read() & mask) != 0; }
};
