// Brinmor and the battery-backed domain. Brinmor's RTC set-up resets the backup domain
// on every start (unless it holds a crystal still starting for an RTC without a clock)
// and then only runs the RTC for its second interrupt: its clock starts at
// 2021-10-15 21:00:00 whatever the domain held, no backup register and not the counter
// is ever written (all read 0 afterwards, the counter only what it counted from the
// reset's 0 since the crystal was taken). A Tessaly
// started afterwards on the same board finds no marker and starts from its base.
#include <string>
#include <utility>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using vboard_run::read_backup;
using vboard_run::run;

constexpr std::uint16_t kMarker = 0xA5A5;

class BrinmorBackupDomain : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch.open("brinmor_backup");
    const std::string backup = (scratch / "backup.txt").string();
    tessaly = run(*scratch, "1-tessaly", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    after_tessaly = read_backup(backup);
    on_tessaly_board =
        run(*scratch, "2-brinmor", {"Brinmor", kOnCrystalSeconds, {"--backup", backup, "--off", "12345"}});
    after_brinmor = read_backup(backup);
    tessaly_again = run(*scratch, "3-tessaly-again", {"Tessaly", kOnCrystalSeconds, {"--backup", backup}});
    after_tessaly_again = read_backup(backup);
    const std::string fresh = (scratch / "new-board-backup.txt").string();
    on_new_board = run(*scratch, "brinmor-new-board", {"Brinmor", kOnCrystalSeconds, {"--backup", fresh}});
    after_new_board = read_backup(fresh);
  }
  static void TearDownTestSuite() { scratch.close(); }

  static void expect_reset_domain(const Backup& b) {
    for (unsigned n = 0; n < b.dr.size(); ++n) EXPECT_EQ(b.dr[n], 0) << "BKP_DR" << n + 1;
    // the crystal starts in 2.5 s and the next pass, at about 4.2 s, takes it
    EXPECT_LE(b.rtc_cnt, 1u) << "counting from the reset's 0 since the crystal was taken, never written";
    EXPECT_EQ(b.rtcsel, 1u);
    EXPECT_TRUE(b.rtcen);
    EXPECT_EQ(b.rtc_prl, 32767u);
  }

  static inline SuiteScratch scratch;
  static inline Result tessaly, on_tessaly_board, tessaly_again, on_new_board;
  static inline Backup after_tessaly, after_brinmor, after_tessaly_again, after_new_board;
};

TEST_F(BrinmorBackupDomain, BrinmorStartsAtItsLoadValuesWhateverTheDomainHolds) {
  ASSERT_TRUE(clean(tessaly));
  ASSERT_EQ(after_tessaly.dr[0], kMarker) << "Brinmor finds Tessaly's marker and, after --off, a counter of 12345";
  for (const auto& [r, after] : {std::pair{&on_tessaly_board, &after_brinmor}, {&on_new_board, &after_new_board}}) {
    ASSERT_TRUE(clean(*r));
    ASSERT_FALSE(r->stats.sensor_starts.empty()) << describe(*r);  // one reading each pass
    EXPECT_TRUE(shows_brinmor_at(*r, r->stats.sensor_starts.back()));
  }
}

TEST_F(BrinmorBackupDomain, BrinmorResetsTheDomainAndNeverWritesABackupRegister) {
  expect_reset_domain(after_brinmor);
  expect_reset_domain(after_new_board);
}

TEST_F(BrinmorBackupDomain, TessalyAfterBrinmorFindsNoMarkerAndStartsFromItsBase) {
  ASSERT_TRUE(clean(tessaly_again));
  EXPECT_TRUE(shows_counted_clock(tessaly_again, kTessalyBase, after_tessaly_again.rtc_cnt, tessaly_screen));
  EXPECT_EQ(after_tessaly_again.dr[0], kMarker);
  EXPECT_LE(after_tessaly_again.rtc_cnt, kOnCrystalSeconds);
}

}  // namespace
}  // namespace e2e
