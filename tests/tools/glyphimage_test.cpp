// The GBK glyph image: layout, the glyphs of the codes the firmware shows, blank
// unassigned cells, and byte-for-byte reproducibility.
#include "gbk_glyph_image.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace {

using glyphimage::kImageBytes;
using glyphimage::kRecordBytes;
using glyphimage::Record;

// Flash address of the image's first record; the layout test adds index times kRecordBytes to it.
constexpr std::uint32_t kFlashBase = 0x183000;

// The image is built once per suite. Without the Unifont file font_ stays null and SetUp skips
// every test of the fixture.
class GlyphImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(UNIFONT_HEX)) return;
    font_ = std::make_unique<glyphimage::Unifont>(glyphimage::Unifont::load(UNIFONT_HEX));
    image_ = glyphimage::build_image(*font_, &stats_);
  }
  // Only the font is released; image_ and stats_ keep their contents.
  static void TearDownTestSuite() { font_.reset(); }
  void SetUp() override {
    if (!font_) GTEST_SKIP() << "GNU Unifont not installed";
  }

  // Copies the kRecordBytes bytes at record_index(code) * kRecordBytes out of the built image.
  static Record record(std::uint16_t code) {
    Record r{};
    const auto at = image_.begin() + static_cast<std::ptrdiff_t>(glyphimage::record_index(code) * kRecordBytes);
    std::copy(at, at + kRecordBytes, r.begin());
    return r;
  }
  // Rows are two bytes, high byte first, and bit 15 is the leftmost column. Row 6 of 当 is 0x7FF8.
  static std::uint16_t row(const Record& r, int y) { return static_cast<std::uint16_t>(r[2 * y] << 8 | r[2 * y + 1]); }

  static inline std::unique_ptr<glyphimage::Unifont> font_;
  static inline std::vector<std::uint8_t> image_;
  static inline glyphimage::BuildStats stats_;
};

