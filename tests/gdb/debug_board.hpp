// A vboard run with --gdb on a free port, driven from a test: by gdb-multiarch in batch
// mode (the real client) or by hand over a raw socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vboard_run.hpp"

namespace gdb_test {

class DebugBoard {
 public:
  // Starts IMAGE.elf with --gdb 0 and `args`, and waits until it listens.
  DebugBoard(const vboard_run::ScratchDir& dir, const std::string& image, std::vector<std::string> args = {});
  ~DebugBoard();  // a board still running is stopped
  DebugBoard(const DebugBoard&) = delete;
  DebugBoard& operator=(const DebugBoard&) = delete;

  int port() const { return port_; }
  // gdb-multiarch -batch on ELF (build/firmware/NAME.elf), connected, then `commands`
  // (one -ex each), run from the tree's root (where the debug info's paths start): its
  // standard output and error together. A session that outlasts kGdbLimit is stopped,
  // and the output ends with a line that says so and what it was waiting for.
  std::string gdb(const std::string& elf, const std::vector<std::string>& commands) const;
  // The board's exit status once it has ended (-1 if it did not within kEndLimit).
  int wait();
  void signal(int number) const;  // to the board

  // Wall-time bounds that hold under the sanitizers on a fully loaded 2-core machine:
  // the tests' sessions need a few simulated seconds at most.
  static constexpr int kGdbLimit = 600, kEndLimit = 300;
  std::string err() const;  // vboard's standard error so far

 private:
  const vboard_run::ScratchDir& dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

// One connection speaking the protocol by hand (acknowledgements on).
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send_raw(const std::string& bytes);
  void send(const std::string& payload);  // framed with its checksum
  // What came back within `seconds`: acknowledgements and packets as sent.
  std::string receive(double seconds = 5);
  // The payload of the reply (acknowledgements and console output skipped).
  std::string request(const std::string& payload);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace gdb_test
