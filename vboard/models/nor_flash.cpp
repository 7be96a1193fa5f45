/*
 * Models an SPI NOR flash chip as an 8 MiB byte array. The constructor fills the array from the
 * --flash image, or else from the glyph image, or leaves it erased. Selection follows the
 * chip-select pin, and exchange() takes one MOSI byte at a time through the Opcode, Address and
 * Data phases, returning the MISO byte. Deselecting runs instruction_end(), which applies write
 * enable/disable, sector erase and page program, then starts the busy time. finish() saves the
 * array back to the --flash file.
 */
#include "models/nor_flash.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "atomic_file.hpp"
#include "models/screen.hpp"

namespace vboard {

namespace {

// The erased cell value, also returned whenever nothing drives MISO.
constexpr std::uint8_t kErased = 0xFF;

// A uint8_t needs at most two hex digits, so four bytes hold the digits plus the terminator.
std::string hex_byte(std::uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Opcodes and the address bytes that follow them.
constexpr std::uint8_t kReadData = 0x03, kJedecId = 0x9F;
constexpr std::uint8_t kWriteEnable = 0x06, kWriteDisable = 0x04, kReadStatus = 0x05;
constexpr std::uint8_t kSectorErase = 0x20, kPageProgram = 0x02;
// The status register's bits: WIP at bit 0 and WEL at bit 1.
constexpr std::uint8_t kStatusWip = 0x01, kStatusWel = 0x02;
constexpr std::uint32_t kSectorSize = 4096, kPageSize = 256;
// The number of address bytes that follow an opcode before its data phase.
struct Instruction {
  std::uint8_t opcode;
  unsigned address_bytes;
};
// An opcode missing from this table keeps phase Ignore, so the chip answers 0xFF to it until
// deselected.
constexpr Instruction kInstructions[] = {
    {kReadData, 3},   {kJedecId, 0},     {kWriteEnable, 0}, {kWriteDisable, 0},
    {kReadStatus, 0}, {kSectorErase, 3}, {kPageProgram, 3},
};

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A chip image given with --flash: exactly the chip's size, since anything else is
// more likely a firmware image or a glyph image named by mistake, which saving the
// chip at the end of the run would destroy.
std::vector<std::uint8_t> read_chip_image(const std::string& path) {
  // The error_code overload reports a missing or unreadable file instead of throwing.
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error("--flash " + path + ": " + error.message());
  if (size != NorFlash::kSize)
    throw std::runtime_error("--flash " + path + ": " + std::to_string(size) +
                             " bytes, not an SPI flash image (exactly 8388608 bytes); the file is left as it is");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data(NorFlash::kSize);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    throw std::runtime_error("--flash " + path + ": cannot read it");
  return data;
}

// At most 8 hex digits fit 32 bits, so stoul cannot throw after these checks. Values above `most`
// are refused; for example, an address must not exceed kSize - 1 = 0x7FFFFF.
std::optional<unsigned long> hex_value(const std::string& text, unsigned long most) {
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  const unsigned long v = std::stoul(text, nullptr, 16);
  if (v > most) return std::nullopt;
  return v;
}

}  // namespace

// At most 9 decimal digits keeps the value within a 32-bit long, so stol cannot overflow.
std::optional<long> NorFlash::parse_busy_polls(const std::string& text) {
  if (text == "forever") return kForever;
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stol(text);
}

// The loop runs while at <= size, so an empty item is still parsed. Empty text, or a trailing
// comma as in "10:1,", gives an item without a colon and fails. Repeated addresses OR their masks,
// so "100:0F,100:30" yields 0x3F at 0x100.
std::optional<std::map<std::uint32_t, std::uint8_t>> NorFlash::parse_stuck(const std::string& text) {
  std::map<std::uint32_t, std::uint8_t> cells;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const auto colon = item.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto address = hex_value(item.substr(0, colon), kSize - 1);
    const auto mask = hex_value(item.substr(colon + 1), 0xFF);
    if (!address || !mask) return std::nullopt;
    cells[static_cast<std::uint32_t>(*address)] |= static_cast<std::uint8_t>(*mask);
    at = comma + 1;
  }
  return cells;
}

const std::vector<OptionSpec>& NorFlash::options() {
  static const std::vector<OptionSpec> list{
      {"flash", "FILE",
       "SPI NOR contents (8 MiB): loaded, erased if missing, saved at exit; default: erased with the glyph image at 0x183000",
       ""},
      {"flash-id", "HEX", "JEDEC ID the SPI NOR answers", "EF4017"},
      {"flash-busy-polls", "N",
       "the SPI NOR stays busy after an erase or program for N status reads (forever: never done) in place "
       "of its times",
       ""},
      {"flash-stuck", "ADDR:MASK,...", "worn SPI NOR cells: the MASK bits at ADDR (hexadecimal) stay 0", ""}};
  return list;
}

// stoul stops at the first non-hex character, so "EF40G" parses 4 of 5 characters and is refused.
// Its exceptions are mapped to used = 0 and refused the same way.
NorFlash::Config NorFlash::config_option(const Options& o) {
  const std::string id = o.get("flash-id").value_or("EF4017");
  std::size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(id, &used, 16);
  } catch (const std::exception&) {
    used = 0;
  }
  if (id.empty() || used != id.size() || value > 0xFFFFFF)
    throw std::invalid_argument("--flash-id " + id + ": not a 24-bit hexadecimal JEDEC ID");
  NorFlash::Faults faults;
  // An option given as an empty string is treated as absent.
  if (const auto polls = o.get("flash-busy-polls"); polls && !polls->empty()) {
    faults.busy_polls = NorFlash::parse_busy_polls(*polls);
    if (!faults.busy_polls)
      throw std::invalid_argument("--flash-busy-polls wants a count or forever, not '" + *polls + "'");
  }
  if (const auto stuck = o.get("flash-stuck"); stuck && !stuck->empty()) {
    const auto cells = NorFlash::parse_stuck(*stuck);
    if (!cells)
      throw std::invalid_argument("--flash-stuck wants ADDR:MASK[,ADDR:MASK...] in hexadecimal, not '" + *stuck + "'");
    faults.stuck_low = *cells;
  }
  return {o.get("flash"), static_cast<std::uint32_t>(value), faults};
}

