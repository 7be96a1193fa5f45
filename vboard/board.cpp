#include "board.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "console.hpp"
#include "core/fast_forward.hpp"
#include "core/scs.hpp"
#include "elf32.hpp"
#include "firmware_image.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

constexpr std::uint32_t kFlashBase = Board::kFlashBase, kFlashSize = Board::kFlashSize;
constexpr std::uint32_t kRamBase = Board::kRamBase, kRamSize = Board::kRamSize;
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kRamAlias = 0x22000000, kPeriphBase = 0x40000000, kPeriphAlias = 0x42000000;
constexpr std::uint32_t kAliasSize = 0x02000000;
constexpr unsigned kEntryCycles = 12, kReturnCycles = 10;

// QEMU exception numbers as Unicorn's interrupt hook reports them for Arm.
constexpr std::uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4,
                        EXCP_BKPT = 7, EXCP_EXCEPTION_EXIT = 8;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::uint8_t* page_alloc(std::size_t size) {
  void* p = std::aligned_alloc(kPage, size);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, size);
  return static_cast<std::uint8_t*>(p);
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

// A stretch of the address space (page granular) whose accesses go to devices.
struct Board::Page {
  Board* board;
  std::uint32_t base;
  std::uint32_t size;
  std::vector<Device*> devices;
  enum class Kind { Devices, RamAlias, PeriphAlias } kind = Kind::Devices;
};

// The parts of the CPU glue that live between Unicorn callbacks.
struct Board::Cpu {
  uc_hook hooks[4]{};
  std::vector<std::uint32_t> flash_blocks;  // per halfword of flash: size << 16 | instruction count
  std::unordered_map<std::uint32_t, std::uint32_t> other_blocks;
  std::uint32_t block_pc = 0;       // start of the block now executing
  std::uint32_t pending = 0;        // its instruction count, charged at the next block
  unsigned ipsr = 0;                // current exception number, 0 in thread mode
  Tick end = 0;
  bool stop = false;
  bool reset_request = false;
  bool stopped = false;  // by the block hook, before block_pc ran
  bool running = false;
  bool in_mmio = false;
  std::vector<elf32::Symbol> functions;  // sorted by address, for reports
  Scb* scb = nullptr;
};

// Unicorn callbacks, with access to the board's insides.
struct CpuGlue {
  static std::uint32_t count_instructions(const Board& b, std::uint32_t address, std::uint32_t size) {
    std::uint32_t count = 0;
    for (std::uint32_t off = 0; off < size;) {
      const std::uint32_t hw = b.bus_peek16(address + off);
      const std::uint32_t top = hw >> 11;
      off += (top == 0x1D || top == 0x1E || top == 0x1F) ? 4 : 2;
      ++count;
    }
    return count;
  }

  static std::uint32_t block_count(Board& b, std::uint32_t address, std::uint32_t size) {
    Board::Cpu& c = *b.cpu_;
    std::uint32_t* slot;
    if (address - kFlashBase < kFlashSize) {
      slot = &c.flash_blocks[(address - kFlashBase) >> 1];
    } else if (address < kFlashSize) {
      slot = &c.flash_blocks[address >> 1];
    } else {
      slot = &c.other_blocks[address];
    }
    if ((*slot >> 16) != size) *slot = size << 16 | count_instructions(b, address, size);
    return *slot & 0xFFFF;
  }

