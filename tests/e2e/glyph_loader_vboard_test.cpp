// The GlyphLoader image on the virtual board: whatever the SPI flash held before, it
// ends holding the glyph image at 0x183000 with every other byte as it was, and Tessaly
// then draws its Chinese text from that flash; a chip that is not the expected one is
// left alone and the console says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlashSize = 8u << 20;
constexpr std::uint32_t kGlyphBase = 0x183000;
constexpr std::uint32_t kGlyphBytes = 282'752;

Bytes slurp(const fs::path& path) {
  const std::string s = vboard_run::slurp(path);
  return {s.begin(), s.end()};
}

// "Suite_Test" of the running test, '/' (from parameterized names) made '_'
std::string testName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

class GlyphLoaderOnTheBoard : public testing::Test {
 protected:
  ~GlyphLoaderOnTheBoard() override {
    if (HasFailure()) dir.keep();  // for a look when something went wrong
  }

  vboard_run::Result vboard(const std::string& image, double seconds, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--flash", flash.string()});
    return vboard_run::run(dir, image, {.image = image, .seconds = seconds, .args = args});
  }

  void writeFlash(const Bytes& contents) {
    std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), contents.size());
  }

  vboard_run::ScratchDir dir{"glyph_loader_" + testName()};
  const fs::path flash = dir / "flash.bin";
};

// Other data everywhere: no byte equal to its neighbours' pattern, none all-ones.
Bytes otherData() {
  Bytes b(kFlashSize);
  std::uint32_t x = 0x2545F491;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

Bytes glyphImage() { return slurp(GLYPH_IMAGE); }

struct Chip {
  const char* name;
  bool fullOfOtherData;
  const char* corner = "typ";  // --timing of the load
  double seconds = 6;          // done after ~4.6 s at the typical erase and program times
};

void PrintTo(const Chip& c, std::ostream* os) { *os << c.name; }

class Loads : public GlyphLoaderOnTheBoard, public testing::WithParamInterface<Chip> {};

TEST_P(Loads, ImageAtItsAddressEverythingElseKeptAndTessalyDrawsFromIt) {
  const Bytes glyphs = glyphImage();
  ASSERT_EQ(glyphs.size(), kGlyphBytes);
  const Bytes before = GetParam().fullOfOtherData ? otherData() : Bytes(kFlashSize, 0xFF);
  if (GetParam().fullOfOtherData) writeFlash(before);  // else: no file, an erased chip

  const vboard_run::Result load = vboard("GlyphLoader", GetParam().seconds, {"--timing", GetParam().corner});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.console.find("SPI flash JEDEC ID 0xEF4017\n"), std::string::npos) << load.console;
  EXPECT_NE(load.console.find("done: 282752 bytes written and verified at 0x183000\n"), std::string::npos)
      << load.console;

  const Bytes after = slurp(flash);
  ASSERT_EQ(after.size(), kFlashSize);
  EXPECT_TRUE(std::equal(glyphs.begin(), glyphs.end(), after.begin() + kGlyphBase)) << "glyph image";
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kGlyphBase, before.begin())) << "below the image";
  EXPECT_TRUE(
      std::equal(after.begin() + kGlyphBase + kGlyphBytes, after.end(), before.begin() + kGlyphBase + kGlyphBytes))
      << "above the image";

  const vboard_run::Result clock = vboard("Tessaly", 1.5);
  ASSERT_EQ(clock.status, 0) << clock.err;
  for (const char* line :
       {"当前日期 : 2021年10月18日", "当前时间 : 19 ：05 ：", "当前温度 : 23.0℃", "当前湿度 : 45.0%"})
    EXPECT_NE(clock.screen.find(line), std::string::npos) << line << "\n" << clock.screen;
}

// At the slow corner every one of the 70 sector erases takes the datasheet's longest 400 ms
// (done after ~32 s). (The loader's procedure at random corners: glyph_loader_host_test.)
INSTANTIATE_TEST_SUITE_P(Chips, Loads,
                         testing::Values(Chip{"Erased", false}, Chip{"FullOfOtherData", true},
                                         Chip{"FullOfOtherDataAtTheSlowCorner", true, "slow", 34}),
                         [](const testing::TestParamInfo<Chip>& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refuses : public GlyphLoaderOnTheBoard, public testing::WithParamInterface<Refusal> {};

TEST_P(Refuses, ChipIsLeftUntouchedAndTheConsoleSaysWhy) {
  const Bytes before = otherData();
  writeFlash(before);

  const vboard_run::Result load = vboard("GlyphLoader", 1, GetParam().args);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.console.find(GetParam().message), std::string::npos) << load.console;
  EXPECT_EQ(load.console.find("done"), std::string::npos) << load.console;
  EXPECT_TRUE(slurp(flash) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Refuses,
    testing::Values(Refusal{"AnotherJedecId",
                            {"--flash-id", "C84017"},
                            "error: SPI flash JEDEC ID 0xC84017, expected 0xEF4017; nothing written\n"},
                    Refusal{"NoBus",
                            {"--spi", "dead"},
                            "error: no answer from the SPI flash (JEDEC ID 0x000000); nothing written\n"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
