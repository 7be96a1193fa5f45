// The 8 MiB SPI NOR flash on SPI1, chip select PA4 (low selects). An
// instruction runs from chip select low to chip select high: the opcode byte,
// its address bytes (most significant first), then its data phase. MISO floats
// high (0xFF) whenever the chip does not drive it.
//
// Instructions: JEDEC ID 0x9F (EF 40 17, or `--flash-id HEX`) and READ 0x03 (24-bit
// address, streams on, wrapping at the end of the chip); write enable 0x06 and
// disable 0x04, read status 0x05 (WIP bit 0, WEL bit 1, repeated while clocked),
// sector erase 0x20 (4 KiB) and page program 0x02 (wraps within its 256-byte page,
// AND-ing bits in). Erase and program start when chip select rises, only with the
// write-enable latch set (and clear it), and keep the chip busy for a W25Q64's
// times (NorTiming): a sector erase tSE, a page program tBP1 + tBP2 per further
// byte, at most tPP. While busy every instruction but read status is ignored.
// Anything else is ignored until chip select rises. An instruction clocked faster
// than the chip takes it (fR for READ, FR for the rest) is misuse.
//
// Contents: `--flash FILE` (loaded if it exists, else erased; saved at exit),
// or an erased chip with the glyph image of `make glyphs` at 0x183000.
//
// Faults (Faults): `--flash-busy-polls N` keeps the chip busy after an erase or program
// for N status reads in place of its times (`forever`: it never finishes);
// `--flash-stuck ADDR:MASK,...` gives worn cells whose MASK bits stay 0 through erases.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.hpp"
#include "models/spi.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"
#include "timing.hpp"

namespace vboard {

// W25Q64FV datasheet, 9.6 "AC electrical characteristics". Seconds (hertz for the
// clock limits): fast, typical, slow. The datasheet gives no minimum times, so the
// fast end is the typical time.
struct NorTiming {
  static constexpr TimingParam kSectorErase{"sector erase (4 KiB) tSE",
                                            {ms(45), ms(45), ms(400)},
                                            "ms",
                                            "W25Q64FV AC characteristics: typ 45 ms, max 400 ms"};
  static constexpr TimingParam kFirstByte{"page program, first byte tBP1",
                                          {us(30), us(30), us(50)},
                                          "us",
                                          "W25Q64FV AC characteristics: typ 30 us, max 50 us"};
  static constexpr TimingParam kNextByte{"page program, each further byte tBP2",
                                         {us(2.5), us(2.5), us(12)},
                                         "us",
                                         "W25Q64FV AC characteristics: typ 2.5 us, max 12 us"};
  static constexpr TimingParam kPageProgram{"page program, at most tPP",
                                            {ms(0.7), ms(0.7), ms(3)},
                                            "ms",
                                            "W25Q64FV AC characteristics: typ 0.7 ms, max 3 ms"};
  static constexpr double kReadClockHz = 50e6;    // fR, READ (0x03)
  static constexpr double kOtherClockHz = 104e6;  // FR, every other instruction
};

class NorFlash : public Component, public SpiTarget {
 public:
  static constexpr std::uint32_t kSize = 8u << 20;
  static constexpr PinId kChipSelect{'A', 4};

  struct Faults {
    std::optional<long> busy_polls;                   // kForever: never finishes
    std::map<std::uint32_t, std::uint8_t> stuck_low;  // bits that stay 0, by address
  };
  static constexpr long kForever = -1;
  // What the chip made of an instruction when chip select rose (reads, status, ID and
  // the write-enable latch are not reported).
  struct Operation {
    enum class Kind { Erase, Program, IgnoredNoWriteEnable, IgnoredBusy } kind;
    std::uint8_t opcode;
    std::uint32_t address;  // the sector's or the program's first byte
    unsigned bytes;         // programmed
  };

  // Its contents (a file, else erased with the glyph image), its ID and its faults (the
  // --flash options).
  struct Config {
    std::optional<std::string> file;
    std::uint32_t jedec_id = 0xEF4017;
    Faults faults;
  };
  static const std::vector<OptionSpec>& options();
  static Config config_option(const Options& options);  // throws std::invalid_argument

  // Not on the CPU's bus: it hangs on `spi` (SPI1), its chip select on PA4 of `pins`.
  NorFlash(ErrorSink& errors, Scheduler& scheduler, Pins& pins, Timing& timing, const Spi& spi, const Config& config);
  // "N" or "forever"; "ADDR:MASK[,ADDR:MASK...]" in hexadecimal.
  static std::optional<long> parse_busy_polls(const std::string& text);
  static std::optional<std::map<std::uint32_t, std::uint8_t>> parse_stuck(const std::string& text);
  Faults& faults() { return faults_; }
  std::uint32_t& jedec_id() { return jedec_id_; }
  // Told of every erase, program and refused instruction (tests).
  void on_operation(std::function<void(const Operation&)> listener) { listener_ = std::move(listener); }
  // A system reset of the microcontroller lets go of PA4: the chip is deselected.
  void reset() override { select(false); }
  void start() override;
  void finish() override;

  std::uint8_t exchange(std::uint8_t mosi) override;

  bool selected() const { return selected_; }
  bool write_enabled() const { return write_enabled_; }
  std::vector<std::uint8_t>& contents() { return memory_; }
  const std::vector<std::uint8_t>& contents() const { return memory_; }

 private:
  enum class Phase { Opcode, Address, Data, Ignore };
  void select(bool selected);
  std::uint8_t data_phase(std::uint8_t mosi);
  void check_clock(std::uint8_t opcode);
  void instruction_end();
  void erase_sector(std::uint32_t first);
  void become_busy(Tick ticks);
  void report(Operation::Kind kind, std::uint32_t address = 0, unsigned bytes = 0);

  ErrorSink& errors_;
  Scheduler& sched_;
  Pins& pins_;
  Timing& timing_;
  const Spi& spi_;
  std::optional<std::string> file_;
  std::vector<std::uint8_t> memory_;
  bool selected_ = false;
  Phase phase_ = Phase::Ignore;
  std::uint8_t opcode_ = 0;
  unsigned address_left_ = 0;
  std::uint32_t address_ = 0;
  unsigned data_index_ = 0;
  std::uint32_t jedec_id_;
  bool write_enabled_ = false;
  Tick busy_until_ = 0;
  Faults faults_;
  long busy_polls_left_ = 0;   // with --flash-busy-polls
  bool ignored_busy_ = false;  // this instruction came while the chip was busy
  std::function<void(const Operation&)> listener_;
  std::vector<std::uint8_t> page_;  // the page buffer of a page program
  bool busy() const { return faults_.busy_polls ? busy_polls_left_ != 0 : sched_.now() < busy_until_; }
};

}  // namespace vboard