  static void charge(Board& b, std::uint64_t cycles) {
    b.now_ += cycles * b.ticks_per_cycle_;
    b.cpu_cycles_ += cycles;
  }

  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    Board& b = *static_cast<Board*>(user);
    Board::Cpu& c = *b.cpu_;
    const auto pc = static_cast<std::uint32_t>(address);
    if (c.pending) {
      b.stats_.instructions += c.pending;
      charge(b, c.pending);
      c.pending = 0;
    }
    c.block_pc = pc;
    if (b.now_ >= b.next_due_) b.run_due_events();
    if (c.reset_request) {
      c.reset_request = false;
      b.system_reset();
      c.stopped = true;
      uc_emu_stop(uc);  // run() restarts from the reset vector
      return;
    }
    if (c.stop || b.failure_ || b.now_ >= c.end || b.stop_requested()) {
      c.stopped = true;
      uc_emu_stop(uc);
      return;
    }
    FastForward* ff = b.ff_ && b.ff_->watching() ? b.ff_.get() : nullptr;
    if (ff) ff->before_block(pc);
    // a return ends a profiled call before an exception taken at its return address
    if (b.profiler_.may_end_at(pc)) b.profiler_.ended(reg(uc, UC_ARM_REG_SP), c.ipsr, b.cpu_cycles_);
    if (b.nvic_.may_preempt() && try_exception_entry(b, pc)) return;
    if (b.profiler_.starts_at(pc))
      b.profiler_.started(pc, reg(uc, UC_ARM_REG_SP), reg(uc, UC_ARM_REG_LR), c.ipsr, b.cpu_cycles_);
    if (ff && b.ff_->watching()) ff->block_runs(pc, size);
    c.pending = block_count(b, pc, size);
  }

  static std::uint32_t reg(uc_engine* uc, int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }

  static bool try_exception_entry(Board& b, std::uint32_t pc) {
    uc_engine* uc = b.uc_;
    std::uint32_t primask = 0, basepri = 0, faultmask = 0, xpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &primask);
    uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
    uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &faultmask);
    const auto next = b.nvic_.highest_pending();
    if (!next) return false;
    const int exec = b.nvic_.execution_priority(primask & 1, static_cast<std::uint8_t>(basepri), faultmask & 1);
    if (b.nvic_.group_of(b.nvic_.priority(*next)) >= exec) return false;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
    if (xpsr & 0x0600FC00) return false;  // inside an IT block: wait for its end
    // the fast path may jump whole SysTick periods ahead here, right before an entry
    if (b.ff_ && *next == Nvic::kSysTick && b.cpu_->ipsr == 0) b.ff_->anchor(pc);
    enter_exception(b, *next, pc, xpsr);
    return true;
  }

  static void enter_exception(Board& b, unsigned exception, std::uint32_t return_address, std::uint32_t xpsr) {
    uc_engine* uc = b.uc_;
    Board::Cpu& c = *b.cpu_;
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    std::uint32_t r[6];
    void* ptrs[6];
    for (int i = 0; i < 6; ++i) ptrs[i] = &r[i];
    uc_reg_read_batch(uc, ids, ptrs, 6);
    std::uint32_t control = 0, sp = 0;
    uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
    if (control & 2) {
      b.fail("exception entry with the process stack selected (CONTROL.SPSEL): not modelled");
      return;
    }
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    const bool align = c.scb->stack_align() && (sp & 4);
    const std::uint32_t frame = (sp - 0x20) & ~std::uint32_t{align ? 4u : 0u};
    if (frame - kRamBase > kRamSize - 0x20) {
      b.fail("stack overflow at exception entry: frame at " + hex(frame) + " is outside SRAM");
      return;
    }
    const std::uint32_t frame_xpsr = (xpsr & 0xF8000000) | 0x01000000 | (align ? 0x200u : 0u) | c.ipsr;
    std::uint8_t* f = b.ram_ + (frame - kRamBase);
    const std::uint32_t words[8] = {r[0], r[1], r[2], r[3], r[4], r[5], return_address, frame_xpsr};
    for (int i = 0; i < 8; ++i) put_le32(f + 4 * i, words[i]);

    const std::uint32_t vtor = c.scb->vtor();
    const std::uint32_t vector = b.bus_peek32(vtor + 4 * exception);
    if (!(vector & 1)) {
      b.fail("vector " + std::to_string(exception) + " at " + hex(vtor + 4 * exception) + " holds " + hex(vector) +
             ", not a Thumb address (INVSTATE UsageFault on entry)");
      return;
    }
    const std::uint32_t exc_return = c.ipsr ? 0xFFFFFFF1 : 0xFFFFFFF9;
    const std::uint32_t new_xpsr = (xpsr & 0xF8000000) | 0x01000000 | exception;
    std::uint32_t ipsr = exception;
    uc_reg_write(uc, UC_ARM_REG_SP, &frame);
    uc_reg_write(uc, UC_ARM_REG_LR, &exc_return);
    uc_reg_write(uc, UC_ARM_REG_XPSR, &new_xpsr);
    uc_reg_write(uc, UC_ARM_REG_IPSR, &ipsr);
    const std::uint32_t target = vector | 1u;  // Unicorn takes the Thumb state from bit 0
    uc_reg_write(uc, UC_ARM_REG_PC, &target);
    b.nvic_.activate(exception);
    if (b.options_.trace_exceptions)
      std::fprintf(stderr, "vboard: %.9f s: exception %u entered from %s\n", b.seconds(), exception,
                   hex(return_address).c_str());
    c.ipsr = exception;
    ++b.stats_.interrupts;
    charge(b, kEntryCycles);
    if (b.ff_ && b.ff_->watching()) b.ff_->exception_entered(frame);
  }

  static void exception_return(Board& b, std::uint32_t exc_return) {
    uc_engine* uc = b.uc_;
    Board::Cpu& c = *b.cpu_;
    if (c.ipsr == 0) {
      b.fail("branch to " + hex(exc_return) + " in thread mode");
      return;
    }
    const std::uint32_t kind = exc_return | 1;
    if (kind != 0xFFFFFFF1 && kind != 0xFFFFFFF9) {
      b.fail("exception return with EXC_RETURN " + hex(exc_return) + " (only the main stack is modelled)");
      return;
    }
    std::uint32_t sp = 0;
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    if (sp - kRamBase > kRamSize - 0x20) {
      b.fail("exception return with the stack pointer " + hex(sp) + " outside SRAM");
      return;
    }
    const std::uint8_t* f = b.ram_ + (sp - kRamBase);
    std::uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = le32(f + 4 * i);
    const unsigned returning = c.ipsr;
    const unsigned frame_ipsr = w[7] & 0x1FF;
    if ((kind == 0xFFFFFFF9) != (frame_ipsr == 0)) {
      b.fail("exception return with EXC_RETURN " + hex(exc_return) + " that does not match the stacked IPSR " +
             std::to_string(frame_ipsr) + " (INVPC UsageFault)");
      return;
    }
    if (!(w[7] & 0x01000000)) {
      b.fail("exception return to a frame without the Thumb bit (INVSTATE UsageFault)");
      return;
    }
    if (b.ff_ && b.ff_->watching()) b.ff_->exception_returning();
    b.nvic_.deactivate(returning);
    c.ipsr = frame_ipsr;
    const std::uint32_t new_sp = sp + 0x20 + ((w[7] & 0x200) ? 4 : 0);
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    void* ptrs[6];
    for (int i = 0; i < 6; ++i) ptrs[i] = &w[i];
    uc_reg_write_batch(uc, ids, ptrs, 6);
    const std::uint32_t xpsr = w[7] & ~0x200u;
    std::uint32_t ipsr = frame_ipsr;
    uc_reg_write(uc, UC_ARM_REG_SP, &new_sp);
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_write(uc, UC_ARM_REG_IPSR, &ipsr);
    const std::uint32_t target = w[6] | 1u;
    uc_reg_write(uc, UC_ARM_REG_PC, &target);
    charge(b, kReturnCycles);
    if (b.ff_ && b.ff_->watching()) b.ff_->exception_returned(sp);
    b.profiler_.exception_returned(returning, b.cpu_cycles_);
  }

  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
    Board& b = *static_cast<Board*>(user);
    Board::Cpu& c = *b.cpu_;
    if (c.pending) {  // the block that raised this has run
      b.stats_.instructions += c.pending;
      charge(b, c.pending);
      c.pending = 0;
    }
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if ((intno == EXCP_PREFETCH_ABORT || intno == EXCP_EXCEPTION_EXIT) && pc >= 0xFFFFFF00) {
      exception_return(b, pc);
    } else if (intno == EXCP_SWI) {
      b.fail("SVC at " + b.where(pc - 2) + ": supervisor calls are not used by this firmware");
    } else if (intno == EXCP_UDEF) {
      b.fail("undefined instruction at " + b.where(pc) + " (UsageFault, escalated to HardFault)");
    } else if (intno == EXCP_BKPT) {
      b.fail("BKPT at " + b.where(pc) + " with no debugger attached (HardFault)");
    } else if (intno == EXCP_PREFETCH_ABORT) {
      b.fail("instruction fetch from " + hex(pc) + " failed (bus fault, escalated to HardFault)");
    } else if (intno == EXCP_DATA_ABORT) {
      b.fail("data access fault in the block at " + b.where(c.block_pc) + " (HardFault)");
    } else {
      b.fail("CPU exception " + std::to_string(intno) + " at " + b.where(pc) + " (fault, escalated to HardFault)");
    }
    if (b.failure_) uc_emu_stop(uc);
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                       : "read";
    b.fail(std::string(what) + " of " + std::to_string(size) + " byte(s) at " +
           hex(static_cast<std::uint32_t>(address)) + ": nothing is mapped there (" +
           b.where(b.cpu_->block_pc) + ")");
    return false;
  }

  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    b.fail(std::string(type == UC_MEM_WRITE_PROT ? "write to flash" : "protected access") + " at " +
           hex(static_cast<std::uint32_t>(address)) + " (" + b.where(b.cpu_->block_pc) +
           "): flash is programmed only through the FPEC");
    return false;
  }

  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& page = *static_cast<Board::Page*>(user);
    Board& b = *page.board;
    if (b.ff_) b.ff_->device_access();
    b.cpu_->in_mmio = true;
    const std::uint32_t v = b.page_read(page, page.base + static_cast<std::uint32_t>(offset), size);
    b.cpu_->in_mmio = false;
    return v;
  }

  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& page = *static_cast<Board::Page*>(user);
    Board& b = *page.board;
    if (b.ff_) b.ff_->device_access();
    b.cpu_->in_mmio = true;
    b.page_write(page, page.base + static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
    b.cpu_->in_mmio = false;
  }
};

