// The SPI flash that holds the Chinese glyphs, failing: on a dead bus every byte
// exchange gives up after its poll budget and says so on the console (the report's
// exact bytes, GBK as sent), and the glyphs come out blank; a chip whose glyph area is
// erased gives solid 16 x 16 blocks where the Chinese text stands.
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_png;
using vboard_run::run;

constexpr std::uint16_t kBlack = 0x0000, kWhite = 0xFFFF;
constexpr long kExchangesPerGlyph = 36;  // read instruction, three address bytes, 32 data bytes

// The console holds nothing but whole copies of `report`, and at most the start of one
// more where the run ended; returns how many whole ones.
long count_reports(const std::string& raw, const std::string& report) {
  long whole = 0;
  std::size_t at = 0;
  for (; at + report.size() <= raw.size() && raw.compare(at, report.size(), report) == 0; at += report.size()) ++whole;
  const std::string rest = raw.substr(at);
  if (rest != report.substr(0, rest.size())) return -1;
  return whole;
}

// Every double-byte character of `lines` (as the screen would show them) is a solid
// block of the text colour; the ASCII between them is drawn as usual.
void expect_solid_blocks(const Result& r, const std::vector<std::string>& lines) {
  const Picture p = read_png(r.screenshot);
  for (unsigned line = 0; line < lines.size(); ++line) {
    unsigned x = 0;
    for (std::size_t i = 0; i < lines[line].size();) {
      const auto lead = static_cast<unsigned char>(lines[line][i]);
      if (lead < 0x80) {
        x += 8;
        ++i;
        continue;
      }
      EXPECT_TRUE(region_is(p, x, 16 * line, 16, 16, kWhite)) << "line " << line << " at x " << x;
      x += 16;
      i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
  }
}

class FlashFaults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("flash_faults");
    tessaly_dead = run(*scratch, "tessaly-dead", {"Tessaly", 1.5, {"--spi", "dead"}, true});
    brinmor_dead = run(*scratch, "brinmor-dead", {"Brinmor", 1.0, {"--spi", "dead"}, true});
    tessaly_no_rx = run(*scratch, "tessaly-no-rx", {"Tessaly", 0.6, {"--spi", "no-rx"}});
    // a chip erased all over: the file does not exist yet
    tessaly_erased = run(*scratch, "tessaly-erased",
                         {"Tessaly", kFirstPassSeconds, {"--flash", (scratch / "erased-1.bin").string()}, true});
    brinmor_erased = run(*scratch, "brinmor-erased",
                         {"Brinmor", kFirstPassSeconds, {"--flash", (scratch / "erased-2.bin").string()}, true});
  }
  static void TearDownTestSuite() { scratch.close(); }

  static inline SuiteScratch scratch;
  static inline Result tessaly_dead, brinmor_dead, tessaly_no_rx, tessaly_erased, brinmor_erased;
};

TEST_F(FlashFaults, TheTimeOutReportGoesOutByteForByteInGbk) {
  ASSERT_TRUE(completed(tessaly_dead));
  const std::string report = flash_timeout_report(0);
  ASSERT_EQ(report.size(), 45u);
  EXPECT_EQ(tessaly_dead.console_raw.substr(0, report.size()), report);
  // as a terminal decoding GBK shows it
  const std::string text = tessaly_dead.console;
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "<<-FLASH-ERROR->> SPI 等待超时!errorCode = 0\n");
}

TEST_F(FlashFaults, OnADeadBusEveryExchangeReportsAndTheGlyphsAreBlank) {
  for (const Result* r : {&tessaly_dead, &brinmor_dead}) {
    ASSERT_TRUE(completed(*r));
    EXPECT_GE(count_reports(r->console_raw, flash_timeout_report(0)), 3 * kExchangesPerGlyph) << describe(*r);
    // "当前日期" were the first glyphs to be drawn
    EXPECT_TRUE(region_is(read_png(r->screenshot), 0, 0, 64, 16, kBlack));
  }
  // the ASCII between the glyphs is drawn from program memory as usual
  EXPECT_EQ(tessaly_dead.lines.at(0), "         : 2021  10  18");
  EXPECT_GE(count_reports(tessaly_dead.console_raw, flash_timeout_report(0)), 6 * kExchangesPerGlyph);
}

TEST_F(FlashFaults, WhenOnlyTheReceiveFlagFailsTheReportsCarryErrorCodeOne) {
  ASSERT_TRUE(completed(tessaly_no_rx));
  EXPECT_GE(count_reports(tessaly_no_rx.console_raw, flash_timeout_report(1)), kExchangesPerGlyph)
      << describe(tessaly_no_rx);
}

TEST_F(FlashFaults, AnErasedGlyphAreaShowsSolidBlocksWhereTheChineseTextStands) {
  ASSERT_TRUE(clean(tessaly_erased));
  ASSERT_TRUE(clean(brinmor_erased));
  // Tessaly's first reading comes on its second pass, a second on
  expect_solid_blocks(tessaly_erased, tessaly_screen(later(kTessalyBase, 1)));
  expect_solid_blocks(brinmor_erased, brinmor_screen(kBrinmorStart));
  // a block matches no character; the ASCII still reads
  EXPECT_TRUE(shows(tessaly_erased, {"???????? : 2021??10??18??", "???????? : 19 ??05 ??1", "Tessaly??",
                                     "???????? : 23.0??", "???????? : 45.0%"}));
}

}  // namespace
}  // namespace e2e
