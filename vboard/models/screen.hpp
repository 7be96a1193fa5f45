// The picture on the panel as a person sees it: 240 x 320 portrait, RGB565 with
// red in bits 15..11, row by row from the top-left corner. Black where nothing
// lights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifndef VBOARD_GLYPH_IMAGE
#define VBOARD_GLYPH_IMAGE "build/glyphs/gb2312_16x16.bin"
#endif

namespace vboard {

struct Frame {
  static constexpr unsigned kWidth = 240, kHeight = 320;
  std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(kWidth * kHeight, 0);

  std::uint16_t at(unsigned x, unsigned y) const { return pixels[y * kWidth + x]; }
  std::uint16_t& at(unsigned x, unsigned y) { return pixels[y * kWidth + x]; }
  bool operator==(const Frame&) const = default;
};

// The GBK glyph image that `make glyphs` builds: 94 x 94 records of 32 bytes in
// GB2312 row/cell order, the picture the board's NOR flash holds at 0x183000.
inline constexpr std::uint32_t kGlyphImageBase = 0x183000;
inline constexpr std::size_t kGlyphImageSize = 94 * 94 * 32;
inline std::string default_glyph_image_path() { return VBOARD_GLYPH_IMAGE; }

// Writes `frame` as an 8-bit RGB PNG; throws std::runtime_error when it cannot.
void write_png(const std::string& path, const Frame& frame);
// The same PNG in memory; throws std::runtime_error when it cannot.
std::vector<std::uint8_t> encode_png(const Frame& frame);

// The text on `frame`, decoded from its pixels against the 8 x 16 ASCII font
// and the glyph image: one UTF-8 line per 16-pixel text row down to the last
// row with ink, trailing blanks removed, '?' for a cell that matches nothing,
// each line ending in '\n'.
std::string screen_text(const Frame& frame);

}  // namespace vboard
