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
// typical time: 45 ms per sector erase, 30 us + 2.5 us per further byte of a page
// program (0.67 ms for a full page). While busy every instruction but read status
// is ignored. Anything else is ignored until chip select rises.
//
// Contents: `--flash FILE` (loaded if it exists, else erased; saved at exit),
// or an erased chip with the glyph image of `make glyphs` at 0x183000.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "models/spi.hpp"

namespace vboard {

class NorFlash : public Device, public SpiTarget {
 public:
  static constexpr std::uint32_t kSize = 8u << 20;
  static constexpr PinId kChipSelect{'A', 4};

  // Not on the CPU's bus: it hangs on SPI1.
  explicit NorFlash(std::optional<std::string> file, std::uint32_t jedec_id = 0xEF4017);
  std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  // A system reset of the microcontroller lets go of PA4: the chip is deselected.
  void reset() override { select(false); }
  void start() override;
  void finish() override;

  std::uint8_t exchange(std::uint8_t mosi) override;

  bool selected() const { return selected_; }
  std::vector<std::uint8_t>& contents() { return memory_; }
  const std::vector<std::uint8_t>& contents() const { return memory_; }

 private:
  enum class Phase { Opcode, Address, Data, Ignore };
  void select(bool selected);
  std::uint8_t data_phase(std::uint8_t mosi);
  void instruction_end();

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
  std::vector<std::uint8_t> page_;  // the page buffer of a page program
  bool busy() const { return board().now() < busy_until_; }
};

}  // namespace vboard