// ---------------------------------------------------------------- Device

void Device::misuse(std::uint32_t offset, const std::string& what) const {
  board_->fail(name_ + ": " + what + " (register " + hex(base_ + offset) + ", " + board_->where(board_->pc()) + ")");
}

// ---------------------------------------------------------------- construction

Board::Board(const Options& options, const BackupDomain* kept)
    : options_(options), timing_(options.timing), cpu_(std::make_unique<Cpu>()) {
  if (timing_.seed_from_clock()) std::fprintf(stderr, "vboard: timing %s\n", timing_.name().c_str());
  console_ = std::make_unique<Console>(options_.console.value_or(""));
  flash_ = page_alloc(kFlashSize);
  ram_ = page_alloc(kRamSize);
  std::memset(flash_, 0xFF, kFlashSize);  // erased flash
  cpu_->flash_blocks.assign(kFlashSize / 2, 0);

  if (kept)
    backup_ = *kept;
  else if (options_.backup)
    backup_ = BackupDomain::open(*options_.backup);
  if (options_.battery_lost) backup_.reset();
  // Unpowered time: only an LSE-clocked RTC keeps counting on the battery.
  backup_.power_off(options_.off_seconds, crystal_lse_ok());

  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "selecting the Cortex-M3");
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_), "mapping flash");
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_), "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_), "mapping SRAM");
  for (auto [base, kind] : {std::pair{kRamAlias, Page::Kind::RamAlias}, {kPeriphAlias, Page::Kind::PeriphAlias}}) {
    auto page = std::make_unique<Page>(Page{this, base, kAliasSize, {}, kind});
    check(uc_mmio_map(uc_, base, kAliasSize, CpuGlue::mmio_read, page.get(), CpuGlue::mmio_write, page.get()),
          "mapping a bit-band alias");
    pages_[base] = std::move(page);
  }
  check(uc_hook_add(uc_, &cpu_->hooks[0], UC_HOOK_BLOCK, reinterpret_cast<void*>(CpuGlue::on_block), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc_, &cpu_->hooks[1], UC_HOOK_INTR, reinterpret_cast<void*>(CpuGlue::on_interrupt), this, 1, 0),
        "interrupt hook");
  check(uc_hook_add(uc_, &cpu_->hooks[2], UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(CpuGlue::on_unmapped), this,
                    1, 0),
        "unmapped-access hook");
  check(uc_hook_add(uc_, &cpu_->hooks[3], UC_HOOK_MEM_PROT, reinterpret_cast<void*>(CpuGlue::on_protected), this, 1,
                    0),
        "protection hook");

  add_core_devices(*this);
  cpu_->scb = &get<Scb>("SCB");
  for (const ModelSpec* spec : registered_models()) spec->attach(*this, options_);

  if (!options_.image.empty()) load_image(options_.image);
  for (const std::string& name : options_.profile) {
    const auto& fns = cpu_->functions;
    auto f = std::find_if(fns.begin(), fns.end(), [&](const elf32::Symbol& s) { return s.name == name; });
    if (f == fns.end()) throw std::runtime_error("--profile: " + options_.image + " has no function " + name);
    profiler_.add(name, f->value);
  }
  for (auto& d : devices_) d->reset();
  for (auto& d : devices_) d->start();
  // every exception entry is printed with --trace-exceptions, so nothing may be skipped
  if (!options_.exact && !options_.trace_exceptions) ff_ = std::make_unique<FastForward>(*this, ram_, flash_);
}

