// FSMC (RM0008 21): the bank 1 NOR/SRAM control registers at 0xA0000000, and
// the data path of region 4 (NE4, 0x6C000000), where the board's panel hangs as
// a 16-bit 8080-style bus with D/C on A23.
//
// With a 16-bit memory the FSMC puts bus-address bits 25..1 on A24..A0, so A23
// follows bit 24 of the address: 0x6C000000 is the command register, 0x6D000000
// the data register.
//
// Bus cost of an access, in HCLK cycles, from the region's timing register
// (BWTR for writes when EXTMOD is set). A write in mode 2/B (RM0008, FSMC_BTRx
// and the mode 2/B write figure) is an address phase of ADDSET + 1 HCLK (the
// field counts from one cycle: 0 means 1 HCLK) followed by a data phase of
// DATAST + 1 HCLK (NWE low for DATAST, then one HCLK with NWE high that holds
// address and data): ADDSET + DATAST + 2, 7 HCLK for the panel's 0x10000401.
// The store is posted through the core's write buffer (SystemBus::external_store):
// it costs the core nothing unless the bus is still busy with the access before.
// A read takes ADDSET + DATAST and the load waits for it (SystemBus::external_load).
//
// At the present HCLK the strobes must meet the part's limits (StrobeLimits): a write
// cycle of (ADDSET + 1) + (DATAST + 1) HCLK with NWE low for DATAST and high for
// ADDSET + 1 HCLK; a read cycle of ADDSET + DATAST HCLK (BTR), NOE low for DATAST
// and high for ADDSET HCLK. The pins must be in alternate-function push-pull mode at an output
// speed that follows HCLK (a line may change every HCLK: HCLK / 2 at most).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bus.hpp"
#include "device.hpp"
#include "models/rcc.hpp"
#include "pins.hpp"
#include "scheduler.hpp"

namespace vboard {

// The shortest strobes the part on the region takes, in seconds.
struct StrobeLimit {
  double cycle, low, high;  // the whole cycle, the strobe low, the strobe high
};
struct StrobeLimits {
  StrobeLimit write;  // NWE
  StrobeLimit read;   // NOE
};

// What hangs on the region: the panel controller's 8080 interface.
class PanelBus {
 public:
  virtual ~PanelBus() = default;
  virtual const StrobeLimits& strobe_limits() const = 0;
  virtual void command(std::uint16_t code) = 0;
  virtual void write_data(std::uint16_t value) = 0;
  virtual std::uint16_t read_data() = 0;
};

class Fsmc : public Device {
 public:
  static constexpr std::uint32_t kFsmcEn = rcc::ahb::FSMCEN.mask();  // RCC_AHBENR
  Fsmc(ErrorSink& errors, const Rcc& rcc) : Device(errors, "FSMC", 0xA0000000, 0x1000), rcc_(rcc) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;

  bool clock_on() const;
  // Region 1..4 of bank 1.
  std::uint32_t bcr(unsigned region) const { return bcr_[region - 1]; }
  std::uint32_t btr(unsigned region) const { return btr_[region - 1]; }
  std::uint32_t bwtr(unsigned region) const { return bwtr_[region - 1]; }
  // Bumped whenever a BCR/BTR/BWTR changes, so the region can cache its
  // decoding.
  std::uint64_t generation() const { return generation_; }

 private:
  const Rcc& rcc_;
  std::array<std::uint32_t, 4> bcr_{}, btr_{}, bwtr_{};
  std::uint64_t generation_ = 0;
};

class FsmcRegion4 : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x6C000000, kSize = 0x04000000;
  static constexpr std::uint32_t kDcBit = 1u << 24;  // A23 on a 16-bit bus
  static constexpr std::uint16_t kOpenBus = 0xFFFF;  // nobody drives D0..D15
  static constexpr PinId kNe4{'G', 12}, kNoe{'D', 4}, kNwe{'D', 5}, kA23{'E', 2};
  // D0..D15 (the datasheet's pinout of the FSMC)
  static constexpr std::array<PinId, 16> kData{{{'D', 14},
                                                {'D', 15},
                                                {'D', 0},
                                                {'D', 1},
                                                {'E', 7},
                                                {'E', 8},
                                                {'E', 9},
                                                {'E', 10},
                                                {'E', 11},
                                                {'E', 12},
                                                {'E', 13},
                                                {'E', 14},
                                                {'E', 15},
                                                {'D', 8},
                                                {'D', 9},
                                                {'D', 10}}};

  // Its timing is in `fsmc`'s BCR4/BTR4/BWTR4; its transactions occupy `bus`'s external
  // memory bus. `stats`: a count of the transactions at the end (--stats).
  FsmcRegion4(ErrorSink& errors, const Scheduler& scheduler, SystemBus& bus, Pins& pins, const Fsmc& fsmc, bool stats)
      : Device(errors, "FSMC_NE4", kBase, kSize),
        sched_(scheduler),
        bus_(bus),
        pins_(pins),
        fsmc_(fsmc),
        stats_(stats) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override { pins_checked_ = false; }  // the pins are inputs again
  void start() override;
  void finish() override;

  void connect(PanelBus* panel) { panel_ = panel; }

  // HCLK cycles of one write and one read at the present settings.
  unsigned write_cycles() const;
  unsigned read_cycles() const;

  std::uint64_t command_stores() const { return commands_; }
  std::uint64_t data_stores() const { return data_; }
  std::uint64_t loads() const { return loads_; }

 private:
  bool usable(std::uint32_t offset, bool write);
  bool pins_fit(std::uint32_t offset);
  void decode();
  std::string strobe_fault(bool write) const;
  void store(std::uint32_t offset, std::uint16_t value);
  std::uint16_t load(std::uint32_t offset);
  // `count` transactions of `cost` HCLK that carried `data` (halfwords, first first).
  void trace(unsigned count, unsigned cost, bool write, std::uint32_t offset, std::uint32_t data) const;

  struct Strobe {
    unsigned from = 0, cycles = 0;  // NOE or NWE low from this HCLK of a transaction, for this many
  };

  const Scheduler& sched_;
  SystemBus& bus_;
  Pins& pins_;
  const Fsmc& fsmc_;
  bool stats_;
  PanelBus* panel_ = nullptr;
  std::uint64_t seen_generation_ = ~std::uint64_t{0};
  Tick seen_hclk_ticks_ = 0;
  std::string write_fault_;  // why the write timing is too fast for the part, if it is
  std::string read_fault_;   // the same for reads
  bool pins_checked_ = false;
  unsigned write_cost_ = 1, read_cost_ = 1;
  Strobe write_strobe_, read_strobe_;
  std::uint64_t commands_ = 0, data_ = 0, loads_ = 0;
};

}  // namespace vboard
