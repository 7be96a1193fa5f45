#include "models/fsmc.hpp"

#include <cstdio>
#include <string>

#include "models/rcc.hpp"
#include "registry.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

const ModelRegistration registration{{
    .name = "fsmc",
    .stage = Stage::Peripheral,
    .options = {},
    .attach =
        [](Board& b, const Options&) {
          b.add<Fsmc>();
          b.add<FsmcRegion4>();
        },
}};

// BCR bits (RM0008 21.5.6)
constexpr std::uint32_t kMbken = 1u << 0, kMuxen = 1u << 1, kMwidMask = 3u << 4, kMwid16 = 1u << 4, kWren = 1u << 12,
                        kExtmod = 1u << 14;
constexpr std::uint32_t kBcr1Reset = 0x000030DB, kBcrReset = 0x000030D2, kBtrReset = 0x0FFFFFFF;

// The lines region 4 needs for the panel: D0..D15, NOE, NWE, NE4 and A23.
struct FsmcPin {
  PinId pin;
  const char* signal;
};
constexpr FsmcPin kPanelPins[] = {
    {{'D', 14}, "D0"},  {{'D', 15}, "D1"},  {{'D', 0}, "D2"},   {{'D', 1}, "D3"},   {{'E', 7}, "D4"},
    {{'E', 8}, "D5"},   {{'E', 9}, "D6"},   {{'E', 10}, "D7"},  {{'E', 11}, "D8"},  {{'E', 12}, "D9"},
    {{'E', 13}, "D10"}, {{'E', 14}, "D11"}, {{'E', 15}, "D12"}, {{'D', 8}, "D13"},  {{'D', 9}, "D14"},
    {{'D', 10}, "D15"}, {{'D', 4}, "NOE"},  {{'D', 5}, "NWE"},  {{'G', 12}, "NE4"}, {{'E', 2}, "A23"},
};

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- control
// registers

void Fsmc::start() { rcc_ = &board().get<Rcc>("RCC"); }

void Fsmc::reset() {
  bcr_ = {kBcr1Reset, kBcrReset, kBcrReset, kBcrReset};
  btr_.fill(kBtrReset);
  bwtr_.fill(kBtrReset);
  ++generation_;
}

bool Fsmc::clock_on() const { return rcc_->clock_on(Rcc::Bus::Ahb, kFsmcEn); }

std::uint32_t Fsmc::read(std::uint32_t offset, unsigned bytes) {
  if (!clock_on()) {
    misuse(offset, "FSMC register read while its clock is off (RCC_AHBENR.FSMCEN = 0)");
    return 0;
  }
  const std::uint32_t word = offset & ~3u;
  std::uint32_t v;
  if (word < 0x20) {
    v = (word & 4) ? btr_[word / 8] : bcr_[word / 8];
  } else if (word >= 0x104 && word < 0x120 && (word & 4)) {
    v = bwtr_[(word - 0x104) / 8];
  } else {
    misuse(offset, "read of an FSMC register that is reserved or not modelled (NAND/PC Card)");
    return 0;
  }
  return lane(v, offset, bytes);
}

void Fsmc::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (!clock_on()) {
    misuse(offset, "FSMC register written while its clock is off (RCC_AHBENR.FSMCEN = 0): the write is lost");
    return;
  }
  if (bytes != 4) {
    misuse(offset, std::to_string(bytes) + "-byte write: FSMC registers take word accesses");
    return;
  }
  if (offset < 0x20) {
    ((offset & 4) ? btr_ : bcr_)[offset / 8] = value;
  } else if (offset >= 0x104 && offset < 0x120 && (offset & 4)) {
    bwtr_[(offset - 0x104) / 8] = value;
  } else {
    misuse(offset, "write to an FSMC register that is reserved or not modelled (NAND/PC Card)");
    return;
  }
  ++generation_;
}

// ---------------------------------------------------------------- region 4

void FsmcRegion4::start() {
  fsmc_ = &board().get<Fsmc>("FSMC");
  for (const FsmcPin& p : kPanelPins)
    board().pins().watch(p.pin, [this](PinId, const PinView&) { pins_checked_ = false; });
}

void FsmcRegion4::decode() {
  seen_generation_ = fsmc_->generation();
  const std::uint32_t btr = fsmc_->btr(4);
  const std::uint32_t wtr = (fsmc_->bcr(4) & kExtmod) ? fsmc_->bwtr(4) : btr;
  const unsigned addset = btr & 0xF, datast = (btr >> 8) & 0xFF;
  const unsigned w_addset = wtr & 0xF, w_datast = (wtr >> 8) & 0xFF;
  read_cost_ = addset + datast;
  write_cost_ = (w_addset + 1) + (w_datast + 1);
  read_strobe_ = {addset, datast};
  write_strobe_ = {w_addset + 1, w_datast};
}

