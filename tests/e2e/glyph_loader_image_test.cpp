// The built images: only the GlyphLoader carries the flash write path (the clock images
// drop it at link time), and it carries the glyph image byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf32.hpp"

namespace {

// No clock image may contain any of these.
const std::vector<std::string> kWritePath = {
    "SPI_FLASH_ReadID",      "SPI_FLASH_WriteEnable", "SPI_FLASH_WaitForWriteEnd",
    "SPI_FLASH_SectorErase", "SPI_FLASH_PageWrite",   "SPI_FLASH_BufferWrite",
};

// FW_OUTPUT_DIR comes from the build, so "Tessaly" names "<dir>/Tessaly.elf".
elf32::File image(const std::string& name) { return elf32::File(std::string(FW_OUTPUT_DIR) + "/" + name + ".elf"); }

class ClockImage : public testing::TestWithParam<std::string> {};

TEST_P(ClockImage, HoldsTheFlashReaderButNoneOfTheWritePath) {
  const elf32::File elf = image(GetParam());
  // Clock images still read glyphs from flash, so the reader must be present.
  EXPECT_TRUE(elf.symbol("SPI_FLASH_BufferRead").has_value());
  for (const auto& name : kWritePath) EXPECT_FALSE(elf.symbol(name).has_value()) << name;
  EXPECT_FALSE(elf.symbol("GlyphImage").has_value());
}

INSTANTIATE_TEST_SUITE_P(Images, ClockImage, testing::Values("Tessaly", "Brinmor"));

TEST(GlyphLoaderImage, CarriesTheWritePathAndTheGlyphImage) {
  const elf32::File elf = image("GlyphLoader");
  for (const auto& name : {"SPI_FLASH_ReadID", "SPI_FLASH_SectorErase", "SPI_FLASH_PageWrite",
                           "SPI_FLASH_WaitForWriteEnd", "GlyphLoader_Load", "main"})
    EXPECT_TRUE(elf.symbol(name).has_value()) << name;

  std::ifstream file(GLYPH_IMAGE, std::ios::binary);
  ASSERT_TRUE(file) << GLYPH_IMAGE;
  // Reads the whole file byte for byte into the vector.
  const std::vector<std::uint8_t> glyphs{std::istreambuf_iterator<char>(file), {}};
  ASSERT_EQ(glyphs.size(), 282'752u);

  const auto symbol = elf.symbol("GlyphImage");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->size, glyphs.size());
  // The end symbol must sit directly after the image, with nothing between.
  EXPECT_EQ(elf.symbol("GlyphImageEnd")->value, symbol->value + glyphs.size());
  // Compares the bytes the ELF loads at the symbol's address with the glyph file.
  EXPECT_TRUE(elf.read_loaded(symbol->value, symbol->size) == glyphs);
}

}  // namespace