Board::~Board() {
  if (uc_) uc_close(uc_);
  std::free(flash_);
  std::free(ram_);
}

void Board::attach(std::unique_ptr<Device> device) {
  if (find(device->name())) throw std::logic_error("two devices named " + device->name());
  device->board_ = this;
  Device* d = device.get();
  devices_.push_back(std::move(device));
  // Page-granular windows: devices smaller than a page share it, and the window
  // dispatches by address. A window is remapped when a new device lands in it.
  const std::uint32_t first = d->base() & ~(kPage - 1);
  const std::uint64_t last = (std::uint64_t{d->base()} + d->size() + kPage - 1) & ~std::uint64_t{kPage - 1};
  std::uint32_t at = first;
  while (at < last) {
    auto it = pages_.upper_bound(at);
    if (it != pages_.begin()) {
      auto prev = std::prev(it);
      if (at - prev->first < prev->second->size) {  // an existing window covers `at`
        Page& p = *prev->second;
        if (p.kind != Page::Kind::Devices) throw std::logic_error(d->name() + " overlaps a bit-band alias");
        p.devices.push_back(d);
        at = p.base + p.size;
        continue;
      }
    }
    std::uint64_t stop = last;
    if (it != pages_.end() && it->first < stop) stop = it->first;
    const auto size = static_cast<std::uint32_t>(stop - at);
    auto page = std::make_unique<Page>(Page{this, at, size, {d}});
    check(uc_mmio_map(uc_, at, size, CpuGlue::mmio_read, page.get(), CpuGlue::mmio_write, page.get()),
          ("mapping " + d->name()).c_str());
    pages_[at] = std::move(page);
    at = static_cast<std::uint32_t>(stop);
  }
}