// --vcd: the `count` transactions just given to the bus, which ends them at
// external_bus_free(), each `cost` HCLK long.
void FsmcRegion4::trace(unsigned count, unsigned cost, bool write, std::uint32_t offset) const {
  Wires* wires = board().pins().wires();
  if (!wires || !wires->traced(kNe4)) return;
  const Tick hclk = board().clocks().hclk_ticks;
  const Strobe strobe = write ? write_strobe_ : read_strobe_;
  const Tick start = board().external_bus_free() - Tick{count} * cost * hclk;
  for (unsigned i = 0; i < count; ++i)
    fsmc_access(*wires, {kNe4, kNoe, kNwe, kA23},
                {start + Tick{i} * cost * hclk, hclk, cost, strobe.from, strobe.cycles, write, (offset & kDcBit) != 0});
}

unsigned FsmcRegion4::write_cycles() const { return write_cost_; }
unsigned FsmcRegion4::read_cycles() const { return read_cost_; }

bool FsmcRegion4::usable(std::uint32_t offset, bool write) {
  if (seen_generation_ != fsmc_->generation()) decode();
  if (!fsmc_->clock_on()) {
    misuse(offset, "panel access while the FSMC clock is off (RCC_AHBENR.FSMCEN = 0)");
    return false;
  }
  const std::uint32_t bcr = fsmc_->bcr(4);
  if (!(bcr & kMbken)) {
    misuse(offset, "access to bank 1 region 4 while it is disabled (FSMC_BCR4.MBKEN = 0)");
    return false;
  }
  if ((bcr & kMwidMask) != kMwid16 || (bcr & kMuxen)) {
    misuse(offset, "FSMC_BCR4 = " + hex(bcr) + ": the panel needs a 16-bit bus without address/data multiplexing");
    return false;
  }
  if (write && !(bcr & kWren)) {
    misuse(offset, "write to bank 1 region 4 with FSMC_BCR4.WREN = 0 (AHB error)");
    return false;
  }
  const std::uint32_t timing = write && (bcr & kExtmod) ? fsmc_->bwtr(4) : fsmc_->btr(4);
  if (((timing >> 8) & 0xFF) == 0) {
    misuse(offset, "FSMC timing with DATAST = 0, which the reference manual reserves");
    return false;
  }
  if (!pins_checked_) {
    for (const FsmcPin& p : kPanelPins) {
      if (board().pins().mode(p.pin) != PinMode::AltPushPull) {
        misuse(offset, std::string("panel access while P") + p.pin.port + std::to_string(p.pin.number) + " (FSMC " +
                           p.signal + ") is not in alternate-function push-pull mode");
        return false;
      }
    }
    pins_checked_ = true;
  }
  return true;
}

void FsmcRegion4::store(std::uint32_t offset, std::uint16_t value) {
  if (offset & kDcBit) {
    ++data_;
    if (panel_) panel_->write_data(value);
  } else {
    ++commands_;
    if (panel_) panel_->command(value);
  }
}

std::uint16_t FsmcRegion4::load() {
  ++loads_;
  // Only the D/C line reaches the panel; with it low a read strobes the command
  // side, which an 8080 controller answers with its data lines as for a
  // parameter read.
  return panel_ ? panel_->read_data() : kOpenBus;
}

void FsmcRegion4::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  if (bytes == 1) {
    misuse(offset, "byte store to the 16-bit panel bus");
    return;
  }
  if (!usable(offset, true)) return;
  store(offset, static_cast<std::uint16_t>(value));
  unsigned cycles = write_cost_;
  if (bytes == 4) {  // split into two halfword transactions, low half first
    store(offset + 2, static_cast<std::uint16_t>(value >> 16));
    cycles += write_cost_;
  }
  board().external_store(cycles);
  trace(bytes / 2, write_cost_, true, offset);
}

std::uint32_t FsmcRegion4::read(std::uint32_t offset, unsigned bytes) {
  if (bytes == 1) {
    misuse(offset, "byte load from the 16-bit panel bus");
    return 0;
  }
  if (!usable(offset, false)) return 0;
  std::uint32_t v = load();
  unsigned cycles = read_cost_;
  if (bytes == 4) {
    v |= std::uint32_t{load()} << 16;
    cycles += read_cost_;
  }
  board().external_load(cycles);
  trace(bytes / 2, read_cost_, false, offset);
  return v;
}

void FsmcRegion4::finish() {
  if (board().options().stats)
    std::fprintf(stderr, "vboard: panel bus: %llu stores (%llu commands, %llu data), %llu loads\n",
                 static_cast<unsigned long long>(commands_ + data_), static_cast<unsigned long long>(commands_),
                 static_cast<unsigned long long>(data_), static_cast<unsigned long long>(loads_));
}

}  // namespace vboard