NorFlash::NorFlash(ErrorSink& errors, Scheduler& scheduler, Pins& pins, Timing& timing, const Spi& spi,
                   const Config& config)
    : Component("NOR"),
      errors_(errors),
      sched_(scheduler),
      pins_(pins),
      timing_(timing),
      spi_(spi),
      file_(config.file),
      memory_(kSize, kErased),
      jedec_id_(config.jedec_id),
      faults_(config.faults) {
  // An existing image must be exactly kSize bytes. A missing file leaves the chip erased.
  // Writability is checked here, at construction, rather than only when finish() saves.
  if (file_) {
    if (std::filesystem::exists(*file_)) memory_ = read_chip_image(*file_);
    hostfile::check_writable(*file_);
    return;
  }
  // Without --flash, a glyph image of the wrong size or a missing one leaves the chip erased, with
  // a message but no failure.
  const std::string glyphs = default_glyph_image_path();
  const auto image = read_file(glyphs);
  if (image.size() != kGlyphImageSize) {
    std::fprintf(stderr, "vboard: no glyph image at %s (make glyphs): the SPI flash is blank\n", glyphs.c_str());
    return;
  }
  std::copy(image.begin(), image.end(), memory_.begin() + kGlyphImageBase);
}

void NorFlash::start() {
  // Chip select is active low: the chip is selected while the MCU drives the line low.
  pins_.watch(kChipSelect, [this](PinId, const PinView& v) { select(v.mcu_drive == false); });
}

void NorFlash::finish() {
  if (!file_) return;
  hostfile::write_atomically(*file_, {reinterpret_cast<const char*>(memory_.data()), memory_.size()});
}

void NorFlash::select(bool selected) {
  // Repeated reports of the same level are ignored, so an instruction ends only once.
  if (selected == selected_) return;
  selected_ = selected;
  if (selected) {
    phase_ = Phase::Opcode;
  } else {
    // instruction_end() must run before phase_ is reset, because it checks whether the Data phase
    // was reached.
    instruction_end();
    phase_ = Phase::Ignore;
  }
}

std::uint8_t NorFlash::exchange(std::uint8_t mosi) {
  if (!selected_) return kErased;  // MISO floats
  switch (phase_) {
    case Phase::Opcode: {
      // The SCK limit is checked once per instruction, against the opcode's own maximum clock.
      check_clock(mosi);
      opcode_ = mosi;
      address_ = 0;
      data_index_ = 0;
      // The default for opcodes missing from kInstructions; the loop below overrides it for known
      // ones.
      phase_ = Phase::Ignore;
      // The rejection is remembered in ignored_busy_ and reported when chip select rises.
      if (busy() && mosi != kReadStatus) {  // a busy chip only answers status
        ignored_busy_ = true;
        return kErased;
      }
      // Filling with 0xFF makes unsent columns a no-op when the page is ANDed into memory.
      if (mosi == kPageProgram) page_.assign(kPageSize, kErased);
      for (const Instruction& i : kInstructions)
        if (i.opcode == mosi) {
          address_left_ = i.address_bytes;
          phase_ = address_left_ ? Phase::Address : Phase::Data;
        }
      return kErased;
    }
    case Phase::Address:
      // The address is big-endian: bytes 12 34 56 give 0x123456. Wrapping to 8 MiB happens later
      // through % kSize.
      address_ = (address_ << 8 | mosi) & 0xFFFFFF;  // 24 bits on the wire; the chip wraps at 8 MiB
      if (--address_left_ == 0) phase_ = Phase::Data;
      return kErased;
    case Phase::Data: return data_phase(mosi);
    case Phase::Ignore: return kErased;
  }
  return kErased;
}

void NorFlash::check_clock(std::uint8_t opcode) {
  const double limit = opcode == kReadData ? NorTiming::kReadClockHz : NorTiming::kOtherClockHz;
  const double sck = spi_.sck_hz();
  if (sck > limit)
    errors_.fail("NOR: instruction 0x" + hex_byte(opcode) + " clocked at " + std::to_string(sck / 1e6) +
                 " MHz, above the chip's " + std::to_string(limit / 1e6) + " MHz for it (" + errors_.where_access() +
                 ")");
}

