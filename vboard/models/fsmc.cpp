/*
 * Models FSMC bank 1's control registers and the bus cycles of region 4, where the LCD panel sits.
 * Fsmc holds BCRx, BTRx and BWTRx for the four regions and bumps a generation counter on reset and
 * on each accepted write. FsmcRegion4 caches costs, strobes and faults decoded from region 4's
 * registers, and decodes again when that counter or HCLK changes. Each panel access first passes
 * usable(), which checks the clock, region setup, pin modes and strobe widths against the panel.
 * It then reaches the panel as one or two halfword transactions, whose HCLK cost is charged to the
 * bus and traced under --vcd.
 */
#include "models/fsmc.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "models/rcc.hpp"
#include "register_map.hpp"
#include "trace/waveforms.hpp"

namespace vboard {

namespace {

// FSMC bank 1 registers (RM0008 21.5.6): BCRx and BTRx in pairs from BCR1, BWTRx in
// pairs from BWTR1, for the regions x = 1..4.
namespace bcrx {
constexpr Field MBKEN{"MBKEN", 0}, MUXEN{"MUXEN", 1}, MTYP{"MTYP", 2, 2}, MWID{"MWID", 4, 2}, FACCEN{"FACCEN", 6},
    BURSTEN{"BURSTEN", 8}, WAITPOL{"WAITPOL", 9}, WRAPMOD{"WRAPMOD", 10}, WAITCFG{"WAITCFG", 11}, WREN{"WREN", 12},
    WAITEN{"WAITEN", 13}, EXTMOD{"EXTMOD", 14}, ASYNCWAIT{"ASYNCWAIT", 15}, CBURSTRW{"CBURSTRW", 19};
// usable() refuses any MWID other than this value.
constexpr std::uint32_t kMwid16 = 1;  // MWID: 16 bits
}  // namespace bcrx
constexpr Register BCR1{
    "FSMC_BCR1",
    0x00,
    0x0000'30DB,  // region 1 enabled, NOR flash
    {bcrx::MBKEN, bcrx::MUXEN, bcrx::MTYP, bcrx::MWID, bcrx::FACCEN, bcrx::BURSTEN, bcrx::WAITPOL, bcrx::WRAPMOD,
     bcrx::WAITCFG, bcrx::WREN, bcrx::WAITEN, bcrx::EXTMOD, bcrx::ASYNCWAIT, bcrx::CBURSTRW}};
constexpr Register BCR2{"FSMC_BCR2", 0x08, 0x0000'30D2, BCR1};  // BCR2..4 alike
namespace btrx {
constexpr Field ADDSET{"ADDSET", 0, 4}, ADDHLD{"ADDHLD", 4, 4}, DATAST{"DATAST", 8, 8}, BUSTURN{"BUSTURN", 16, 4},
    CLKDIV{"CLKDIV", 20, 4}, DATLAT{"DATLAT", 24, 4}, ACCMOD{"ACCMOD", 28, 2};
}
constexpr Register BTR1{
    "FSMC_BTR1",
    0x04,
    0x0FFF'FFFF,
    {btrx::ADDSET, btrx::ADDHLD, btrx::DATAST, btrx::BUSTURN, btrx::CLKDIV, btrx::DATLAT, btrx::ACCMOD}};
constexpr Register BWTR1{"FSMC_BWTR1",
                         0x104,
                         0x0FFF'FFFF,
                         {btrx::ADDSET, btrx::ADDHLD, btrx::DATAST, btrx::CLKDIV, btrx::DATLAT, btrx::ACCMOD}};
constexpr std::uint32_t kRegionStride = 8;  // from BCRx to BCRx+1
constexpr unsigned kRegions = 4;

// The bank 1 register at `word`, or nullptr.
std::uint32_t* bank1_register(std::uint32_t word, std::array<std::uint32_t, kRegions>& bcrs,
                              std::array<std::uint32_t, kRegions>& btrs, std::array<std::uint32_t, kRegions>& bwtrs) {
  // With BCR1 at 0x00, BTR1 at 0x04, BWTR1 at 0x104 and a stride of 8, word 0x0C maps to btrs[1]
  // and 0x11C to bwtrs[3]. Any other word, such as 0x100, yields nullptr.
  for (unsigned x = 0; x < kRegions; ++x) {
    const std::uint32_t step = x * kRegionStride;
    if (word == BCR1.offset + step) return &bcrs[x];
    if (word == BTR1.offset + step) return &btrs[x];
    if (word == BWTR1.offset + step) return &bwtrs[x];
  }
  return nullptr;
}

// The lines region 4 needs for the panel: D0..D15, NOE, NWE, NE4 and A23.
struct FsmcPin {
  PinId pin;
  const char* signal;
};
// start() watches each of these twenty pins, and pins_fit() checks each one's mode and speed.
constexpr FsmcPin kPanelPins[] = {
    {{'D', 14}, "D0"},  {{'D', 15}, "D1"},  {{'D', 0}, "D2"},   {{'D', 1}, "D3"},   {{'E', 7}, "D4"},
    {{'E', 8}, "D5"},   {{'E', 9}, "D6"},   {{'E', 10}, "D7"},  {{'E', 11}, "D8"},  {{'E', 12}, "D9"},
    {{'E', 13}, "D10"}, {{'E', 14}, "D11"}, {{'E', 15}, "D12"}, {{'D', 8}, "D13"},  {{'D', 9}, "D14"},
    {{'D', 10}, "D15"}, {{'D', 4}, "NOE"},  {{'D', 5}, "NWE"},  {{'G', 12}, "NE4"}, {{'E', 2}, "A23"},
};

}  // namespace

// ---------------------------------------------------------------- control
// registers

void Fsmc::reset() {
  // Regions 2..4 share one reset value and region 1 differs, so all are filled and index 0 is then
  // overwritten.
  bcr_.fill(BCR2.reset);
  bcr_[0] = BCR1.reset;
  btr_.fill(BTR1.reset);
  bwtr_.fill(BWTR1.reset);
  // The new generation makes FsmcRegion4 decode again on its next access.
  ++generation_;
}

bool Fsmc::clock_on() const { return rcc_.clock_on(Rcc::Bus::Ahb, kFsmcEn); }

std::uint32_t Fsmc::read(std::uint32_t offset, unsigned bytes) {
  // With the clock off, reads return 0 and writes are lost, both reported.
  if (!clock_on()) {
    misuse(offset, "FSMC register read while its clock is off (RCC_AHBENR.FSMCEN = 0)");
    return 0;
  }
  const std::uint32_t word = offset & ~3u;
  const std::uint32_t* reg = bank1_register(word, bcr_, btr_, bwtr_);
  if (!reg) {
    misuse(offset, "read of an FSMC register that is reserved or not modelled (NAND/PC Card)");
    return 0;
  }
  return lane(*reg, offset, bytes);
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
  // Only bank 1's registers are backed; NAND/PC Card and reserved offsets are refused.
  std::uint32_t* reg = bank1_register(offset & ~3u, bcr_, btr_, bwtr_);
  if (!reg) {
    misuse(offset, "write to an FSMC register that is reserved or not modelled (NAND/PC Card)");
    return;
  }
  *reg = value;
  // Bumped on every accepted write, even one that leaves the value unchanged, so region 4 decodes
  // again.
  ++generation_;
}

// ---------------------------------------------------------------- region 4

void FsmcRegion4::start() {
  // Any change reported on a panel pin clears the flag, so the next access runs pins_fit() again.
  for (const FsmcPin& p : kPanelPins) pins_.watch(p.pin, [this](PinId, const PinView&) { pins_checked_ = false; });
}

void FsmcRegion4::decode() {
  seen_generation_ = fsmc_.generation();
  seen_hclk_ticks_ = sched_.clocks().hclk_ticks;
  pins_checked_ = false;  // their speed against the new HCLK
  const std::uint32_t btr = fsmc_.btr(4);
  // With EXTMOD set, writes take their timing from BWTR4 and reads keep BTR4.
  const std::uint32_t wtr = bcrx::EXTMOD.in(fsmc_.bcr(4)) ? fsmc_.bwtr(4) : btr;
  const unsigned addset = btrx::ADDSET.get(btr), datast = btrx::DATAST.get(btr);
  const unsigned w_addset = btrx::ADDSET.get(wtr), w_datast = btrx::DATAST.get(wtr);
  // With ADDSET 1 and DATAST 2, a read costs 3 HCLK, NOE high for 1 and low for 2. The same values
  // for writes cost 2 + 3 = 5 HCLK, NWE high for 2 and low for 2.
  read_cost_ = addset + datast;
  write_cost_ = (w_addset + 1) + (w_datast + 1);
  read_strobe_ = {addset, datast};
  write_strobe_ = {w_addset + 1, w_datast};
  write_fault_ = strobe_fault(true);
  read_fault_ = strobe_fault(false);
}

namespace {
// Rounds seconds to whole nanoseconds: 41.67e-9 prints as "42 ns".
std::string ns(double s) { return std::to_string(static_cast<long>(s * 1e9 + 0.5)) + " ns"; }
}  // namespace

// A write (NWE) or read (NOE) cycle of its cost in HCLK, the strobe high for its first
// `from` HCLK and low for `cycles`, held against the panel's shortest strobes.
std::string FsmcRegion4::strobe_fault(bool write) const {
  // Without a panel there are no limits to hold the strobes against.
  if (!panel_) return {};
  const double hclk = static_cast<double>(sched_.clocks().hclk_ticks) / kTickHz;
  const Strobe& strobe = write ? write_strobe_ : read_strobe_;
  // At 72 MHz one HCLK is about 13.9 ns, so a 3-HCLK read cycle is about 41.7 ns.
  const double cycle = (write ? write_cost_ : read_cost_) * hclk, low = strobe.cycles * hclk, high = strobe.from * hclk;
  const StrobeLimit& need = write ? panel_->strobe_limits().write : panel_->strobe_limits().read;
  const std::string line = write ? "NWE" : "NOE";
  std::string what;
  // Only the first shortfall is reported, in the order cycle, then low, then high.
  if (cycle < need.cycle)
    what = (write ? "write cycle " : "read cycle ") + ns(cycle) + ", the panel needs " + ns(need.cycle);
  else if (low < need.low)
    what = line + " low " + ns(low) + ", the panel needs " + ns(need.low);
  else if (high < need.high)
    what = line + " high " + ns(high) + ", the panel needs " + ns(need.high);
  if (what.empty()) return {};
  return std::string(write ? "FSMC timing" : "FSMC read timing") + " at HCLK " +
         std::to_string(sched_.clocks().hclk / 1'000'000) + " MHz gives a " + what;
}

// --vcd: the `count` transactions just given to the bus, which ends them at
// external_bus_free(), each `cost` HCLK long.
void FsmcRegion4::trace(unsigned count, unsigned cost, bool write, std::uint32_t offset, std::uint32_t data) const {
  Wires* wires = pins_.wires();
  // Nothing is drawn unless a trace exists and NE4 is in it.
  if (!wires || !wires->traced(kNe4)) return;
  const Tick hclk = sched_.clocks().hclk_ticks;
  const Strobe strobe = write ? write_strobe_ : read_strobe_;
  // The bus has already been charged, so the transactions are placed back to back, ending where
  // the bus becomes free.
  const Tick start = bus_.external_free() - Tick{count} * cost * hclk;
  // The first transaction carries the low halfword and the second the high halfword. Data lines
  // are passed only when D0 is traced.
  for (unsigned i = 0; i < count; ++i)
    fsmc_access(*wires, {kNe4, kNoe, kNwe, kA23, wires->traced(kData[0]) ? &kData : nullptr},
                {start + Tick{i} * cost * hclk, hclk, cost, strobe.from, strobe.cycles, write, (offset & kDcBit) != 0,
                 static_cast<std::uint16_t>(i == 0 ? data : data >> 16)});
}

unsigned FsmcRegion4::write_cycles() const { return write_cost_; }
unsigned FsmcRegion4::read_cycles() const { return read_cost_; }

bool FsmcRegion4::usable(std::uint32_t offset, bool write) {
  // The cached decode is refreshed lazily, before any check reads its results.
  if (seen_generation_ != fsmc_.generation() || seen_hclk_ticks_ != sched_.clocks().hclk_ticks) decode();
  if (!fsmc_.clock_on()) {
    misuse(offset, "panel access while the FSMC clock is off (RCC_AHBENR.FSMCEN = 0)");
    return false;
  }
  const std::uint32_t bcr = fsmc_.bcr(4);
  if (!bcrx::MBKEN.in(bcr)) {
    misuse(offset, "access to bank 1 region 4 while it is disabled (FSMC_BCR4.MBKEN = 0)");
    return false;
  }
  if (bcrx::MWID.get(bcr) != bcrx::kMwid16 || bcrx::MUXEN.in(bcr)) {
    misuse(offset, "FSMC_BCR4 = " + hex(bcr) + ": the panel needs a 16-bit bus without address/data multiplexing");
    return false;
  }
  if (write && !bcrx::WREN.in(bcr)) {
    misuse(offset, "write to bank 1 region 4 with FSMC_BCR4.WREN = 0 (AHB error)");
    return false;
  }
  // DATAST is checked in whichever register times this access.
  const std::uint32_t timing = write && bcrx::EXTMOD.in(bcr) ? fsmc_.bwtr(4) : fsmc_.btr(4);
  if (btrx::DATAST.get(timing) == 0) {
    misuse(offset, "FSMC timing with DATAST = 0, which the reference manual reserves");
    return false;
  }
  // The pins are checked only until they have passed once, then again after a watched pin changes
  // or HCLK changes.
  if (!pins_checked_ && !pins_fit(offset)) return false;
  // The strobe fault was worked out by decode(), so it costs nothing per access.
  if (const std::string& fault = write ? write_fault_ : read_fault_; !fault.empty()) {
    misuse(offset, fault);
    return false;
  }
  return true;
}

bool FsmcRegion4::pins_fit(std::uint32_t offset) {
  // A pin toggling every HCLK runs at half HCLK: at 72 MHz it needs 36 MHz, so a 10 MHz output
  // fails and a 50 MHz one passes.
  const double fastest = static_cast<double>(kTickHz) / sched_.clocks().hclk_ticks / 2;  // a change every HCLK
  for (const FsmcPin& p : kPanelPins) {
    const PinView v = pins_.view(p.pin);
    const std::string name = std::string("P") + p.pin.port + std::to_string(p.pin.number) + " (FSMC " + p.signal + ")";
    if (v.mode != PinMode::AltPushPull) {
      misuse(offset, "panel access while " + name + " is not in alternate-function push-pull mode");
      return false;
    }
    if (v.speed_mhz * 1e6 < fastest) {
      misuse(offset, "panel access while " + name + " is an output set to " + std::to_string(v.speed_mhz) +
                         " MHz (GPIO MODE), too slow for the bus at HCLK " +
                         std::to_string(sched_.clocks().hclk / 1'000'000) + " MHz");
      return false;
    }
  }
  // Set only when every pin passes, so a failing pin is checked again on each access.
  pins_checked_ = true;
  return true;
}

void FsmcRegion4::store(std::uint32_t offset, std::uint16_t value) {
  // The D/C bit of the address picks data or command. The counters move even with no panel
  // attached.
  if (offset & kDcBit) {
    ++data_;
    if (panel_) panel_->write_data(value);
  } else {
    ++commands_;
    if (panel_) panel_->command(value);
  }
}

std::uint16_t FsmcRegion4::load(std::uint32_t offset) {
  ++loads_;
  // an 8080 controller drives its data lines only for a read with D/C high
  if (!(offset & kDcBit)) {
    // The load is counted before this check, so refused reads still show in the stats.
    misuse(offset, "panel read with D/C (A23) low: the controller answers reads on the data side only");
    return kOpenBus;
  }
  return panel_ ? panel_->read_data() : kOpenBus;
}

void FsmcRegion4::write(std::uint32_t offset, std::uint32_t value, unsigned bytes) {
  // Refused before usable(), so a byte store changes no cached state.
  if (bytes == 1) {
    misuse(offset, "byte store to the 16-bit panel bus");
    return;
  }
  if (!usable(offset, true)) return;
  store(offset, static_cast<std::uint16_t>(value));
  unsigned cycles = write_cost_;
  // The high half goes to offset + 2, which keeps the same D/C bit for any offset with the bit
  // set.
  if (bytes == 4) {  // split into two halfword transactions, low half first
    store(offset + 2, static_cast<std::uint16_t>(value >> 16));
    cycles += write_cost_;
  }
  // Both halves are charged to the bus as one total, which trace() then splits into transactions.
  bus_.external_store(cycles);
  trace(bytes / 2, write_cost_, true, offset, value);
}

std::uint32_t FsmcRegion4::read(std::uint32_t offset, unsigned bytes) {
  // A panel read has a side effect, so the debugger gets an error instead of a value.
  if (errors().debugger_reading()) {  // reaches the debugger's "cannot access" with the reason
    errors().fail(name() +
                  ": not read for the debugger: a read of the panel bus is a read cycle of the LCD "
                  "controller, which moves its read pointer on");
    return 0;
  }
  if (bytes == 1) {
    misuse(offset, "byte load from the 16-bit panel bus");
    return 0;
  }
  if (!usable(offset, false)) return 0;
  std::uint32_t v = load(offset);
  unsigned cycles = read_cost_;
  if (bytes == 4) {
    // The second halfword fills bits 16..31, matching the order of the word store.
    v |= std::uint32_t{load(offset + 2)} << 16;
    cycles += read_cost_;
  }
  bus_.external_load(cycles);
  trace(bytes / 2, read_cost_, false, offset, v);
  return v;
}

void FsmcRegion4::finish() {
  // Stores are reported as commands plus data.
  if (stats_)
    std::fprintf(stderr, "vboard: panel bus: %llu stores (%llu commands, %llu data), %llu loads\n",
                 static_cast<unsigned long long>(commands_ + data_), static_cast<unsigned long long>(commands_),
                 static_cast<unsigned long long>(data_), static_cast<unsigned long long>(loads_));
}

}  // namespace vboard
