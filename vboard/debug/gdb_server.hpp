// vboard --gdb PORT: GDB's remote serial protocol on 127.0.0.1:PORT, for one debugger
// at a time, in all-stop mode. The core waits at the reset vector until the debugger
// lets it run; `detach` lets the run go on to its end, `kill` ends it.
#pragma once

#include <optional>
#include <string>

#include "debug/debug_target.hpp"
#include "debug/gdb_packets.hpp"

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

  // Waits for the debugger and serves it while the board runs up to `seconds` of
  // simulated time. The exit status of the run: 0, or 1 when the firmware failed.
  int serve(Board& board, double seconds);

 private:
  enum class Next { Stay, Continue, Step, Detach, Kill };
  struct Session;

  Next handle(Session& s, const std::string& packet);
  Next resume(Session& s, const std::string& args, bool step);
  std::string query(Session& s, const std::string& packet);
  std::string monitor(Session& s, const std::string& command);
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
  int finish_detached(Session& s);

  int listener_ = -1;
  int port_ = 0;
};

}  // namespace vboard
