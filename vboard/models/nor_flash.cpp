#include "models/nor_flash.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "models/screen.hpp"
#include "registry.hpp"

namespace vboard {

namespace {

const ModelRegistration registration{{
    .name = "nor",
    .stage = Stage::External,
    .options = {{"flash", "FILE",
                 "SPI NOR contents (8 MiB): loaded, erased if missing, saved "
                 "at exit; default: erased with the "
                 "glyph image at 0x183000",
                 ""}},
    .attach =
        [](Board& b, const Options& o) {
          NorFlash& nor = b.add<NorFlash>(o.get("flash"));
          b.get<Spi>("SPI1").connect(&nor);
        },
}};

constexpr std::uint8_t kErased = 0xFF;

// Opcodes and the address bytes that follow them.
constexpr std::uint8_t kReadData = 0x03, kJedecId = 0x9F;
struct Instruction {
  std::uint8_t opcode;
  unsigned address_bytes;
};
constexpr Instruction kInstructions[] = {
    {kReadData, 3},
    {kJedecId, 0},
};
constexpr std::uint8_t kJedec[3] = {0xEF, 0x40, 0x17};  // Winbond, SPI NOR, 64 Mbit

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

NorFlash::NorFlash(std::optional<std::string> file)
    : Device("NOR", 0, 0), file_(std::move(file)), memory_(kSize, kErased) {
  if (file_) {
    if (std::ifstream(*file_).good()) {
      const auto data = read_file(*file_);
      if (data.size() > kSize)
        throw std::runtime_error("--flash " + *file_ + ": " + std::to_string(data.size()) +
                                 " bytes, more than the chip's 8 MiB");
      std::copy(data.begin(), data.end(), memory_.begin());
    }
    return;
  }
  const std::string glyphs = default_glyph_image_path();
  const auto image = read_file(glyphs);
  if (image.size() != kGlyphImageSize) {
    std::fprintf(stderr, "vboard: no glyph image at %s (make glyphs): the SPI flash is blank\n", glyphs.c_str());
    return;
  }
  std::copy(image.begin(), image.end(), memory_.begin() + kGlyphImageBase);
}

void NorFlash::start() {
  board().pins().watch(kChipSelect, [this](PinId, const PinView& v) { select(v.mcu_drive == false); });
}

void NorFlash::finish() {
  if (!file_) return;
  std::ofstream out(*file_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(memory_.data()), static_cast<std::streamsize>(memory_.size()));
  if (!out) std::fprintf(stderr, "vboard: cannot write the SPI flash contents to %s\n", file_->c_str());
}

void NorFlash::select(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  if (selected) {
    phase_ = Phase::Opcode;
  } else {
    instruction_end();
    phase_ = Phase::Ignore;
  }
}

std::uint8_t NorFlash::exchange(std::uint8_t mosi) {
  if (!selected_) return kErased;  // MISO floats
  switch (phase_) {
    case Phase::Opcode: {
      opcode_ = mosi;
      address_ = 0;
      data_index_ = 0;
      phase_ = Phase::Ignore;
      for (const Instruction& i : kInstructions)
        if (i.opcode == mosi) {
          address_left_ = i.address_bytes;
          phase_ = address_left_ ? Phase::Address : Phase::Data;
        }
      return kErased;
    }
    case Phase::Address:
      address_ = (address_ << 8 | mosi) & 0xFFFFFF;  // 24 bits on the wire; the chip wraps at 8 MiB
      if (--address_left_ == 0) phase_ = Phase::Data;
      return kErased;
    case Phase::Data: return data_phase(mosi);
    case Phase::Ignore: return kErased;
  }
  return kErased;
}

std::uint8_t NorFlash::data_phase(std::uint8_t) {
  const unsigned n = data_index_++;
  switch (opcode_) {
    case kReadData: {
      const std::uint8_t v = memory_[address_ % kSize];
      address_ = (address_ + 1) % kSize;
      return v;
    }
    case kJedecId: return n < 3 ? kJedec[n] : kErased;
    default: return kErased;
  }
}

void NorFlash::instruction_end() {
  // Chip select rising: where erase and program will start their work.
}

}  // namespace vboard
