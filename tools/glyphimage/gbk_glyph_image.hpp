// The GBK glyph image of the SPI flash: a 94 x 94 grid of 32-byte 16 x 16 records in
// GB2312 row-and-cell order (lead and trail bytes 0xA1..0xFE), drawn from GNU Unifont.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

namespace glyphimage {

inline constexpr unsigned kFirstByte = 0xA1;
inline constexpr unsigned kLastByte = 0xFE;
inline constexpr std::size_t kGridSide = kLastByte - kFirstByte + 1;  // 94
inline constexpr std::size_t kRecordBytes = 32;                       // 16 rows x 2 bytes
inline constexpr std::size_t kImageBytes = kGridSide * kGridSide * kRecordBytes;
static_assert(kImageBytes == 282'752);

using Record = std::array<std::uint8_t, kRecordBytes>;

// Grid index of a code whose lead and trail bytes both lie in 0xA1..0xFE.
constexpr std::size_t record_index(std::uint16_t code) {
  return (static_cast<std::size_t>(code >> 8) - kFirstByte) * kGridSide + ((code & 0xFFu) - kFirstByte);
}

// Unifont's .hex glyphs as 16 x 16 records; 8-px-wide glyphs are centred in the cell.
class Unifont {
 public:
  static Unifont load(const std::filesystem::path& hex_file);  // throws std::runtime_error
  std::optional<Record> glyph(char32_t code_point) const;
  std::size_t size() const { return glyphs_.size(); }

 private:
  std::unordered_map<char32_t, Record> glyphs_;
};

// GBK double-byte code -> Unicode through glibc iconv. RAII over the conversion descriptor.
class GbkDecoder {
 public:
  GbkDecoder();  // throws std::runtime_error when the C library has no GBK converter
  ~GbkDecoder();
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;

  // The single character the two bytes encode, or nothing when GBK leaves them unassigned.
  std::optional<char32_t> decode(std::uint8_t lead, std::uint8_t trail);

 private:
  void* cd_;
};

struct BuildStats {
  std::size_t mapped = 0;  // grid cells that GBK assigns to a character
  std::size_t drawn = 0;   // ... of which Unifont has a glyph
};

// The whole image; unassigned cells and characters without a glyph stay all zero.
std::vector<std::uint8_t> build_image(const Unifont& font, BuildStats* stats = nullptr);

}  // namespace glyphimage