Device* Board::find(std::string_view name) const {
  for (const auto& d : devices_)
    if (d->name() == name) return d.get();
  return nullptr;
}

Device* Board::require(std::string_view name) const {
  Device* d = find(name);
  if (!d) throw std::logic_error("no device named " + std::string(name));
  return d;
}

void Board::load_image(const std::string& path) {
  FirmwareImage image = load_firmware_image(path);
  std::memcpy(flash_, image.flash.data(), kFlashSize);
  cpu_->functions = std::move(image.functions);
}

// ---------------------------------------------------------------- time and events

void Board::add_wait_cycles(std::uint32_t hclk_cycles) { CpuGlue::charge(*this, hclk_cycles); }

// When the instruction making the current bus access issued it. Blocks are charged
// when they end, so now() is the start of the block (plus the waits already spent in
// it); the instructions of the block before the access have run by then. Unicorn
// keeps the exact PC of an access made from its memory callbacks.
Tick Board::access_tick() const {
  if (!cpu_->in_mmio) return now_;  // a test or a model on the bus, not the CPU
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  const std::uint32_t start = cpu_->block_pc;
  if (pc <= start || pc - start > 0x1000) return now_;
  return now_ + CpuGlue::count_instructions(*this, start, pc - start) * ticks_per_cycle_;
}

// The Cortex-M3 write buffer holds one store: a store to the FSMC retires in one cycle
// while the FSMC drives it out, and only the next access to the bus has to wait until
// the previous one is done. Instruction fetches (I-Code) go on meanwhile.
void Board::external_store(std::uint32_t hclk_cycles) {
  const Tick at = access_tick();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * ticks_per_cycle_;
  if (start > at) CpuGlue::charge(*this, (start - at + ticks_per_cycle_ - 1) / ticks_per_cycle_);
}

