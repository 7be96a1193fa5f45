// The board's parts. A Component has a name and a lifecycle (reset, start, finish); a
// Device is a component with registers on the CPU's bus, one named address range. Each
// takes what it uses (the scheduler, the pins, the parts it hangs on) in its constructor.
#pragma once

#include <cstdint>
#include <string>

#include "error_sink.hpp"

namespace vboard {

// An address or a register's value in reports: "0x%08X".
std::string hex(std::uint32_t v);

class Component {
 public:
  explicit Component(std::string name) : name_(std::move(name)) {}
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& name() const { return name_; }

  // Power-on and system reset (SYSRESETREQ): back to the reset values. The backup
  // domain is not part of a system reset; its models keep that state in BackupDomain.
  virtual void reset() {}
  // Once before the run starts (after every part has been added) and once after it
  // ends, e.g. to write a file.
  virtual void start() {}
  virtual void finish() {}

 private:
  std::string name_;
};

class Device : public Component {
 public:
  // `errors` takes the reports of the firmware's misuse.
  Device(ErrorSink& errors, std::string name, std::uint32_t base, std::uint32_t size)
      : Component(std::move(name)), errors_(errors), base_(base), size_(size) {}

  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }

  // One bus access of 1, 2 or 4 bytes at `offset` from base(). A model that wants the
  // access to take longer calls SystemBus::add_wait_cycles() from here.
  virtual std::uint32_t read(std::uint32_t offset, unsigned bytes) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) = 0;
  // Whether a read at `offset` now is steady: it changes nothing in the model, and what it
  // returns changes only by a write to the device or a board event. The fast path jumps
  // over a spin loop that polls such a register (a line's level, a status flag), never
  // past the next event.
  virtual bool steady_read(std::uint32_t /*offset*/) const { return false; }

 protected:
  // Reports the firmware misusing this device: names the device, the address and the
  // PC, and ends the run with a non-zero status.
  void misuse(std::uint32_t offset, const std::string& what) const;
  ErrorSink& errors() const { return errors_; }

 private:
  ErrorSink& errors_;
  std::uint32_t base_;
  std::uint32_t size_;
};

}  // namespace vboard
