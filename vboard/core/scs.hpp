// The Cortex-M3 system control space at its register interfaces: SCB, NVIC, SysTick,
// CoreDebug DEMCR and the DWT cycle counter (ARMv7-M B3).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "core/cycle_model.hpp"
#include "core/nvic.hpp"
#include "device.hpp"
#include "register_map.hpp"
#include "scheduler.hpp"

namespace vboard {

// What the system control space asks of the core it belongs to.
class CoreLink {
 public:
  virtual ~CoreLink() = default;
  virtual unsigned current_exception() const = 0;  // IPSR
  virtual void request_reset() = 0;                // SYSRESETREQ: reset at the next block boundary
  virtual std::uint64_t cpu_cycles() const = 0;    // the core's cycles so far
};

// SCB_CCR's fields: the core reads the trap and stack-alignment bits at every block
// and exception entry.
namespace ccr {
constexpr Field NONBASETHRDENA{"NONBASETHRDENA", 0}, USERSETMPEND{"USERSETMPEND", 1}, UNALIGN_TRP{"UNALIGN_TRP", 3},
    DIV_0_TRP{"DIV_0_TRP", 4}, BFHFNMIGN{"BFHFNMIGN", 8}, STKALIGN{"STKALIGN", 9};
}  // namespace ccr

// ICTR and ACTLR.
class ScnScb : public Device {
 public:
  explicit ScnScb(ErrorSink& errors) : Device(errors, "SCnSCB", 0xE000E000, 0x10) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
};

class Scb : public Device {
 public:
  static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1, as in the STM32F10x
  // The vector table (16 + 60 vectors, 304 bytes) must sit on a multiple of its size
  // rounded up to a power of two.
  static constexpr std::uint32_t kTableAlignment = std::bit_ceil(4u * (16 + Nvic::kIrqs));

  Scb(ErrorSink& errors, Nvic& nvic, CoreLink& core)
      : Device(errors, "SCB", 0xE000ED00, 0x90), nvic_(nvic), core_(core) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  std::uint32_t vtor() const { return vtor_; }
  bool stack_align() const { return ccr::STKALIGN.in(ccr_); }
  // FaultCheck's trap bits from CCR.UNALIGN_TRP and DIV_0_TRP.
  std::uint8_t traps() const {
    return FaultCheck::kAlways | (ccr::UNALIGN_TRP.in(ccr_) ? FaultCheck::kUnalignTrap : 0) |
           (ccr::DIV_0_TRP.in(ccr_) ? FaultCheck::kDivTrap : 0);
  }
  // A fault the core took: its status bits (sticky until the firmware clears them).
  void record_fault(std::uint32_t cfsr, std::uint32_t hfsr) {
    cfsr_ |= cfsr;
    hfsr_ |= hfsr;
  }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t mmfar() const { return mmfar_; }
  std::uint32_t bfar() const { return bfar_; }

 private:
  std::uint32_t read_word(std::uint32_t offset);
  std::uint32_t read_icsr();
  std::uint32_t read_shcsr();
  void write_aircr(std::uint32_t value);
  Nvic& nvic_;
  CoreLink& core_;
  std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
};

class NvicRegs : public Device {
 public:
  NvicRegs(ErrorSink& errors, Nvic& nvic) : Device(errors, "NVIC", 0xE000E100, 0x3F0), nvic_(nvic) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;

 private:
  Nvic& nvic_;
};

class Stir : public Device {
 public:
  Stir(ErrorSink& errors, Nvic& nvic) : Device(errors, "STIR", 0xE000EF00, 4), nvic_(nvic) {}
  std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;

 private:
  Nvic& nvic_;
};

class SysTick : public Device {
 public:
  SysTick(ErrorSink& errors, Scheduler& scheduler, Nvic& nvic)
      : Device(errors, "SysTick", 0xE000E010, 0x10), sched_(scheduler), nvic_(nvic) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;
  void start() override;

  std::uint32_t value();  // VAL now
  std::uint64_t wraps() const { return wraps_; }

  // For the fast path: what decides the counter's future, with the next count to zero
  // relative to now (equal phases behave the same from then on), and a jump ahead by
  // `ticks` in which it counts to zero `zeros` times without anybody looking.
  struct Phase {
    std::uint32_t ctrl, load, val0;
    bool countflag;
    Tick origin, period, next_zero_in;
    bool operator==(const Phase&) const = default;
  };
  std::optional<Phase> phase() const;  // none while no count to zero is scheduled
  void skip(Tick ticks, std::uint64_t zeros);
  Scheduler::EventId event() const { return event_; }
  Tick next_zero() const { return next_zero_; }

 private:
  Tick period() const;  // ticks per SysTick clock
  void rebase();        // fold elapsed time into val0_ and restart from now
  void arm();           // schedule the next count to zero
  void on_zero(Tick due);

  Scheduler& sched_;
  Nvic& nvic_;
  std::uint32_t ctrl_ = 0, load_ = 0, val0_ = 0;
  bool countflag_ = false;
  Tick origin_ = 0, period_ = 9;
  Scheduler::EventId event_ = 0;
  Tick next_zero_ = 0;  // due tick of event_
  std::uint64_t wraps_ = 0;
};

class CoreDebug;

class Dwt : public Device {
 public:
  Dwt(ErrorSink& errors, const CoreLink& core) : Device(errors, "DWT", 0xE0001000, 0x1000), core_(core) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  std::uint32_t cyccnt() const;
  std::uint32_t cyccnt_at(std::uint64_t cpu_cycles) const;  // at that count of the core's cycles
  bool counting() const;
  void rebase();  // before TRCENA or CYCCNTENA changes
  void set_debug(CoreDebug* debug) { debug_ = debug; }

 private:
  const CoreLink& core_;
  CoreDebug* debug_ = nullptr;
  std::uint32_t ctrl_ = 0;  // reset() loads DWT_CTRL's reset value
  std::uint32_t base_ = 0;
  std::uint64_t since_ = 0;  // cpu cycle at which base_ held
  std::array<std::uint32_t, 1024> regs_{};
};

class CoreDebug : public Device {
 public:
  static constexpr std::uint32_t TRCENA = 1u << 24;
  explicit CoreDebug(ErrorSink& errors) : Device(errors, "CoreDebug", 0xE000EDF0, 0x10) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { demcr_ = 0; }

  bool trace_enabled() const { return (demcr_ & TRCENA) != 0; }
  void set_dwt(Dwt* dwt) { dwt_ = dwt; }

 private:
  Dwt* dwt_ = nullptr;
  std::uint32_t demcr_ = 0;
};

// What the core and the fast path read of the system control space.
struct CoreDevices {
  Scb& scb;
  SysTick& systick;
  Dwt& dwt;
};

}  // namespace vboard
