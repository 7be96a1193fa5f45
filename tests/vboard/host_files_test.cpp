// What the vboard program does with the files it is given: a bad input of any kind is
// refused before the run with the file and the fault named, exit status 2 and nothing
// written; a run ended by SIGINT or SIGTERM saves everything, like a power-off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "vboard_run.hpp"

extern char** environ;

namespace {

using vboard_run::ScratchDir;
using vboard_run::fs::path;

void write(const path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Bringup.elf with `patch` applied to its bytes.
std::string patched_image(const std::function<void(std::string&)>& patch) {
  std::string bytes = vboard_run::slurp(vboard_run::image("Bringup"));
  patch(bytes);
  return bytes;
}
void put32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

struct BadInput {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the file made from `contents`
  std::string contents;           // empty: no file
  const char* fault;              // in the message, with the file's name
  bool is_image = false;          // the file is the image to run
};

std::vector<BadInput> bad_inputs() {
  const std::string elf = vboard_run::slurp(vboard_run::image("Bringup"));
  const std::uint32_t phoff = get32(elf, 28);
  return {
      {"flash file of the wrong size", {"--flash", "@"}, std::string(1000, '\xA5'), "not an SPI flash image"},
      {"backup value wider than its register", {"--backup", "@"}, "rtc_prl 0x100000\n", "20-bit register"},
      {"backup flag wider than one bit", {"--backup", "@"}, "rtcen 2\n", "1-bit register"},
      {"backup key given twice", {"--backup", "@"}, "dr1 1\ndr1 2\n", "dr1 given a second time"},
      {"unknown backup key", {"--backup", "@"}, "dr43 1\n", "unknown key dr43"},
      {"image that is no ELF file", {}, "hello\n", "not an ELF file", true},
      {"truncated image", {}, elf.substr(0, 200), "past the end of the file", true},
      {"image entry outside flash",
       {},
       patched_image([](std::string& b) { put32(b, 24, 0x20000001); }),
       "entry point 0x20000001 is outside the flash",
       true},
      {"image segment outside flash and SRAM",
       {},
       patched_image([&](std::string& b) {
         put32(b, phoff + 8, 0x30000000);
         put32(b, phoff + 12, 0x30000000);
       }),
       "outside the 512 KiB flash",
       true},
      {"image with absurd program header count",
       {},
       patched_image([](std::string& b) {
         b[44] = '\xFF';
         b[45] = '\xFF';
       }),
       "program headers past the end",
       true},
      {"screenshot in a missing folder", {"--screenshot", "@/no/such/folder/x.png"}, "", "cannot write"},
      {"console in a missing folder", {"--console", "@/no/such/folder/c.txt"}, "", "cannot write"},
      {"seconds out of range", {"--seconds", "1e12"}, "", "--seconds wants a number of seconds from 0 to 360000"},
  };
}

TEST(VboardBadInput, IsRefusedBeforeTheRunNamingTheFileAndNothingIsWritten) {
  ScratchDir dir("bad_input");
  int n = 0;
  for (const BadInput& c : bad_inputs()) {
    SCOPED_TRACE(c.name);
    const std::string tag = "case" + std::to_string(n++);
    const path file = dir / (tag + (c.is_image ? ".elf" : ".in"));
    if (!c.contents.empty()) write(file, c.contents);
    vboard_run::Request request{c.is_image ? file.string() : "Bringup", 1.0, {}, true};
    for (const std::string& a : c.args) request.args.push_back(a[0] == '@' ? file.string() + a.substr(1) : a);
    // outputs that a refused run must not create
    const path backup = dir / (tag + ".backup"), flash = dir / (tag + ".flash");
    if (c.args.empty() || c.args[0] != "--backup") request.args.insert(request.args.end(), {"--backup", backup});
    if (c.args.empty() || c.args[0] != "--flash") request.args.insert(request.args.end(), {"--flash", flash});

    const vboard_run::Result r = vboard_run::run(dir, tag, request);
    EXPECT_EQ(r.status, 2) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    if (!c.contents.empty()) {
      EXPECT_NE(r.err.find(file.filename().string()), std::string::npos) << "names the file: " << r.err;
      EXPECT_EQ(vboard_run::slurp(file), c.contents) << "the input was changed";
    }
    for (const path& out : {backup, flash, r.screenshot, dir / (tag + ".console.txt"), dir / (tag + ".console.raw")})
      EXPECT_FALSE(vboard_run::fs::exists(out)) << out << " was written";
  }
  for (const auto& entry : vboard_run::fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << entry.path();
}

// The CPU time a running process has used so far (0 once it has ended).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs vboard on Tessaly for a long time, sends `sig` once the run has had kCpuSeconds.
// The RTC goes on its crystal 3 to 4 simulated seconds after power-on: about 0.4
// CPU seconds in a plain build and 2.5 under the sanitizers.
constexpr double kCpuSeconds = 4.0;
struct Interrupted {
  int status = -1;
  std::string err, screen;
};
Interrupted interrupt(const ScratchDir& dir, int sig, const std::vector<std::string>& outputs) {
  std::vector<std::string> argv = {vboard_run::program(), vboard_run::image("Tessaly"), "--seconds", "100000",
                                   "--screen-text"};
  argv.insert(argv.end(), outputs.begin(), outputs.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string tag = std::to_string(sig);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  // CPU time, not wall time, so that a busy machine still lets the run get going
  int status = 0;
  bool ended = false;
  while (!ended && cpu_seconds(pid) < kCpuSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = ::waitpid(pid, &status, WNOHANG) == pid;  // it must not end by itself
  }
  if (!ended) {
    ::kill(pid, sig);
    ::waitpid(pid, &status, 0);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vboard_run::slurp(dir / (tag + ".err")),
          vboard_run::slurp(dir / (tag + ".out"))};
}

TEST(VboardInterrupted, SavesEverythingLikeAPowerOff) {
  ScratchDir dir("interrupted");
  for (const auto& [sig, expected] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string tag = std::to_string(sig);
    const path backup = dir / (tag + ".backup"), flash = dir / (tag + ".flash"), shot = dir / (tag + ".png"),
               console = dir / (tag + ".console");
    const Interrupted r =
        interrupt(dir, sig, {"--backup", backup, "--flash", flash, "--screenshot", shot, "--console", console});
    EXPECT_EQ(r.status, expected) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(interrupted at ([0-9.]+) simulated seconds)"))) << r.err;
    const double seconds = std::stod(m[1]);
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 100000);
    // the clock had been set and ticking: the battery-backed domain says so
    const vboard_run::Backup b = vboard_run::read_backup(backup);
    EXPECT_TRUE(b.rtcen && b.lseon);
    EXPECT_EQ(vboard_run::fs::file_size(flash), 8u << 20);
    EXPECT_EQ(vboard_run::read_png(shot).width, 240u);
    EXPECT_NE(r.screen.find(':'), std::string::npos) << "the time on the screen:\n" << r.screen;
    EXPECT_TRUE(vboard_run::fs::exists(console));
  }
}

}  // namespace