// The cases imply a 94 x 94 grid of 32-byte records, with lead and trail running from 0xA1 to
// 0xFE. For 0xB5B1: (0xB5 - 0xA1) * 94 + (0xB1 - 0xA1) = 1896, and 1896 * 32 = 0xED00, giving
// 0x191D00.
TEST(GlyphImageLayout, RecordAddressesFollowTheGrid) {
  const struct {
    std::uint16_t code;
    std::uint32_t address;
  } cases[] = {{0xA1A1, 0x183000}, {0xB5B1, 0x191D00}, {0xA1E6, 0x1838A0},
               {0xA3BA, 0x184AA0}, {0xF7FE, 0x1C2E20}, {0xFEFE, 0x1C8060}};
  for (const auto& c : cases)
    EXPECT_EQ(kFlashBase + glyphimage::record_index(c.code) * kRecordBytes, c.address) << std::hex << c.code;
  // 94 * 94 * 32 = 282,752 bytes.
  EXPECT_EQ(kImageBytes, 282'752u);
}

TEST(GlyphImageGbk, MapsTheDisplayedCodesAndRefusesUnassignedOnes) {
  glyphimage::GbkDecoder gbk;
  const struct {
    std::uint8_t lead, trail;
    std::optional<char32_t> expected;
  } cases[] = {
      {0xB5, 0xB1, U'当'},        {0xA1, 0xE6, U'℃'},         {0xA3, 0xBA, U'：'},
      {0xCA, 0xB1, U'时'},        {0xD7, 0xFA, std::nullopt},  // gap at the end of GB2312 row 55
      {0xAA, 0xA1, std::nullopt},                              // user-defined area
      {0xB5, 0x20, std::nullopt},                              // not a trail byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gbk.decode(c.lead, c.trail), c.expected) << std::hex << int(c.lead) << int(c.trail);
  }
  // A refused code must not disturb the next conversion.
  EXPECT_EQ(gbk.decode(0xB5, 0xB1), std::optional<char32_t>(U'当'));
}

TEST_F(GlyphImage, HasTheFixedSizeAndEveryAssignedCharacterIsDrawn) {
  EXPECT_EQ(image_.size(), kImageBytes);
  EXPECT_GE(stats_.mapped, 7445u);  // at least every GB2312 character
  // Every code the decoder maps must also have been drawn.
  EXPECT_EQ(stats_.drawn, stats_.mapped);
}

TEST_F(GlyphImage, WideGlyphsAreCopiedAsTheyAre) {
  // U+5F53 当 in Unifont: a full-width 16 x 16 glyph.
  const Record dang = record(0xB5B1);
  EXPECT_EQ(row(dang, 0), 0x0100);
  EXPECT_EQ(row(dang, 6), 0x7FF8);
  EXPECT_EQ(row(dang, 15), 0x0008);
  // The whole record equals Unifont's glyph, not just the sampled rows.
  EXPECT_EQ(dang, font_->glyph(U'当'));

  // Full-width colon ：: two dots in the middle columns.
  const Record colon = record(0xA3BA);
  // 0x03C0 sets bits 9..6, which are columns 6..9.
  for (int y : {6, 7, 11, 12}) EXPECT_EQ(row(colon, y), 0x03C0) << y;
  for (int y : {0, 5, 8, 10, 13, 15}) EXPECT_EQ(row(colon, y), 0) << y;
}

TEST_F(GlyphImage, NarrowGlyphsAreCentred) {
  // U+2103 ℃ is 8 px wide in Unifont (rows 40 A0 A0 40 3C 42 42 40 40 40 40 42 42 3C 00 00):
  // shifted 4 px right it occupies columns 4..11.
  constexpr std::uint8_t narrow[16] = {0x40, 0xA0, 0xA0, 0x40, 0x3C, 0x42, 0x42, 0x40,
                                       0x40, 0x40, 0x40, 0x42, 0x42, 0x3C, 0x00, 0x00};
  const Record celsius = record(0xA1E6);
  // Shifting the 8-bit row left by 4 puts its top bit at bit 11.
  for (int y = 0; y < 16; ++y) EXPECT_EQ(row(celsius, y), narrow[y] << 4) << "row " << y;
}

TEST_F(GlyphImage, UnassignedCellsAreBlank) {
  glyphimage::GbkDecoder gbk;
  // The assertion first proves each code really is unassigned, so a blank record cannot pass for a
  // code the decoder maps.
  for (std::uint16_t code : {0xD7FA, 0xD7FE, 0xAAA1, 0xF8A1, 0xFEFE}) {
    ASSERT_FALSE(gbk.decode(static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code))) << std::hex << code;
    EXPECT_EQ(record(code), Record{}) << std::hex << code;
  }
}

TEST_F(GlyphImage, TwoRunsGiveIdenticalBytesAndMatchTheBuiltImage) {
  // A fresh load and build, without stats, must give the same bytes as the suite's build.
  EXPECT_EQ(glyphimage::build_image(glyphimage::Unifont::load(UNIFONT_HEX)), image_);

  std::ifstream in(GLYPH_IMAGE, std::ios::binary);
  ASSERT_TRUE(in) << GLYPH_IMAGE << " missing: build target glyphs";
  // Reads the whole file byte for byte into a vector.
  const std::vector<std::uint8_t> built{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(built, image_);
}

TEST(GlyphImageUnifont, RejectsMalformedLines) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const char* bad_lines[] = {
      "0041 0000000018242442427E424242420000\n",  // no colon
      "0041:0000000018242442427E42424242000\n",   // odd length
      "0041:0000000018242442427E4242424200zz\n",  // not hex
      "G041:0000000018242442427E424242420000\n",  // bad code point
  };
  for (const char* line : bad_lines) {
    // The process id keeps concurrent test processes from sharing one file.
    const auto path = dir / ("glyphimage_bad_" + std::to_string(::getpid()) + ".hex");
    std::ofstream(path) << "0020:00000000000000000000000000000000\n" << line;
    EXPECT_THROW(glyphimage::Unifont::load(path), std::runtime_error) << line;
    std::filesystem::remove(path);
  }
  // A file that does not exist throws the same exception type as a malformed one.
  EXPECT_THROW(glyphimage::Unifont::load(dir / "no_such_unifont.hex"), std::runtime_error);
}

}  // namespace