void Board::external_load(std::uint32_t hclk_cycles) {
  const Tick at = access_tick();
  const Tick start = std::max(at, external_free_);
  external_free_ = start + hclk_cycles * ticks_per_cycle_;
  // the load instruction itself counts one cycle
  const std::uint64_t stall = (start - at + ticks_per_cycle_ - 1) / ticks_per_cycle_;
  CpuGlue::charge(*this, stall + (hclk_cycles ? hclk_cycles - 1 : 0));
}

Board::EventId Board::schedule_at(Tick when, Callback callback) {
  std::uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& s = slots_[slot];
  s.callback = std::move(callback);
  s.live = true;
  const EventId id = EventId{++s.generation} << 32 | slot;
  queue_.push_back(Event{when, ++next_seq_, id});
  auto later = [](const Event& a, const Event& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; };
  std::push_heap(queue_.begin(), queue_.end(), later);
  next_due_ = queue_.front().when;
  return id;
}

void Board::cancel(EventId id) {
  const auto slot = static_cast<std::uint32_t>(id);
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  if (!s.live || s.generation != static_cast<std::uint32_t>(id >> 32)) return;
  s.live = false;
  s.callback = nullptr;
  free_slots_.push_back(slot);
}

void Board::run_due_events() {
  auto later = [](const Event& a, const Event& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; };
  while (!queue_.empty() && queue_.front().when <= now_) {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    const Event e = queue_.back();
    queue_.pop_back();
    const auto slot = static_cast<std::uint32_t>(e.id);
    Slot& s = slots_[slot];
    if (!s.live || s.generation != static_cast<std::uint32_t>(e.id >> 32)) continue;  // cancelled
    Callback cb = std::move(s.callback);
    s.live = false;
    s.callback = nullptr;
    free_slots_.push_back(slot);
    ++events_run_;
    cb(e.when);
  }
  next_due_ = queue_.empty() ? ~Tick{0} : queue_.front().when;
}

Tick Board::next_event_except(EventId id) const {
  Tick next = ~Tick{0};
  for (const Event& e : queue_)
    if (e.id != id) next = std::min(next, e.when);
  return next;
}

Tick Board::run_end() const { return cpu_->end; }

void Board::advance_to(Tick when) {
  while (next_due_ <= when) {
    if (next_due_ > now_) now_ = next_due_;
    run_due_events();
  }
  if (when > now_) now_ = when;
}

void Board::set_clocks(const Clocks& clocks) {
  if (clocks.hclk > 72'000'000 || clocks.pclk1 > 36'000'000) {
    fail("clock tree above the device's limits (HCLK " + std::to_string(clocks.hclk) + " Hz, PCLK1 " +
         std::to_string(clocks.pclk1) + " Hz; at most 72 MHz and 36 MHz)");
    return;
  }
  clocks_ = clocks;
  ticks_per_cycle_ = clocks.hclk_ticks;
  for (auto& listener : clock_listeners_) listener();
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

// ---------------------------------------------------------------- bus

Device* Board::device_at(std::uint32_t address) const {
  auto it = pages_.upper_bound(address);
  if (it == pages_.begin()) return nullptr;
  const Page& p = *std::prev(it)->second;
  if (address - p.base >= p.size) return nullptr;
  for (Device* d : p.devices)
    if (address - d->base() < d->size()) return d;
  return nullptr;
}

std::uint32_t Board::page_read(Page& page, std::uint32_t address, unsigned bytes) {
  if (page.kind == Page::Kind::RamAlias || page.kind == Page::Kind::PeriphAlias) {
    const std::uint32_t bit_word = address - page.base;
    const std::uint32_t target = (page.kind == Page::Kind::RamAlias ? kRamBase : kPeriphBase) + (bit_word >> 5);
    const unsigned bit = (bit_word >> 2) & 7;
    return (bus_read(target, 1) >> bit) & 1;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte read of " + hex(address) + " (" + where(pc()) + ")");
    return 0;
  }
  for (Device* d : page.devices)
    if (address - d->base() < d->size()) return d->read(address - d->base(), bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": no peripheral there (" + where(pc()) + ")");
  return 0;
}

void Board::page_write(Page& page, std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (page.kind == Page::Kind::RamAlias || page.kind == Page::Kind::PeriphAlias) {
    const std::uint32_t bit_word = address - page.base;
    const std::uint32_t target = (page.kind == Page::Kind::RamAlias ? kRamBase : kPeriphBase) + (bit_word >> 5);
    const unsigned bit = (bit_word >> 2) & 7;
    const std::uint32_t old = bus_read(target, 1);
    bus_write(target, (old & ~(1u << bit)) | ((value & 1) << bit), 1);
    return;
  }
  if (address & (bytes - 1)) {
    fail("unaligned " + std::to_string(bytes) + "-byte write of " + hex(address) + " (" + where(pc()) + ")");
    return;
  }
  for (Device* d : page.devices)
    if (address - d->base() < d->size()) return d->write(address - d->base(), value, bytes);
  fail(std::to_string(bytes) + "-byte write of " + hex(value) + " to " + hex(address) + ": no peripheral there (" +
       where(pc()) + ")");
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned bytes) {
  std::uint32_t v = 0;
  if (address - kRamBase < kRamSize) {
    std::memcpy(&v, ram_ + (address - kRamBase), bytes);
    return v;
  }
  if (address - kFlashBase < kFlashSize || address < kFlashSize) {
    std::memcpy(&v, flash_ + (address & (kFlashSize - 1)), bytes);
    return v;
  }
  auto it = pages_.upper_bound(address);
  if (it != pages_.begin() && address - std::prev(it)->first < std::prev(it)->second->size)
    return page_read(*std::prev(it)->second, address, bytes);
  fail(std::to_string(bytes) + "-byte read of " + hex(address) + ": nothing is mapped there");
  return 0;
}

void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned bytes) {
  if (address - kRamBase < kRamSize) {
    std::memcpy(ram_ + (address - kRamBase), &value, bytes);
    return;
  }
  auto it = pages_.upper_bound(address);
  if (it != pages_.begin() && address - std::prev(it)->first < std::prev(it)->second->size)
    return page_write(*std::prev(it)->second, address, value, bytes);
  fail(std::to_string(bytes) + "-byte write to " + hex(address) + ": nothing writable is mapped there");
}

