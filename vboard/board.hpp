// The virtual board: a Cortex-M3 (Unicorn) running an ARM image, the exception logic
// the CPU emulator lacks, one clock for everything, and the peripheral models.
//
// Time. One counter, now(), in ticks of 1/kTickHz (scheduler.hpp), advanced block by
// block by the instructions executed (one core cycle each, at the current HCLK) plus
// exception entry and return and bus wait cycles.
//
// The board assembles the units and forwards to them: scheduler.cpp (time, events,
// clocks), bus.cpp (the system bus: memory, device windows, bit-band, external-bus
// timing), core/cpu.hpp (the CPU: Unicorn, the cycle model, exceptions, the run loop),
// core/nvic, core/scs (the system control space), errors.hpp (failures and faults), and
// the parts, built and wired in stm32f103ze.cpp. board.cpp holds the assembly and the
// reports.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "backup.hpp"
#include "bus.hpp"
#include "core/nvic.hpp"
#include "core/profile.hpp"
#include "core/run.hpp"
#include "core/scs.hpp"
#include "device.hpp"
#include "error_sink.hpp"
#include "errors.hpp"
#include "options.hpp"
#include "part_list.hpp"
#include "pins.hpp"
#include "scheduler.hpp"

namespace vboard {

static_assert(kMaxRunSeconds * kTickHz < 1.8e19, "the longest run fits the tick counter");

class Console;
class Cpu;
class FastForward;
struct FlashTiming;

struct BoardParts;

// The parts themselves are built and wired in stm32f103ze.cpp; the board gives them
// time, the bus, the pins, the NVIC and its error reports (ErrorSink, CoreLink).
class Board final : public ErrorSink, public CoreLink {
 public:
  static constexpr std::uint32_t kFlashBase = bus::kFlashBase, kFlashSize = bus::kFlashSize;
  static constexpr std::uint32_t kRamBase = bus::kRamBase, kRamSize = bus::kRamSize;

  // Builds the memory, the core and the board's parts; loads the backup domain,
  // or takes `kept`, the domain a power cycle of a board before this one left.
  explicit Board(const Options& options, const BackupDomain* kept = nullptr);
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const Options& options() const { return options_; }
  // The timing corner every model takes its parts' timing from (--timing).
  Timing& timing() { return timing_; }
  // A time in seconds as ticks, rounded to the nearest.
  static Tick ticks_of(double seconds) { return Scheduler::ticks_of(seconds); }

  // ------------------------------------------------------------ parts
  // The board's parts by type (stm32f103ze.hpp).
  BoardParts& parts() { return *parts_; }
  const BoardParts& parts() const { return *parts_; }

  // ------------------------------------------------------------ time
  // Time, events and the clock tree (scheduler.hpp); the board's own forward to it.
  Scheduler& scheduler() { return sched_; }
  Tick now() const { return sched_.now(); }
  std::uint64_t time_ns() const { return sched_.time_ns(); }
  double seconds() const { return sched_.seconds(); }
  std::uint64_t cpu_cycles() const override;
  // Ticks for `cycles` periods of a clock of `hz` (any clock of a valid tree).
  static Tick ticks_for(std::uint64_t cycles, std::uint32_t hz) { return Scheduler::ticks_for(cycles, hz); }
  // Bus timing (bus.hpp): wait cycles, and the external memory bus behind the write buffer.
  void add_wait_cycles(std::uint32_t hclk_cycles) { bus_.add_wait_cycles(hclk_cycles); }
  void external_store(std::uint32_t hclk_cycles) { bus_.external_store(hclk_cycles); }
  void external_load(std::uint32_t hclk_cycles) { bus_.external_load(hclk_cycles); }
  Tick external_bus_free() const { return bus_.external_free(); }

  using EventId = Scheduler::EventId;
  using Callback = Scheduler::Callback;
  EventId schedule_at(Tick when, Callback callback) { return sched_.schedule_at(when, std::move(callback)); }
  EventId schedule_in(Tick delay, Callback callback) { return sched_.schedule_in(delay, std::move(callback)); }
  void cancel(EventId id) { sched_.cancel(id); }  // unknown or already run ids are ignored

  const Clocks& clocks() const { return sched_.clocks(); }
  void on_clock_change(std::function<void()> listener) { sched_.on_clock_change(std::move(listener)); }

  // FLASH_ACR as the flash interface keeps it: the wait states and prefetch the core's
  // fetches from flash see (none wired: no wait states, prefetch on).
  void connect_flash(const FlashTiming& timing);

  // ------------------------------------------------------------ interrupts
  Nvic& nvic() { return nvic_; }
  void set_irq(unsigned irq, bool level) { nvic_.set_line(irq, level); }

  // ------------------------------------------------------------ board parts
  Pins& pins() { return pins_; }
  BackupDomain& backup() { return backup_; }
  Console& console() { return *console_; }
  bool crystal_hse_ok() const { return !options_.no_hse; }
  bool crystal_lse_ok() const { return !options_.no_lse; }

