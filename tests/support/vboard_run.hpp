// Runs the vboard program on a firmware image from a test, the way a person at a
// terminal would, and collects everything a run leaves behind: exit status, the
// screen's text, the console (as shown and as sent), the --stats figures, and the
// picture. Also reads the backup file and PNG screenshots back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vboard_run {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed again at the end
// unless keep() was called (for a look after a failure).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& leaf) const { return path_ / leaf; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// build/firmware/NAME.elf, or NAME.elf in $E2E_FIRMWARE_DIR when that is set (to put
// another build of the images through the same checks)
fs::path image(const std::string& name);
// build/host/vboard
fs::path program();

struct Request {
  std::string image;              // "Tessaly", "Brinmor", ... (build/firmware/IMAGE.elf), or a path
  double seconds = 1.0;           // --seconds
  std::vector<std::string> args;  // further options, e.g. {"--backup", path, "--off", "100"}
  bool screenshot = false;        // --screenshot into the scratch folder
  double time_limit = 0;          // wall seconds before timeout(1) stops a stuck run (status 124); 0: none
};

struct Stats {
  double simulated_seconds = -1, wall_seconds = -1;
  long long panel_stores = -1, panel_commands = -1, panel_data = -1, panel_loads = -1;
  long long sensor_start_count = -1, sensor_answers = -1;
  std::vector<double> sensor_starts;  // when each DHT11 start signal began, simulated seconds
};

struct Result {
  int status = -1;                 // exit status; -1 when the program did not exit normally
  std::string command;             // the command line, for messages
  std::string screen;              // --screen-text output
  std::vector<std::string> lines;  // the same, one entry per text row
  std::string err;                 // standard error
  std::string console;             // USART1 as shown (GBK converted to UTF-8)
  std::string console_raw;         // USART1's bytes as sent
  Stats stats;
  fs::path screenshot;  // empty unless asked for
};

// Runs `request` with --stats --screen-text and the console going to files in `dir`;
// `tag` names the files (one run's files do not overwrite another's).
Result run(const ScratchDir& dir, const std::string& tag, const Request& request);

// The battery-backed domain as the backup file holds it; keys missing from the file
// keep their reset values.
struct Backup {
  std::array<std::uint16_t, 42> dr{};  // BKP_DR1..DR42
  bool lseon = false, rtcen = false;
  unsigned rtcsel = 0;  // 0 none, 1 LSE, 2 LSI, 3 HSE/128
  std::uint32_t rtc_prl = 0x8000, rtc_div = 0x8000, rtc_cnt = 0;
};
Backup read_backup(const fs::path& file);  // throws std::runtime_error when unreadable

// An RGB picture read back from a PNG, with the panel's RGB565 values.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<std::uint16_t> pixels;  // RGB565, row by row
  std::uint16_t at(unsigned x, unsigned y) const { return pixels[y * width + x]; }
};
Picture read_png(const fs::path& file);  // throws std::runtime_error when unreadable

std::string slurp(const fs::path& file);  // "" when missing

}  // namespace vboard_run