std::uint32_t Board::bus_peek32(std::uint32_t address) const {
  std::uint32_t v = 0;
  if (address - kRamBase <= kRamSize - 4) std::memcpy(&v, ram_ + (address - kRamBase), 4);
  if (address - kFlashBase <= kFlashSize - 4) std::memcpy(&v, flash_ + (address - kFlashBase), 4);
  if (address <= kFlashSize - 4) std::memcpy(&v, flash_ + address, 4);
  return v;
}

std::uint16_t Board::bus_peek16(std::uint32_t address) const {
  std::uint16_t v = 0;
  if (address - kRamBase <= kRamSize - 2) std::memcpy(&v, ram_ + (address - kRamBase), 2);
  if (address - kFlashBase <= kFlashSize - 2) std::memcpy(&v, flash_ + (address - kFlashBase), 2);
  if (address <= kFlashSize - 2) std::memcpy(&v, flash_ + address, 2);
  return v;
}

std::uint32_t Board::ram_word(std::uint32_t address) const { return bus_peek32(address); }

// ---------------------------------------------------------------- running

unsigned Board::current_exception() const { return cpu_->ipsr; }

void Board::request_reset() { cpu_->reset_request = true; }

void Board::system_reset() {
  nvic_.reset();
  queue_.clear();
  for (std::uint32_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].live) {
      slots_[i].live = false;
      slots_[i].callback = nullptr;
      free_slots_.push_back(i);
    }
  next_due_ = ~Tick{0};
  clocks_ = Clocks{};
  ticks_per_cycle_ = clocks_.hclk_ticks;
  external_free_ = now_;
  if (ff_) ff_->drop("a system reset");
  cpu_->ipsr = 0;
  cpu_->pending = 0;
  pins_.reset();
  for (auto& d : devices_) d->reset();
  core_reset_pending_ = true;
}

void Board::reset_core() {
  // ARMv7-M TakeReset: SP_main from vector 0, PC from vector 1, thread mode, masks clear.
  const std::uint32_t sp = bus_peek32(0) & ~3u;
  const std::uint32_t reset = bus_peek32(4);
  std::uint32_t zero = 0, xpsr = 0x01000000;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) uc_reg_write(uc_, r, &zero);
  std::uint32_t lr = 0xFFFFFFFF;
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &zero);
  uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  if (!(reset & 1)) fail("reset vector " + hex(reset) + " is not a Thumb address");
  resume_pc_ = reset & ~1u;
  core_reset_pending_ = false;
}