  // ------------------------------------------------------------ errors
  // The firmware did something the hardware would not do what it meant by: report on
  // stderr (first report wins) and end the run with a non-zero status (errors.hpp).
  Errors& errors() { return errors_; }
  void fail(const std::string& message) override { errors_.fail(message); }
  bool failed() const override { return errors_.failed(); }
  // A fault the core took (UsageFault, or HardFault escalated from one): reported on
  // stderr, and the run's exit status is 1, while the firmware's handler runs on.
  void report_fault(const std::string& report) { errors_.report_fault(report); }
  const std::vector<std::string>& faults() const { return errors_.faults(); }
  const std::string& failure() const { return errors_.failure(); }
  // Address of the block that made the current bus access (the emulator knows no
  // finer PC inside a block), and "PC 0x... in function" for reports.
  std::uint32_t pc() const;
  std::string where(std::uint32_t pc) const;
  std::string where_access() const override { return where(pc()); }

  // ------------------------------------------------------------ memory
  // The bus as the CPU sees it (devices and memory; bus.hpp); for tests and models that copy.
  SystemBus& bus() { return bus_; }
  std::uint32_t bus_read(std::uint32_t address, unsigned bytes) { return bus_.read(address, bytes); }
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned bytes) { bus_.write(address, value, bytes); }
  // SRAM or flash, no side effects
  std::uint32_t ram_word(std::uint32_t address) const { return bus_.peek32(address); }
  std::uint32_t bus_peek32(std::uint32_t address) const { return bus_.peek32(address); }
  std::uint16_t bus_peek16(std::uint32_t address) const { return bus_.peek16(address); }
  bool steady_read(std::uint32_t address) const { return bus_.steady_read(address); }
  std::optional<std::uint32_t> steady_value(std::uint32_t address, unsigned bytes) const {
    return bus_.steady_value(address, bytes);
  }

  // ------------------------------------------------------------ running
  // The CPU (core/cpu.hpp): what follows forwards to it.
  Cpu& cpu() { return *cpu_; }
  // Resets the core if a reset is due (stack pointer and PC from the vector table) and
  // runs until now() reaches `until`, a stop request, a debugger's halt or a failure.
  // Can be called again to go on (a run in slices: a core asleep in WFI stays asleep);
  // each call adds to stats().
  using RunEnd = vboard::RunEnd;
  RunEnd run_until(Tick until);
  // The same for `seconds` (at most 100 h) of simulated time; the exit status: 0 fine,
  // 1 failed or the core took a fault (faults()).
  int run(double seconds);
  // Ends the current (or the next) run_until at the next instruction boundary, with
  // RunEnd::Stopped, as if the power went off there (SIGINT, SIGTERM); a later call
  // goes on from there. Safe from a signal handler or another thread.
  void request_stop();
  // Without the CPU: lets time pass to `when`, running the due callbacks (tests).
  void advance_to(Tick when);
  // System reset: core, NVIC and all devices, not the backup domain.
  void system_reset();
  // SYSRESETREQ: reset at the next block boundary.
  void request_reset() override;
  unsigned current_exception() const override;  // IPSR
  // Hands the backup domain to --backup FILE and lets models write their files.
  void finish();

  const RunStats& stats() const;
  void print_stats() const;
  // --profile: the calls of the named functions so far.
  const Profiler& profiler() const { return profiler_; }
  // The fast path over spin loops (fast_forward.hpp); none with --exact.
  const FastForward* fast_forward() const;

  // ------------------------------------------------------------ debugging (debug/)
  // Makes run_until() return RunEnd::Halted at an instruction boundary: before the instruction at `before`
  // when called from a code hook there, else at the start of the next block.
  void halt(std::optional<std::uint32_t> before = std::nullopt);
  bool halted() const;
  void resume();
  // A debugger's read is under way: models skip their checks of the firmware's use and
  // the read side effects the part lets a debug probe avoid (vboard/README.md).
  bool debugger_reading() const override { return debug_reading_; }
  void set_debugger_reading(bool reading) { debug_reading_ = reading; }
  // A debugger programming the flash (as through the FPEC): code translated from the
  // old contents is forgotten.
  void program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  void load_backup(const BackupDomain* kept);
  void add_profiled_functions();
  void load_image(const std::string& path);

  Options options_;
  Timing timing_;
  std::unique_ptr<Console> console_;

  Scheduler sched_;
  SystemBus bus_{sched_};
  Errors errors_{sched_};
  PartList part_list_{bus_};
  std::unique_ptr<BoardParts> parts_;

  Nvic nvic_;
  Pins pins_;
  BackupDomain backup_;
  Profiler profiler_;
  bool debug_reading_ = false;  // debugger_reading()

  std::unique_ptr<Cpu> cpu_;  // last: its engine goes first, before the memory it maps
};

}  // namespace vboard
