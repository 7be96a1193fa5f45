// vboard --gdb PORT: GDB's remote serial protocol on 127.0.0.1:PORT, one debugger at a
// time, in all-stop mode. The core waits at the reset vector until the first debugger
// lets it run; `detach` lets the run go on, and a debugger that connects later halts it
// where it is; `kill` ends the run. SIGINT and SIGTERM end it as in any other run.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "debug/debug_target.hpp"
#include "debug/gdb_packets.hpp"
#include "options.hpp"

namespace vboard {

class GdbServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port the kernel picks). Throws
  // std::runtime_error naming the port when it cannot (e.g. in use).
  explicit GdbServer(int port);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  int port() const { return port_; }

  // Serves debuggers while `board` runs up to options.seconds of simulated time, or
  // until `signal` is set (by a SIGINT or SIGTERM handler). `monitor power-off` puts a
  // new board (built from `options`) in `board`. The exit status of the run: 0, or 1
  // when the firmware failed.
  int serve(std::unique_ptr<Board>& board, const Options& options, const volatile std::sig_atomic_t& signal);

 private:
  enum class Next { Stay, Continue, Step, Detach, Kill };
  enum class Over { No, Yes };
  struct Run;
  struct Session;

  Over session(Run& run, int fd);
  Over run_detached(Run& run, int& fd);
  Next handle(Session& s, const std::string& packet);
  Next resume(Session& s, const std::string& args, bool step);
  std::string query(Session& s, const std::string& packet);
  std::string monitor(Session& s, const std::string& command);
  std::string monitor_reset(Session& s, const std::string& how);
  std::string monitor_power_off(Session& s, const std::string& seconds);
  std::string monitor_read(Session& s, const std::string& args);
  std::string flash(Session& s, const std::string& packet);
  std::string memory(Session& s, const std::string& packet);
  std::string registers(Session& s, const std::string& packet);
  std::string point(Session& s, const std::string& packet);
  // Runs until a stop (sent to the debugger); false when the session is over.
  bool run_until_stop(Session& s, bool step);
  std::string stop_reply(Session& s, const DebugTarget::Stop& stop);

  void send(Session& s, const std::string& payload);
  void output(Session& s, const std::string& text);  // an 'O' packet for the debugger's console
  bool read_some(Session& s, bool wait);

  int listener_ = -1;
  int port_ = 0;
};

}  // namespace vboard