int Board::run(double seconds) {
  const auto wall_start = std::chrono::steady_clock::now();
  Cpu& c = *cpu_;
  if (!(seconds <= kMaxRunSeconds)) throw std::invalid_argument("a run is limited to 100 simulated hours");
  c.end = now_ + static_cast<Tick>(seconds * kTickHz + 0.5);
  if (core_reset_pending_) reset_core();
  c.running = true;
  while (!failure_ && now_ < c.end && !halted_ && !stop_requested()) {
    c.stop = false;
    c.stopped = false;
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1, 0xFFFFFFFF, 0, 0);
    if (c.pending) {
      stats_.instructions += c.pending;
      CpuGlue::charge(*this, c.pending);
      c.pending = 0;
    }
    if (failure_) break;
    if (err != UC_ERR_OK) {
      std::uint32_t pc = c.block_pc;
      uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
      if (err == UC_ERR_INSN_INVALID)
        fail("undefined instruction at " + where(pc) + " (UsageFault, escalated to HardFault)");
      else
        fail(std::string("CPU stopped: ") + uc_strerror(err) + " (" + where(pc) + ")");
      break;
    }
    if (core_reset_pending_) {
      reset_core();
      continue;
    }
    std::uint32_t pc = c.block_pc;
    if (!c.stopped) uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    resume_pc_ = pc;
    if (now_ >= c.end || halted_ || stop_requested()) break;
    if (bus_peek16(pc - 2) == 0xBF30 || bus_peek16(pc - 2) == 0xBF20) {
      // WFI/WFE: nothing happens until the next event; sleep until it
      if (!nvic_.may_preempt()) {
        if (next_due_ >= c.end) {
          now_ = c.end;
          break;
        }
        if (next_due_ > now_) now_ = next_due_;
      }
      run_due_events();
    }
  }
  if (now_ > c.end && !failure_) advance_to(now_);
  c.running = false;
  stats_.simulated_seconds = this->seconds();
  stats_.cpu_cycles = cpu_cycles_;
  stats_.wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return failure_ ? 1 : 0;
}

void Board::halt(std::optional<std::uint32_t> before) {
  halted_ = true;
  Cpu& c = *cpu_;
  if (!c.running) return;
  c.stop = true;  // the next block hook stops
  if (before) {   // a code hook: the block's instructions before this one have run
    c.pending = *before > c.block_pc ? CpuGlue::count_instructions(*this, c.block_pc, *before - c.block_pc) : 0;
    uc_emu_stop(uc_);
  }
}

void Board::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address - kFlashBase > kFlashSize || bytes.size() > kFlashBase + kFlashSize - address)
    throw std::out_of_range("flash programming outside the flash at " + hex(address));
  std::memcpy(flash_ + (address - kFlashBase), bytes.data(), bytes.size());
  std::fill(cpu_->flash_blocks.begin(), cpu_->flash_blocks.end(), 0);
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc_, 0, kFlashSize);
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
  for (auto& d : devices_) attempt([&d] { d->finish(); });
  if (options_.backup) attempt([this] { backup_.save(*options_.backup); });
  if (!errors.empty()) throw std::runtime_error(errors);
}

void Board::print_stats() const {
  const RunStats& s = stats_;
  std::fprintf(stderr,
               "vboard: simulated %.3f s in %.3f s wall (%.2fx real time), %llu instructions, %llu cycles, "
               "%llu interrupts taken\n",
               s.simulated_seconds, s.wall_seconds, s.wall_seconds > 0 ? s.simulated_seconds / s.wall_seconds : 0.0,
               static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.cpu_cycles),
               static_cast<unsigned long long>(s.interrupts));
  if (ff_) {
    const FastForward::Stats& f = ff_->stats();
    std::fprintf(stderr, "vboard: fast path: %llu jumps over %llu SysTick periods (%.3f s); %llu attempts%s%s\n",
                 static_cast<unsigned long long>(f.jumps), static_cast<unsigned long long>(f.periods),
                 static_cast<double>(f.ticks) / kTickHz, static_cast<unsigned long long>(f.attempts),
                 f.last_refusal.empty() ? "" : ", the last one dropped: ", f.last_refusal.c_str());
  }
}

}  // namespace vboard
