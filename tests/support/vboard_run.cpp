/*
 * run builds a vboard command line from a Request, optionally prefixed by timeout, spawns it with
 * stdout and stderr sent to files in the scratch folder and waits for it. It then reads back the
 * screen text, stderr and both console files and scans stderr with regular expressions for the
 * --stats figures. ScratchDir gives each test its own folder; read_backup and read_png parse files
 * a run leaves behind. Failures to start, wait or parse throw std::runtime_error.
 */
#include "vboard_run.hpp"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vboard_run {

namespace {

// Owns a posix_spawn_file_actions_t and destroys it on every path, including when spawn throws.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void redirect(int fd, const fs::path& file) {
    posix_spawn_file_actions_addopen(&actions_, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Runs argv[0] (looked up on PATH when it has no slash) with stdout and stderr going to
// files; the exit status, or -1.
int spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  SpawnActions actions;
  actions.redirect(STDOUT_FILENO, out);
  actions.redirect(STDERR_FILENO, err);
  std::vector<char*> args;
  // argv entries must be char*; the strings outlive the call, and the list ends with nullptr as
  // exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ); rc != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  // Retries after a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  // A child killed by a signal gives -1; under timeout a stuck run exits normally with status 124.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void parse_stats(const std::string& err, Stats& s) {
  std::smatch m;
  // Each figure is set only when its line appears, so missing figures keep their -1 defaults:
  // "simulated 1.00 s in 0.25 s wall" gives 1.0 and 0.25.
  if (std::regex_search(err, m, std::regex(R"(simulated ([0-9.]+) s in ([0-9.]+) s wall)"))) {
    s.simulated_seconds = std::stod(m[1]);
    s.wall_seconds = std::stod(m[2]);
  }
  if (std::regex_search(
          err, m, std::regex(R"(panel bus: ([0-9]+) stores \(([0-9]+) commands, ([0-9]+) data\), ([0-9]+) loads)"))) {
    s.panel_stores = std::stoll(m[1]);
    s.panel_commands = std::stoll(m[2]);
    s.panel_data = std::stoll(m[3]);
    s.panel_loads = std::stoll(m[4]);
  }
  if (std::regex_search(err, m,
                        std::regex(R"(DHT11: ([0-9]+) start signals(?: \(at ([^)]*) s\))?, ([0-9]+) answered)"))) {
    s.sensor_start_count = std::stoll(m[1]);
    s.sensor_answers = std::stoll(m[3]);
    std::istringstream at(m[2].str());
    for (std::string t; std::getline(at, t, ',');) s.sensor_starts.push_back(std::stod(t));
  }
}

std::uint32_t number(const std::string& text, const fs::path& file) {
  try {
    std::size_t used = 0;
    // Base 0 takes decimal, 0x hex and leading-zero octal; the whole text must be used and fit 32
    // bits, and every failure ends in the one throw below.
    const unsigned long long v = std::stoull(text, &used, 0);
    if (used == text.size() && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
  }
  throw std::runtime_error(file.string() + ": bad number " + text);
}

}  // namespace

ScratchDir::ScratchDir(const std::string& name)
    : path_(fs::temp_directory_path() / ("e2e_" + name + "_" + std::to_string(getpid()))) {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  if (!keep_) fs::remove_all(path_, ignored);
}

fs::path image(const std::string& name) {
  // Any name with a slash is used as a path as given.
  if (name.find('/') != std::string::npos) return name;  // a file of the test's own
  const char* other = std::getenv("E2E_FIRMWARE_DIR");
  // An empty E2E_FIRMWARE_DIR counts as unset.
  return fs::path(other && *other ? other : FW_OUTPUT_DIR) / (name + ".elf");
}
fs::path program() { return fs::path(HOST_BUILD_DIR) / "vboard"; }

// A file that cannot be opened yields an empty string, as nothing is inserted.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result run(const ScratchDir& dir, const std::string& tag, const Request& request) {
  // All four files carry the tag, so runs in one folder keep apart.
  const fs::path out = dir / (tag + ".screen.txt"), err = dir / (tag + ".stderr.txt"),
                 console = dir / (tag + ".console.txt"), raw = dir / (tag + ".console.raw");
  std::ostringstream seconds;
  seconds << request.seconds;
  std::vector<std::string> argv;
  if (request.time_limit > 0) {
    std::ostringstream limit;
    limit << request.time_limit;
    // The run becomes "timeout N vboard ...", with timeout found on PATH.
    argv = {"timeout", limit.str()};
  }
  argv.insert(argv.end(), {program().string(), image(request.image).string(), "--seconds", seconds.str(), "--stats",
                           "--screen-text", "--console", console.string(), "--console-raw", raw.string()});
  Result r;
  if (request.screenshot) {
    r.screenshot = dir / (tag + ".png");
    argv.insert(argv.end(), {"--screenshot", r.screenshot.string()});
  }
  // The caller's options come after the built-in ones.
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  // Joined with single spaces and no quoting, only for messages.
  for (const std::string& a : argv) r.command += (r.command.empty() ? "" : " ") + a;

  r.status = spawn(argv, out, err);
  r.screen = slurp(out);
  r.err = slurp(err);
  r.console = slurp(console);
  r.console_raw = slurp(raw);
  std::istringstream lines(r.screen);
  for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
  parse_stats(r.err, r.stats);
  return r;
}

Backup read_backup(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the backup file " + file.string());
  Backup b;
  for (std::string line; std::getline(in, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string key, value;
    // Lines with fewer than two fields are skipped; extra fields and unknown keys are ignored.
    if (!(fields >> key >> value)) continue;
    const std::uint32_t v = number(value, file);
    // "dr7 0x1234" sets dr[6] to 0x1234; register numbers run 1 to 42 and values are cut to 16
    // bits.
    if (key.size() > 2 && key.starts_with("dr")) {
      const std::uint32_t n = number(key.substr(2), file);
      if (n < 1 || n > b.dr.size()) throw std::runtime_error(file.string() + ": no register " + key);
      b.dr[n - 1] = static_cast<std::uint16_t>(v);
    } else if (key == "lseon") {
      b.lseon = v != 0;
    } else if (key == "rtcen") {
      b.rtcen = v != 0;
    } else if (key == "rtcsel") {
      b.rtcsel = v;
    } else if (key == "rtc_prl") {
      b.rtc_prl = v;
    } else if (key == "rtc_div") {
      b.rtc_div = v;
    } else if (key == "rtc_cnt") {
      b.rtc_cnt = v;
    }
  }
  return b;
}

Picture read_png(const fs::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str()))
    throw std::runtime_error("cannot read " + file.string() + ": " + image.message);
  // Asks libpng for 3 bytes per pixel, whatever the file holds.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed with no padding.
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + file.string() + ": " + image.message);
  }
  Picture p;
  p.width = image.width;
  p.height = image.height;
  // Widened before multiplying. Packing keeps the top bits: white 255,255,255 gives 0xFFFF, and
  // 8,4,8 gives 0x0821.
  p.pixels.resize(std::size_t{p.width} * p.height);
  // the screenshot widens RGB565 by repeating top bits; the top bits give it back
  for (std::size_t i = 0; i < p.pixels.size(); ++i)
    p.pixels[i] =
        static_cast<std::uint16_t>((rgb[3 * i] >> 3) << 11 | (rgb[3 * i + 1] >> 2) << 5 | rgb[3 * i + 2] >> 3);
  return p;
}

}  // namespace vboard_run
