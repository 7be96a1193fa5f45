/*
 * Builds the flash's GBK glyph image by joining two lookups. Unifont::load parses a .hex file into
 * a map from code point to 32-byte record, GbkDecoder turns one lead/trail byte pair into one code
 * point through iconv, and build_image walks the 94 x 94 grid asking both, copying each found
 * record to record_index(code) * 32. Cells with no GBK character or no glyph stay zero, and
 * BuildStats counts the two kinds of hit.
 */
#include "gbk_glyph_image.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace glyphimage {
namespace {

// Converts hex.size() / 2 byte pairs; load passes only 32 or 64 characters, so out receives 16 or
// 32 bytes.
bool parse_hex_bytes(std::string_view hex, std::uint8_t* out) {
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const char* first = hex.data() + 2 * i;
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(first, first + 2, value, 16);
    if (ec != std::errc{} || ptr != first + 2) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

}  // namespace

Unifont Unifont::load(const std::filesystem::path& hex_file) {
  std::ifstream in(hex_file);
  if (!in) throw std::runtime_error("cannot open " + hex_file.string());

  Unifont font;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Lines ending in CR LF parse like plain LF lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const auto bad = [&] {
      return std::runtime_error(hex_file.string() + ":" + std::to_string(line_no) + ": malformed glyph line");
    };

    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) throw bad();
    std::uint32_t cp = 0;
    // The code point must be hexadecimal filling everything before the colon.
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + colon, cp, 16);
    if (ec != std::errc{} || ptr != line.data() + colon) throw bad();

    const std::string_view hex = std::string_view(line).substr(colon + 1);
    std::array<std::uint8_t, kRecordBytes> raw{};
    Record record{};
    if (hex.size() == 32) {
      // 8 x 16: one byte a row; shift 4 px right so the glyph sits in the middle of the cell.
      if (!parse_hex_bytes(hex, raw.data())) throw bad();
      for (std::size_t r = 0; r < 16; ++r) {
        // Each 8-px row becomes two bytes moved 4 px right: raw 0xFF gives 0x0F, 0xF0, ink in
        // columns 4 to 11.
        record[2 * r] = static_cast<std::uint8_t>(raw[r] >> 4);
        record[2 * r + 1] = static_cast<std::uint8_t>(raw[r] << 4);
      }
    } else if (hex.size() == 64) {
      if (!parse_hex_bytes(hex, record.data())) throw bad();
    } else {
      throw bad();
    }
    // A code point listed twice keeps its later line.
    font.glyphs_[static_cast<char32_t>(cp)] = record;
  }
  // An empty file or one of blank lines only is refused rather than giving an empty image.
  if (font.glyphs_.empty()) throw std::runtime_error(hex_file.string() + ": no glyphs");
  return font;
}

std::optional<Record> Unifont::glyph(char32_t code_point) const {
  const auto it = glyphs_.find(code_point);
  if (it == glyphs_.end()) return std::nullopt;
  return it->second;
}

GbkDecoder::GbkDecoder() {
  iconv_t cd = iconv_open("UTF-32LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("iconv GBK: ") + std::strerror(errno));
  cd_ = cd;
}

GbkDecoder::~GbkDecoder() { iconv_close(static_cast<iconv_t>(cd_)); }

std::optional<char32_t> GbkDecoder::decode(std::uint8_t lead, std::uint8_t trail) {
  const auto cd = static_cast<iconv_t>(cd_);
  char in_buf[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  unsigned char out_buf[8] = {};
  char* in = in_buf;
  char* out = reinterpret_cast<char*>(out_buf);
  std::size_t in_left = sizeof in_buf;
  std::size_t out_left = sizeof out_buf;

  const std::size_t rc = iconv(cd, &in, &in_left, &out, &out_left);
  // Resetting after each call keeps one failed pair from affecting the next decode.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state after an error
  // Exactly one character from exactly both bytes; anything else is an unassigned code.
  if (rc == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out_buf - out_left != 4) return std::nullopt;
  // Little-endian assembly of the 4 output bytes.
  return static_cast<char32_t>(out_buf[0] | out_buf[1] << 8 | out_buf[2] << 16 |
                               static_cast<std::uint32_t>(out_buf[3]) << 24);
}

std::vector<std::uint8_t> build_image(const Unifont& font, BuildStats* stats) {
  std::vector<std::uint8_t> image(kImageBytes, 0);
  // One descriptor serves all 8836 grid cells.
  GbkDecoder gbk;
  BuildStats counts;
  for (unsigned lead = kFirstByte; lead <= kLastByte; ++lead) {
    for (unsigned trail = kFirstByte; trail <= kLastByte; ++trail) {
      const auto cp = gbk.decode(static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail));
      if (!cp) continue;
      ++counts.mapped;
      const auto record = font.glyph(*cp);
      if (!record) continue;
      ++counts.drawn;
      // E.g. lead 0xB0, trail 0xA1: (0xB0 - 0xA1) * 94 + 0 = 1410, byte offset 45120.
      const std::size_t index = record_index(static_cast<std::uint16_t>(lead << 8 | trail));
      std::copy(record->begin(), record->end(), image.begin() + static_cast<std::ptrdiff_t>(index * kRecordBytes));
    }
  }
  // Stats are written only after the whole pass and only when a target is given.
  if (stats) *stats = counts;
  return image;
}

}  // namespace glyphimage
