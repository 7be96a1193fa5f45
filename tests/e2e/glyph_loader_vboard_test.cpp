// The GlyphLoader image on the virtual board: whatever the SPI flash held before, it
// ends holding the glyph image at 0x183000 with every other byte as it was, and Tessaly
// then draws its Chinese text from that flash; a chip that is not the expected one is
// left alone and the console says why.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlashSize = 8u << 20;
constexpr std::uint32_t kGlyphBase = 0x183000;
constexpr std::uint32_t kGlyphBytes = 282'752;

const std::string kVboard = std::string(HOST_BUILD_DIR) + "/vboard";
std::string elf(const std::string& name) { return std::string(FW_OUTPUT_DIR) + "/" + name + ".elf"; }

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

struct Outcome {
  int status = -1;
  std::string console, out, err;
};

class GlyphLoaderOnTheBoard : public testing::Test {
 protected:
  GlyphLoaderOnTheBoard() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir = fs::temp_directory_path() / ("glyph_loader_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    flash = dir / "flash.bin";
  }
  ~GlyphLoaderOnTheBoard() override {
    if (!HasFailure()) fs::remove_all(dir);  // kept for a look when something went wrong
  }

  Outcome vboard(const std::string& image, const std::string& args) {
    const fs::path console = dir / "console.txt", out = dir / "out.txt", err = dir / "err.txt";
    const std::string cmd = kVboard + " " + elf(image) + " --flash " + flash.string() + " " + args + " --console " +
                            console.string() + " >" + out.string() + " 2>" + err.string();
    Outcome r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.console = text(slurp(console));
    r.out = text(slurp(out));
    r.err = text(slurp(err));
    return r;
  }

  void writeFlash(const Bytes& contents) {
    std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), contents.size());
  }

  fs::path dir, flash;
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
};

void PrintTo(const Chip& c, std::ostream* os) { *os << c.name; }

class Loads : public GlyphLoaderOnTheBoard, public testing::WithParamInterface<Chip> {};

TEST_P(Loads, ImageAtItsAddressEverythingElseKeptAndTessalyDrawsFromIt) {
  const Bytes glyphs = glyphImage();
  ASSERT_EQ(glyphs.size(), kGlyphBytes);
  const Bytes before = GetParam().fullOfOtherData ? otherData() : Bytes(kFlashSize, 0xFF);
  if (GetParam().fullOfOtherData) writeFlash(before);  // else: no file, an erased chip

  // done after ~4.6 s of simulated time with the model's typical erase and program times
  const Outcome load = vboard("GlyphLoader", "--seconds 6");
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.console.find("SPI flash JEDEC ID 0xEF4017\n"), std::string::npos) << load.console;
  EXPECT_NE(load.console.find("done: 282752 bytes written and verified at 0x183000\n"), std::string::npos)
      << load.console;

  const Bytes after = slurp(flash);
  ASSERT_EQ(after.size(), kFlashSize);
  EXPECT_TRUE(std::equal(glyphs.begin(), glyphs.end(), after.begin() + kGlyphBase)) << "glyph image";
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + kGlyphBase, before.begin())) << "below the image";
  EXPECT_TRUE(std::equal(after.begin() + kGlyphBase + kGlyphBytes, after.end(),
                         before.begin() + kGlyphBase + kGlyphBytes))
      << "above the image";

  const Outcome clock = vboard("Tessaly", "--seconds 1.5 --screen-text");
  ASSERT_EQ(clock.status, 0) << clock.err;
  for (const char* line : {"当前日期 : 2021年10月18日", "当前时间 : 19 ：05 ：", "当前温度 : 23.0℃", "当前湿度 : 45.0%"})
    EXPECT_NE(clock.out.find(line), std::string::npos) << line << "\n" << clock.out;
}

INSTANTIATE_TEST_SUITE_P(Chips, Loads, testing::Values(Chip{"Erased", false}, Chip{"FullOfOtherData", true}),
                         [](const testing::TestParamInfo<Chip>& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  const char* args;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refuses : public GlyphLoaderOnTheBoard, public testing::WithParamInterface<Refusal> {};

TEST_P(Refuses, ChipIsLeftUntouchedAndTheConsoleSaysWhy) {
  const Bytes before = otherData();
  writeFlash(before);

  const Outcome load = vboard("GlyphLoader", std::string("--seconds 1 ") + GetParam().args);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.console.find(GetParam().message), std::string::npos) << load.console;
  EXPECT_EQ(load.console.find("done"), std::string::npos) << load.console;
  EXPECT_TRUE(slurp(flash) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Refuses,
    testing::Values(
        Refusal{"AnotherJedecId", "--flash-id C84017",
                "error: SPI flash JEDEC ID 0xC84017, expected 0xEF4017; nothing written\n"},
        Refusal{"NoBus", "--spi dead", "error: no answer from the SPI flash (JEDEC ID 0x000000); nothing written\n"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
