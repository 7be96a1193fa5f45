#include "board.hpp"

// The board's assembly (memory, core, models, image), its clock tree, its reports, and
// run control forwarded to the CPU (core/cpu.hpp).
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
#include "models/flash_interface.hpp"
#include "stm32f103ze.hpp"

namespace vboard {

using namespace bus;

// ---------------------------------------------------------------- construction

Board::Board(const Options& options, const BackupDomain* kept) : options_(options), timing_(options.timing) {
  if (timing_.seed_from_clock()) std::fprintf(stderr, "vboard: timing %s\n", timing_.name().c_str());
  // under --gdb the console is written as it grows (a debugging session is looked at
  // while it runs), and goes on after a power cycle
  const bool debugged = options_.gdb_port.has_value();
  console_ = std::make_unique<Console>(options_.console.value_or(""), debugged, debugged && kept);
  load_backup(kept);
  // the CPU first: it masters the bus, on which the devices that follow are mapped
  cpu_ = std::make_unique<Cpu>(
      sched_, bus_, nvic_, profiler_, errors_, [this] { system_reset(); }, options_.trace_exceptions);
  parts_ = std::make_unique<BoardParts>(
      build_board(part_list_, {sched_, bus_, pins_, nvic_, backup_, timing_, *console_, *this, *this, options_}));
  const CoreDevices& core = parts_->core;
  cpu_->connect(core.scb);
  connect_flash(parts_->flash.fetch_timing());
  if (!options_.image.empty()) load_image(options_.image);
  add_profiled_functions();
  for (const auto& d : part_list_) d->reset();
  for (const auto& d : part_list_) d->start();
  // every exception entry is printed with --trace-exceptions, so nothing may be skipped
  if (!options_.exact && !options_.trace_exceptions)
    cpu_->set_fast_forward(
        std::make_unique<FastForward>(*cpu_, sched_, bus_, nvic_, profiler_, core.systick, core.dwt));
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

void Board::add_profiled_functions() {
  for (const std::string& name : options_.profile) {
    const auto& fns = cpu_->functions();
    auto f = std::find_if(fns.begin(), fns.end(), [&](const elf32::Symbol& s) { return s.name == name; });
    if (f == fns.end()) throw std::runtime_error("--profile: " + options_.image + " has no function " + name);
    profiler_.add(name, f->value);
  }
}

Board::~Board() = default;

void Board::connect_flash(const FlashTiming& timing) { cpu_->connect_flash(timing); }

void Board::load_image(const std::string& path) {
  FirmwareImage image = load_firmware_image(path);
  std::memcpy(bus_.flash(), image.flash.data(), kFlashSize);
  cpu_->set_functions(std::move(image.functions));
}

// ---------------------------------------------------------------- time and events

std::uint64_t Board::cpu_cycles() const { return cpu_->cycles(); }

void Board::advance_to(Tick when) { cpu_->advance_to(when); }

// ---------------------------------------------------------------- reports

std::uint32_t Board::pc() const { return cpu_->pc(); }

std::string Board::where(std::uint32_t pc) const { return cpu_->where(pc); }

const RunStats& Board::stats() const { return cpu_->stats(); }

const FastForward* Board::fast_forward() const { return cpu_->fast_forward(); }

void Board::print_stats() const {
  const RunStats& s = cpu_->stats();

  std::fprintf(stderr,
               "vboard: simulated %.3f s in %.3f s wall (%.2fx real time), %llu instructions, %llu cycles, "
               "%llu interrupts taken\n",
               s.simulated_seconds, s.wall_seconds, s.wall_seconds > 0 ? s.simulated_seconds / s.wall_seconds : 0.0,
               static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cpu_cycles),
               static_cast<unsigned long long>(s.interrupts));
  if (const FastForward* ff = cpu_->fast_forward()) {
    const FastForward::Stats& f = ff->stats();
    std::fprintf(stderr, "vboard: fast path: %llu jumps over %llu SysTick periods (%.3f s); %llu attempts%s%s\n",
                 static_cast<unsigned long long>(f.jumps), static_cast<unsigned long long>(f.periods),
                 static_cast<double>(f.ticks) / kTickHz, static_cast<unsigned long long>(f.attempts),
                 f.last_refusal.empty() ? "" : ", the last one dropped: ", f.last_refusal.c_str());
  }
}

// ---------------------------------------------------------------- running

int Board::run(double seconds) {
  if (!(seconds <= kMaxRunSeconds)) throw std::invalid_argument("a run is limited to 100 simulated hours");
  // from where the last run was to end: its last block may have run past that, and
  // slices of a run then add up to the whole run's length
  const Tick from = std::min(sched_.now(), cpu_->planned_end());
  return run_until(from + static_cast<Tick>(seconds * kTickHz + 0.5)) == RunEnd::Failed || !faults().empty() ? 1 : 0;
}

Board::RunEnd Board::run_until(Tick until) { return cpu_->run_until(until); }

void Board::request_stop() { cpu_->request_stop(); }

unsigned Board::current_exception() const { return cpu_->current_exception(); }

void Board::request_reset() { cpu_->request_reset(); }

void Board::system_reset() {
  nvic_.reset();
  sched_.clear_events();
  sched_.reset_clocks();
  bus_.reset_external();
  cpu_->reset();
  pins_.reset();
  for (const auto& d : part_list_) d->reset();
}

void Board::halt(std::optional<std::uint32_t> before) { cpu_->halt(before); }

bool Board::halted() const { return cpu_->halted(); }

void Board::resume() { cpu_->resume(); }

void Board::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  cpu_->program_flash(address, bytes);
}

void Board::finish() {
  // every file is tried, so one that cannot be written costs no other
  std::string errors;
  auto attempt = [&errors](auto&& save) {
    try {
      save();
    } catch (const std::exception& e) {
      errors += (errors.empty() ? "" : "\nvboard: ") + std::string(e.what());
    }
  };
  attempt([this] { console_->close(); });
  for (const auto& d : part_list_) attempt([&d] { d->finish(); });
  if (options_.backup) attempt([this] { backup_.save(*options_.backup); });
  if (!errors.empty()) throw std::runtime_error(errors);
}

}  // namespace vboard