std::uint8_t NorFlash::data_phase(std::uint8_t mosi) {
  const unsigned n = data_index_++;
  switch (opcode_) {
    case kReadData: {
      // Reading continues past the end of the chip, wrapping from 0x7FFFFF back to 0.
      const std::uint8_t v = memory_[address_ % kSize];
      address_ = (address_ + 1) % kSize;
      return v;
    }
    // Sends the 24-bit ID high byte first: EF4017 goes out as EF, 40, 17, then 0xFF for each later
    // byte.
    case kJedecId: return n < 3 ? static_cast<std::uint8_t>(jedec_id_ >> (8 * (2 - n))) : kErased;
    case kReadStatus: {
      const bool was_busy = busy();
      // Each status read during a busy period uses up one of the configured busy polls.
      if (was_busy && busy_polls_left_ > 0) --busy_polls_left_;
      // While busy, the status shows both WIP and WEL set.
      return static_cast<std::uint8_t>((was_busy ? kStatusWip | kStatusWel : 0) | (write_enabled_ ? kStatusWel : 0));
    }
    case kPageProgram:
      // For example, 32 bytes sent to address 0x1F0 fill columns 0xF0..0xFF and then 0x00..0x0F of
      // the same page.
      page_[(address_ + n) % kPageSize] = mosi;  // the column wraps within the page
      return kErased;
    default: return kErased;
  }
}

void NorFlash::report(Operation::Kind kind, std::uint32_t address, unsigned bytes) {
  if (listener_) listener_({kind, opcode_, address, bytes});
}

void NorFlash::become_busy(Tick ticks) {
  // Each erase or program clears write enable, so the next one needs another write enable
  // instruction.
  write_enabled_ = false;
  busy_until_ = sched_.now() + ticks;
  if (faults_.busy_polls) busy_polls_left_ = *faults_.busy_polls;
}

// A worn cell keeps its stuck bits at 0.
void NorFlash::erase_sector(std::uint32_t first) {
  // Erases the whole sector first, then clears the stuck bits again for each worn cell in the
  // sector's range.
  std::fill(memory_.begin() + first, memory_.begin() + first + kSectorSize, kErased);
  for (auto it = faults_.stuck_low.lower_bound(first); it != faults_.stuck_low.end() && it->first < first + kSectorSize;
       ++it)
    memory_[it->first] &= static_cast<std::uint8_t>(~it->second);
}

void NorFlash::instruction_end() {
  if (ignored_busy_) {
    ignored_busy_ = false;
    // Rejected reads and JEDEC ID queries are dropped silently; other rejected opcodes are
    // reported.
    if (opcode_ != kReadData && opcode_ != kJedecId) report(Operation::Kind::IgnoredBusy);
    return;
  }
  // Chip select rising: only a whole instruction (all address bytes in) acts.
  if (phase_ != Phase::Data) return;
  switch (opcode_) {
    case kWriteEnable:
      // Write enable and disable act only if no extra bytes were clocked after the opcode.
      if (data_index_ == 0) write_enabled_ = true;
      return;
    case kWriteDisable:
      if (data_index_ == 0) write_enabled_ = false;
      return;
    case kSectorErase: {
      // An erase takes effect only when chip select rises right after the third address byte.
      if (data_index_ != 0) return;
      // Rounds down to the sector start: 0x123456 becomes 0x123000.
      const std::uint32_t first = address_ % kSize & ~(kSectorSize - 1);
      if (!write_enabled_) return report(Operation::Kind::IgnoredNoWriteEnable, first);
      erase_sector(first);
      become_busy(Scheduler::ticks_of(timing_.pick(NorTiming::kSectorErase)));
      return report(Operation::Kind::Erase, first);
    }
    case kPageProgram: {
      // A program with no data bytes changes nothing and is not reported.
      if (data_index_ == 0) return;
      if (!write_enabled_) return report(Operation::Kind::IgnoredNoWriteEnable, address_);
      const std::uint32_t page = address_ % kSize & ~(kPageSize - 1);
      for (std::uint32_t i = 0; i < kPageSize; ++i) memory_[page + i] &= page_[i];  // bits only go 1 -> 0
      // The byte count for timing is capped at one page. For example, 10 bytes take FirstByte + 9
      // * NextByte, but never longer than the PageProgram time.
      const unsigned bytes = data_index_ < kPageSize ? data_index_ : kPageSize;
      Timing& timing = timing_;
      const double program = timing.pick(NorTiming::kFirstByte) + (bytes - 1) * timing.pick(NorTiming::kNextByte);
      become_busy(Scheduler::ticks_of(std::min(program, timing.pick(NorTiming::kPageProgram))));
      // The report carries the uncapped number of bytes clocked, even when more than 256 bytes
      // were sent.
      return report(Operation::Kind::Program, address_, data_index_);
    }
    default: return;
  }
}

}  // namespace vboard
