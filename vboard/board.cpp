#include "board.hpp"

// The board's assembly (memory, core, models, image), its clock tree and its reports.
// The other parts: bus.cpp, events.cpp, run_loop.cpp, core/ (the CPU glue).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bus.hpp"
#include "console.hpp"
#include "core/cpu.hpp"
#include "core/fast_forward.hpp"
#include "firmware_image.hpp"
#include "registry.hpp"

namespace vboard {

using namespace bus;

// ---------------------------------------------------------------- construction

Board::Board(const Options& options, Unbuilt)
    : options_(options), timing_(options.timing), cpu_(std::make_unique<Cpu>()) {}

// Built in the body of a delegating constructor: when a bad image or option throws
// half-way, ~Board() still runs and frees the memory and the CPU engine.
Board::Board(const Options& options, const BackupDomain* kept) : Board(options, Unbuilt{}) {
  if (timing_.seed_from_clock()) std::fprintf(stderr, "vboard: timing %s\n", timing_.name().c_str());
  // under --gdb the console is written as it grows (a debugging session is looked at
  // while it runs), and goes on after a power cycle
  const bool debugged = options_.gdb_port.has_value();
  console_ = std::make_unique<Console>(options_.console.value_or(""), debugged, debugged && kept);
  load_backup(kept);
  open_core();
  const CoreDevices core = add_core_devices(*this);
  // cppcheck-suppress danglingLifetime ; core holds references to devices the board owns
  cpu_->scb = &core.scb;
  for (const ModelSpec* spec : registered_models()) spec->attach(*this, options_);
  if (!options_.image.empty()) load_image(options_.image);
  add_profiled_functions();
  for (auto& d : parts_) d->reset();
  for (auto& d : parts_) d->start();
  // every exception entry is printed with --trace-exceptions, so nothing may be skipped
  if (!options_.exact && !options_.trace_exceptions)
    ff_ = std::make_unique<FastForward>(*this, bus_.ram(), bus_.flash(), core.systick, core.dwt);
}

// The backup domain from --backup (or `kept`, what a board before this one left), and
// what its RTC counted while the board was off.
void Board::load_backup(const BackupDomain* kept) {
  if (kept)
    backup_ = *kept;
  else if (options_.backup)
    backup_ = BackupDomain::open(*options_.backup);
  if (options_.battery_lost) backup_.reset();
  // Unpowered time: only an LSE-clocked RTC keeps counting on the battery.
  backup_.power_off(options_.off_seconds, crystal_lse_ok());
}

// Unicorn's Cortex-M3 with flash (and its boot alias), SRAM, the bit-band aliases and
// the CPU glue's hooks. Device windows are mapped as devices attach.
void Board::open_core() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus_.flash()), "mapping flash");
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus_.flash()), "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, bus_.ram()), "mapping SRAM");
  bus_.connect(*this);  // maps the bit-band aliases
  CpuGlue::install(*this);
}

void Board::add_profiled_functions() {
  for (const std::string& name : options_.profile) {
    const auto& fns = cpu_->functions;
    auto f = std::find_if(fns.begin(), fns.end(), [&](const elf32::Symbol& s) { return s.name == name; });
    if (f == fns.end()) throw std::runtime_error("--profile: " + options_.image + " has no function " + name);
    profiler_.add(name, f->value);
  }
}

Board::~Board() {
  if (uc_) uc_close(uc_);
}

// A window of the bus, mapped into Unicorn: its accesses come to the CPU glue.
void Board::map_window(BusWindow& window) {
  auto& w = *cpu_->windows.emplace_back(std::make_unique<MmioWindow>(MmioWindow{this, &window}));
  const bool alias = window.kind != BusWindow::Kind::Devices;
  check(uc_mmio_map(uc_, window.base, window.size, CpuGlue::mmio_read, &w, CpuGlue::mmio_write, &w),
        alias ? "mapping a bit-band alias" : ("mapping " + window.devices.front()->name()).c_str());
}

void Board::connect_flash(const FlashTiming& timing) { cpu_->flash = &timing; }

void Board::stall(std::uint64_t hclk_cycles) { CpuGlue::charge(*this, hclk_cycles); }

void Board::attach(std::unique_ptr<Component> part) {
  if (find(part->name())) throw std::logic_error("two devices named " + part->name());
  part->board_ = this;
  parts_.push_back(std::move(part));
}

void Device::misuse(std::uint32_t offset, const std::string& what) const {
  if (board().debugger_reading()) return;  // the firmware's rules, not a debug probe's
  board().fail(name() + ": " + what + " (register " + hex(base_ + offset) + ", " + board().where(board().pc()) + ")");
}

Component* Board::find(std::string_view name) const {
  for (const auto& d : parts_)
    if (d->name() == name) return d.get();
  return nullptr;
}

Component* Board::require(std::string_view name) const {
  Component* d = find(name);
  if (!d) throw std::logic_error("no device named " + std::string(name));
  return d;
}

void Board::load_image(const std::string& path) {
  FirmwareImage image = load_firmware_image(path);
  std::memcpy(bus_.flash(), image.flash.data(), kFlashSize);
  cpu_->functions = std::move(image.functions);
}

// ---------------------------------------------------------------- time and events

Tick Board::next_event_except(EventId id) const { return sched_.next_except(id); }

Tick Board::run_end() const { return cpu_->end; }

void Board::advance_to(Tick when) {
  sched_.advance_to(when);
  planned_end_ = std::max(planned_end_, sched_.now());  // run(seconds) counts from here
}

void Board::set_clocks(const Clocks& clocks) {
  if (clocks.hclk > 72'000'000 || clocks.pclk1 > 36'000'000) {
    fail("clock tree above the device's limits (HCLK " + std::to_string(clocks.hclk) + " Hz, PCLK1 " +
         std::to_string(clocks.pclk1) + " Hz; at most 72 MHz and 36 MHz)");
    return;
  }
  sched_.set_clocks(clocks);
}

// ---------------------------------------------------------------- errors

void Board::fail(const std::string& message) {
  if (debug_fault_) {  // the debugger's access went wrong, not the firmware
    if (debug_fault_->empty()) *debug_fault_ = message;
    return;
  }
  if (failure_) return;
  failure_ = message;
  std::fprintf(stderr, "vboard: error at %.6f s: %s\n", seconds(), message.c_str());
  std::fflush(stderr);
  cpu_->stop = true;
}

void Board::report_fault(const std::string& report) {
  faults_.push_back(report);
  std::fprintf(stderr, "vboard: fault at %.6f s: %s\n", seconds(), report.c_str());
  std::fflush(stderr);
}

std::uint32_t Board::pc() const { return cpu_->block_pc; }

std::string Board::where(std::uint32_t pc) const {
  std::string s = "PC " + hex(pc);
  const auto& fns = cpu_->functions;
  auto it = std::upper_bound(fns.begin(), fns.end(), pc | 1,
                             [](std::uint32_t v, const elf32::Symbol& s) { return v < (s.value); });
  if (it != fns.begin()) {
    const auto& f = *std::prev(it);
    if ((pc | 1) - f.value < std::max<std::uint32_t>(f.size, 2)) s += " in " + f.name;
  }
  if (cpu_->in_mmio) s += " (block start)";
  return s;
}

}  // namespace vboard
