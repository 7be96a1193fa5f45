/*
 * Starts the virtual board with a GDB server, runs gdb-multiarch against it, and talks to that
 * server directly over TCP. DebugBoard spawns the board with its output sent to vboard.txt in the
 * scratch folder, then reads that file until the listening line names the port. gdb() and
 * RawClient both connect to that port. gdb() runs a batch debugger under a wall-clock limit and
 * returns what it printed. RawClient frames packets with a checksum, acknowledges replies, and
 * keeps bytes that arrive after a packet for the next receive.
 */
#include "debug_board.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gdb_test {

namespace {

using namespace std::chrono_literals;

// Stdout and stderr both go to `out`, which is truncated so each spawn starts it empty. Stdin is
// /dev/null, so the child never waits on a terminal. With `folder`, the child starts in that
// folder. Throws when the process cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const vboard_run::fs::path& out, const char* folder = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The exit status, or -1 when the process had not ended within `limit`.
int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Polls without blocking every 20 ms. A process ended by a signal also gives -1.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tree's root: build/firmware/NAME.elf's grandparent.
std::string tree_root() { return vboard_run::image("Tessaly").parent_path().parent_path().parent_path().string(); }

// The checksum is the payload's byte sum modulo 256, as two lowercase hex digits: "OK" (0x4F +
// 0x4B = 0x9A) frames as "$OK#9a".
std::string frame(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

}  // namespace

DebugBoard::DebugBoard(const vboard_run::ScratchDir& dir, const std::string& image, std::vector<std::string> args)
    : dir_(dir) {
  // The port is taken from the listening line in the board's output, not from this argument.
  std::vector<std::string> argv{vboard_run::program().string(), vboard_run::image(image).string(), "--gdb", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, dir_ / "vboard.txt");
  const std::regex listening(R"(waiting for GDB on 127\.0\.0\.1:([0-9]+))");
  // Up to 500 tries 20 ms apart (about 10 s). After that it gives up and reports the output it has
  // so far.
  for (int i = 0; i < 500 && port_ < 0; ++i) {
    std::smatch m;
    const std::string text = err();
    if (std::regex_search(text, m, listening))
      port_ = std::stoi(m[1]);
    else
      std::this_thread::sleep_for(20ms);
  }
  if (port_ < 0) throw std::runtime_error("vboard did not listen: " + err());
}

DebugBoard::~DebugBoard() {
  // Only a board still running is killed, then reaped. wait() sets pid_ to -1 once it has reaped
  // the board.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string DebugBoard::gdb(const std::string& elf, const std::vector<std::string>& commands) const {
  // timeout stops gdb after kGdbLimit seconds and kills it 10 s later. The wait below allows
  // kGdbLimit + 30, so timeout acts first.
  std::vector<std::string> argv{"timeout",
                                "-k",
                                "10",
                                std::to_string(kGdbLimit),
                                "gdb-multiarch",
                                "-nx",
                                "-batch",
                                vboard_run::image(elf).string(),
                                "-ex",
                                "target remote :" + std::to_string(port_)};
  std::string asked;
  for (const std::string& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
    asked += (asked.empty() ? "" : "; ") + c;
  }
  const auto out = dir_ / "gdb.txt";
  const std::string root = tree_root();
  const int status = wait_for(spawn(argv, out, root.c_str()), std::chrono::seconds(kGdbLimit + 30));
  std::string text = vboard_run::slurp(out);
  // 124 is timeout's exit status when the limit ran out. -1 means wait_for gave up or gdb ended by
  // a signal. The note lists the commands gdb was given.
  if (status == 124 || status < 0)
    text += "\n<gdb-multiarch stopped after " + std::to_string(kGdbLimit) + " s of wall time, waiting for the board " +
            "to carry out: " + asked + ">\n";
  return text;
}

int DebugBoard::wait() {
  int status = wait_for(pid_, std::chrono::seconds(kEndLimit));
  // The reaped pid is forgotten, so neither the destructor nor signal() acts on it.
  if (status >= 0) pid_ = -1;
  return status;
}

void DebugBoard::signal(int number) const { ::kill(pid_, number); }

std::string DebugBoard::err() const { return vboard_run::slurp(dir_ / "vboard.txt"); }

// ------------------------------------------------------------------ RawClient

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

RawClient::~RawClient() { ::close(fd_); }

// MSG_NOSIGNAL keeps a connection closed by the board from raising SIGPIPE in the test process.
void RawClient::send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void RawClient::send(const std::string& payload) { send_raw(frame(payload)); }

// Returns at most one packet. It stops once '#' and two checksum characters are in, on a lone '+'
// or '-', at the deadline, or when the connection ends. Anything past the checksum goes into
// pending_: "+$OK#9a$..." returns "+$OK#9a" and keeps "$..." for the next call.
std::string RawClient::receive(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string got = std::move(pending_);
  pending_.clear();
  // until a whole packet (or a lone acknowledgement) is in
  auto complete = [&] {
    const auto hash = got.find('#');
    return (hash != std::string::npos && got.size() >= hash + 3) || got == "-" || got == "+";
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms poll lets the loop check the deadline between waits.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (const auto hash = got.find('#'); hash != std::string::npos && got.size() > hash + 3) {
    pending_ = got.substr(hash + 3);
    got.resize(hash + 3);
  }
  return got;
}

// Strips leading '+' acknowledgements and reads again if nothing else came. It then acknowledges
// the reply with '+' and returns the payload between '$' and '#'. Packets starting with 'O', other
// than "OK", are console output, so the loop reads on for the real reply.
std::string RawClient::request(const std::string& payload) {
  send(payload);
  for (;;) {
    std::string reply = receive();
    while (!reply.empty() && reply[0] == '+') reply.erase(0, 1);
    if (reply.empty()) reply = receive();
    const auto dollar = reply.find('$'), hash = reply.find('#');
    if (dollar == std::string::npos || hash == std::string::npos) return "<no packet: " + reply + ">";
    send_raw("+");
    std::string packet = reply.substr(dollar + 1, hash - dollar - 1);
    if (packet.empty() || packet[0] != 'O' || packet == "OK") return packet;  // 'O': console output, read on
  }
}

}  // namespace gdb_test
