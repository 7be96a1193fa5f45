// --vcd: the board's wires as a Value Change Dump, judged by sigrok-cli, a real logic
// analyser's software, and its protocol decoders: the DHT11 frame (am230x), the SPI
// flash's commands (spi in mode 3 with spiflash), USART1 at 115200 8N1 (uart), the
// panel bus's strobes (counter) and its commands (parallel). Bad paths are refused
// before the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kGlyphBase = 0x183000;  // where the glyph image sits in the flash

// sigrok-cli on `vcd`, one sample per `downsample` steps of its timescale; its standard
// output and error.
std::string sigrok(const fs::path& vcd, int downsample, const std::string& decoders) {
  const std::string command =
      "sigrok-cli -I vcd:downsample=" + std::to_string(downsample) + " -i '" + vcd.string() + "' " + decoders + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot run " + command;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VcdTrace : public testing::Test {
 protected:
  vboard_run::Result run(const std::string& image, double seconds, std::vector<std::string> args) {
    return vboard_run::run(dir, "run" + std::to_string(runs++), {.image = image, .seconds = seconds, .args = args});
  }
  vboard_run::ScratchDir dir{std::string("vboard_vcd_") +
                             testing::UnitTest::GetInstance()->current_test_info()->name()};
  int runs = 0;
};

// Tessaly reads the sensor once its first second is over (about 1.2 s) and draws glyphs it
// reads from the SPI flash.
TEST_F(VcdTrace, SensorFrameAndFlashReadsDecodeAsTheModelsSentThem) {
  constexpr double kSeconds = 1.4;
  const fs::path vcd = dir / "tessaly.vcd";
  const auto r = run("Tessaly", kSeconds, {"--sensor", "21.0,37.0", "--vcd", vcd.string(), "--vcd-timescale", "10ns"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string sensor = sigrok(vcd, 10, "-P am230x:sda=PD6:device=dht11 -A am230x=results");
  EXPECT_NE(sensor.find("Humidity: 37.0 %"), std::string::npos) << sensor;
  EXPECT_NE(sensor.find("Temperature: 21.0 °C"), std::string::npos) << sensor;
  EXPECT_NE(sensor.find("Checksum: OK"), std::string::npos) << sensor;

  // every READ the decoder finds carries the glyph image's bytes at its address
  const std::string flash =
      sigrok(vcd, 1, "-P spi:clk=PA5:miso=PA6:mosi=PA7:cs=PA4:cpol=1:cpha=1,spiflash -A spiflash=commands");
  const std::string glyphs = bytes_of(GLYPH_IMAGE);
  const std::regex read(R"(Read data \(addr 0x([0-9a-f]+), (\d+) bytes\): ([0-9a-f ]+))");
  int reads = 0;
  for (std::sregex_iterator m(flash.begin(), flash.end(), read), end; m != end; ++m, ++reads) {
    const std::uint32_t at = std::stoul((*m)[1], nullptr, 16) - kGlyphBase;
    std::string expected;
    for (std::size_t i = 0; i < std::stoul((*m)[2]); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : "", static_cast<unsigned char>(glyphs.at(at + i)));
      expected += hex;
    }
    EXPECT_EQ((*m)[3].str().substr(0, expected.size()), expected) << m->str();
  }
  EXPECT_GE(reads, 5) << flash;

  // the fast path skips only periods without a wire change: the plain path's trace is the same
  const fs::path exact = dir / "exact.vcd";
  ASSERT_EQ(
      run("Tessaly", kSeconds, {"--sensor", "21.0,37.0", "--vcd", exact.string(), "--vcd-timescale", "10ns", "--exact"})
          .status,
      0);
  EXPECT_TRUE(bytes_of(vcd) == bytes_of(exact)) << "the --exact trace differs";
}

// At the default step (1 us) the console still decodes, and the file is small.
TEST_F(VcdTrace, ConsoleDecodesAsUart115200And8N1) {
  const fs::path vcd = dir / "bringup.vcd";
  const auto r = run("Bringup", 1.2, {"--vcd", vcd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.console.find("2021-10-18 19:05:00\n"), std::string::npos) << r.console;
  EXPECT_NE(bytes_of(vcd).find("$timescale 1 us $end"), std::string::npos);
  const std::string tx =
      sigrok(vcd, 1, "-P uart:tx=PA9:baudrate=115200:data_bits=8:parity=none:stop_bits=1.0 -B uart=tx");
  EXPECT_EQ(tx, r.console_raw);
}

// --vcd-lines fsmc: one NWE pulse per panel store, one NOE pulse per load.
TEST_F(VcdTrace, PanelStrobesPulseOncePerTransaction) {
  const fs::path vcd = dir / "panel.vcd";
  const auto r = run("Tessaly", 0.5, {"--vcd", vcd.string(), "--vcd-lines", "fsmc", "--vcd-timescale", "10ns"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto falls = [&](const char* pin) {
    const std::string out =
        sigrok(vcd, 1, std::string("-P counter:data=") + pin + ":data_edge=falling -A counter=edge_counts");
    const auto last = out.find_last_of(' ');
    return last == std::string::npos ? -1 : std::stoll(out.substr(last + 1));
  };
  EXPECT_EQ(falls("PD5"), r.stats.panel_stores);
  EXPECT_EQ(falls("PD4"), r.stats.panel_loads);
}

// --vcd-lines fsmc carries the data lines: the parallel decoder, clocked by NWE's rising
// edge on D0-D7 (the command's byte), finds the panel's Memory Write command (0x2C)
// among the values the bus carried.
TEST_F(VcdTrace, PanelCommandsDecodeFromTheDataLines) {
  const fs::path vcd = dir / "panel.vcd";
  const auto r = run("Tessaly", 0.3, {"--vcd", vcd.string(), "--vcd-lines", "fsmc", "--vcd-timescale", "1ns"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string items =
      sigrok(vcd, 1,
             "-P parallel:clk=PD5:d0=PD14:d1=PD15:d2=PD0:d3=PD1:d4=PE7:d5=PE8:d6=PE9:d7=PE10:clock_edge=rising "
             "-A parallel=items");
  EXPECT_TRUE(std::regex_search(items, std::regex(R"(parallel-1: 2[cC]\n)"))) << items.substr(0, 2000);
}

// A trace that cannot be written, or lines that do not exist, end before the run with status 2.
TEST_F(VcdTrace, BadPathsAndLinesAreRefusedBeforeTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--vcd", (dir / "no-such-folder" / "t.vcd").string()}, "cannot write there: No such file or directory"},
      {{"--vcd", dir.path().string()}, "is a folder, not a file"},
      {{"--vcd", (dir / "t.vcd").string(), "--vcd-lines", "PD6,PZ9"}, "--vcd-lines: 'PZ9' is no line"},
      {{"--vcd-lines", "PD6"}, "--vcd-lines chooses the wires of a trace: it needs --vcd FILE"},
      {{"--vcd", (dir / "t.vcd").string(), "--vcd-timescale", "5ns"}, "--vcd-timescale: '5ns' is no step"},
  };
  for (const Case& c : cases) {
    const auto r = run("Tessaly", 0.5, c.args);
    EXPECT_EQ(r.status, 2) << r.command;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_LT(r.stats.simulated_seconds, 0) << "ran: " << r.command;
  }
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".vcd"), std::string::npos) << "left behind: " << entry.path();
}

}  // namespace
