// Reading the text back off the panel picture: every cell is matched exactly
// against the glyphs the firmware draws with, the 8 x 16 ASCII font and the GBK
// glyph image.
#include <iconv.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "models/screen.hpp"

// 95 glyphs of 16 bytes, one byte per pixel row, for the codes 0x20 to 0x7E.
extern "C" const std::uint8_t ASCII8x16_Table[1520];

namespace vboard {

namespace {

// 8 x 16 cell: 8 rows of 8 bits per word. 16 x 16 cell: 4 rows of 16 bits per
// word.
using Cell8 = std::array<std::uint64_t, 2>;
using Cell16 = std::array<std::uint64_t, 4>;

template <typename Cell>
struct CellHash {
  // Mixes each 64-bit word into the hash with an xor, a multiply and a fold of the high bits.
  std::size_t operator()(const Cell& c) const {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint64_t w : c) h = (h ^ w) * 0x100000001b3ull ^ (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

template <typename Cell>
bool blank(const Cell& c) {
  for (std::uint64_t w : c)
    if (w) return false;
  return true;
}

// Maps the exact bit pattern of a cell to its text: one character for 8 x 16 cells, UTF-8 for 16 x
// 16 cells.
struct GlyphIndex {
  std::unordered_map<Cell8, char, CellHash<Cell8>> ascii;
  std::unordered_map<Cell16, std::string, CellHash<Cell16>> gbk;
};

// Converts one two-byte GBK code to UTF-8, or returns an empty string when iconv fails or leaves
// input unconverted.
std::string gbk_to_utf8(iconv_t cd, std::uint8_t lead, std::uint8_t trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char out[8];
  char* ip = in;
  char* op = out;
  std::size_t il = 2, ol = sizeof out;
  // Resets the conversion state so an earlier failed call cannot affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return {};
  return std::string(out, static_cast<std::size_t>(op - out));
}

GlyphIndex build_index() {
  GlyphIndex index;
  for (unsigned k = 0; k < 95; ++k) {
    Cell8 cell{};
    // Row r goes to word r / 8 at byte r % 8, the packing cell8 uses for the screen.
    for (unsigned r = 0; r < 16; ++r) cell[r / 8] |= std::uint64_t{ASCII8x16_Table[k * 16 + r]} << (8 * (r % 8));
    index.ascii.emplace(cell, static_cast<char>(0x20 + k));  // the first code wins a tie
  }

  const std::string path = default_glyph_image_path();
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
  // A missing or wrongly sized image leaves only ASCII in the index.
  if (image.size() != kGlyphImageSize) {
    std::fprintf(stderr, "vboard: no glyph image at %s (make glyphs): double-byte text reads as '?'\n", path.c_str());
    return index;
  }
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "vboard: iconv has no GBK: double-byte text reads as '?'\n");
    return index;
  }
  // Record i is row i / 94 and cell i % 94, each offset by 0xA1 to form the GBK bytes: i = 95
  // gives 0xA2 0xA2.
  for (unsigned i = 0; i < 94 * 94; ++i) {
    // cppcheck-suppress containerOutOfBounds ; image holds kGlyphImageSize = 94 * 94 * 32 bytes (checked above)
    const std::uint8_t* rec = &image[i * 32];
    Cell16 cell{};
    for (unsigned r = 0; r < 16; ++r)
      cell[r / 4] |= std::uint64_t{static_cast<unsigned>(rec[2 * r] << 8 | rec[2 * r + 1])} << (16 * (r % 4));
    // Blank glyphs are skipped so blank cells fall through to spaces; for a repeated pattern the
    // first record wins.
    if (blank(cell) || index.gbk.contains(cell)) continue;
    std::string utf8 =
        gbk_to_utf8(cd, static_cast<std::uint8_t>(0xA1 + i / 94), static_cast<std::uint8_t>(0xA1 + i % 94));
    if (!utf8.empty()) index.gbk.emplace(cell, std::move(utf8));
  }
  iconv_close(cd);
  return index;
}

const GlyphIndex& glyph_index() {
  // Built once on first use and shared by later calls.
  static const GlyphIndex index = build_index();
  return index;
}

// Any pixel that is not black counts as ink.
bool ink(const Frame& f, unsigned x, unsigned y) { return f.at(x, y) != 0; }

Cell8 cell8(const Frame& f, unsigned x0, unsigned y0) {
  Cell8 c{};
  for (unsigned r = 0; r < 16; ++r) {
    std::uint64_t row = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (ink(f, x0 + b, y0 + r)) row |= 0x80u >> b;
    c[r / 8] |= row << (8 * (r % 8));
  }
  return c;
}

Cell16 cell16(const Frame& f, unsigned x0, unsigned y0) {
  Cell16 c{};
  for (unsigned r = 0; r < 16; ++r) {
    std::uint64_t row = 0;
    for (unsigned b = 0; b < 16; ++b)
      if (ink(f, x0 + b, y0 + r)) row |= 0x8000u >> b;
    c[r / 4] |= row << (16 * (r % 4));
  }
  return c;
}

}  // namespace

// Finds the last 16-pixel text row with any ink; rows below it are left out, and an all-black
// frame gives an empty string.
std::string screen_text(const Frame& frame) {
  const GlyphIndex& index = glyph_index();
  constexpr unsigned kRows = Frame::kHeight / 16;
  int last = -1;
  for (unsigned y = 0; y < Frame::kHeight; ++y)
    for (unsigned x = 0; x < Frame::kWidth; ++x)
      if (ink(frame, x, y)) last = static_cast<int>(y / 16);

  std::string text;
  for (unsigned row = 0; row < kRows && static_cast<int>(row) <= last; ++row) {
    const unsigned y = row * 16;
    std::string line;
    // At each x a 16-pixel glyph match is tried first and advances 16; otherwise the 8-pixel cell
    // is read and advances 8.
    for (unsigned x = 0; x + 8 <= Frame::kWidth;) {
      if (x + 16 <= Frame::kWidth) {
        const Cell16 wide = cell16(frame, x, y);
        if (!blank(wide)) {
          if (auto it = index.gbk.find(wide); it != index.gbk.end()) {
            line += it->second;
            x += 16;
            continue;
          }
        }
      }
      const Cell8 narrow = cell8(frame, x, y);
      if (blank(narrow)) {
        line += ' ';
      } else {
        auto it = index.ascii.find(narrow);
        line += it != index.ascii.end() ? it->second : '?';
      }
      x += 8;
    }
    // If the line is all spaces, find_last_not_of returns npos, npos + 1 wraps to 0, and the whole
    // line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + '\n';
  }
  return text;
}

}  // namespace vboard
