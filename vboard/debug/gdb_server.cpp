#include "debug/gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "backup.hpp"
#include "console.hpp"
#include "debug/target_description.hpp"
#include "models/dht11.hpp"
#include "models/nor_flash.hpp"
#include "stm32f103ze.hpp"

namespace vboard {

namespace {

constexpr double kSliceSeconds = 0.02;          // simulated time between looks for a Ctrl-C
constexpr double kDetachedSliceSeconds = 0.1;   // between looks for a debugger or a signal
constexpr int kSignalPollMs = 100;              // wall time between looks for a signal while waiting
constexpr std::uint32_t kMaxTransfer = 0x4000;  // bytes per memory packet
constexpr const char* kMalformed = "E01";
constexpr const char* kNoAccess = "E14";  // EFAULT, as for memory outside the map

using Point = DebugTarget::Point;

std::string hex2(unsigned v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
  return buf;
}

// A word as read from memory (least significant byte first), as a number.
std::string word_text(const std::uint8_t (&bytes)[4]) {
  char buf[12];
  std::snprintf(
      buf, sizeof buf, "%08x",
      static_cast<unsigned>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<unsigned>(bytes[3]) << 24));
  return buf;
}

std::string hex32(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// "ADDR,LENGTH" in hex.
std::optional<std::pair<std::uint32_t, std::uint32_t>> address_length(std::string_view text) {
  const auto [a, l] = gdb::split(text, ',');
  const auto address = gdb::parse_number(a), length = gdb::parse_number(l);
  if (!address || !length) return std::nullopt;
  return std::pair{*address, *length};
}

// A qXfer read of `document` at "OFFSET,LENGTH".
std::string xfer(const std::string& document, std::string_view range) {
  const auto r = address_length(range);
  if (!r) return kMalformed;
  const auto [offset, length] = *r;
  if (offset >= document.size()) return "l";
  const std::string chunk = document.substr(offset, length);
  return (offset + chunk.size() >= document.size() ? "l" : "m") + gdb::escape_binary(chunk);
}

}  // namespace

// What lasts across debugger connections: the board (a new one after a power-off),
// where the run ends, and the signal that ends it early.
struct GdbServer::Run {
  std::unique_ptr<Board>& board;
  const Options& options;
  const volatile std::sig_atomic_t& signal;
  Tick end;            // the current board's run ends at this tick
  double earlier = 0;  // simulated seconds of the boards before this one, their off time included
  bool killed = false;
  bool interrupted() const { return signal != 0; }
};

struct GdbServer::Session {
  Session(Run& r, int socket) : run(r), target(std::make_unique<DebugTarget>(*r.board)), fd(socket) {}
  ~Session() {
    target.reset();  // its points go, the fast path comes back
    ::close(fd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Board& board() const { return *run.board; }
  Run& run;
  std::unique_ptr<DebugTarget> target;
  int fd;
  gdb::PacketReader reader;
  std::deque<gdb::PacketReader::Event> events;
  std::string last;  // the last packet sent, again after a '-'
  bool acks = true;
  bool closed = false;
  bool interrupted = false;
  // GDB takes an ARM watchpoint to stop before the access and steps over it at once; the
  // core stopped after it, so that step is answered where the core is (else the stop shows
  // one instruction late, past a return into the caller).
  bool watch_stop = false;
};

GdbServer::GdbServer(int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("--gdb: no socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener_, 1) < 0) {
    const std::string why = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t size = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer() {
  if (listener_ >= 0) ::close(listener_);
}

namespace {

// A debugger's connection: waits up to `wait_ms` (-1: until one comes or `stop`).
// -1 when none came.
int accept_debugger(int listener, int wait_ms, const volatile std::sig_atomic_t& stop) {
  pollfd p{listener, POLLIN, 0};
  for (;;) {
    if (stop) return -1;
    // a bounded wait: a signal that lands just before poll() is seen at the next turn
    const int ready = ::poll(&p, 1, wait_ms < 0 ? kSignalPollMs : wait_ms);
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error(std::string("--gdb: poll failed: ") + std::strerror(errno));
    if (ready > 0) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
        throw std::runtime_error(std::string("--gdb: accept failed: ") + std::strerror(errno));
    }
    if (wait_ms >= 0) return -1;
  }
}

void say(const char* format, double seconds) {
  std::fprintf(stderr, format, seconds);
  std::fflush(stderr);
}

}  // namespace

int GdbServer::serve(std::unique_ptr<Board>& board, const Options& options, const volatile std::sig_atomic_t& signal) {
  std::fprintf(stderr, "vboard: waiting for GDB on 127.0.0.1:%d (target remote :%d)\n", port_, port_);
  std::fflush(stderr);
  Run run{board, options, signal, Board::ticks_of(options.seconds)};
  int fd = accept_debugger(listener_, -1, signal);
  if (fd >= 0) say("vboard: GDB connected; the core waits at the reset vector\n", 0);
  while (fd >= 0) {
    if (session(run, fd) == Over::Yes) break;
    fd = -1;
    if (run_detached(run, fd) == Over::Yes) break;
    say("vboard: GDB connected at %.6f s; the core is halted there\n", run.earlier + board->seconds());
  }
  if (run.killed) return 0;
  return board->failed() || !board->faults().empty() ? 1 : 0;
}

// One debugger's connection, until it detaches or goes (Over::No: the run goes on) or
// the run is over.
GdbServer::Over GdbServer::session(Run& run, int fd) {
  Session s(run, fd);
  for (;;) {
    if (s.events.empty() && !read_some(s, true)) break;
    const auto event = std::move(s.events.front());
    s.events.pop_front();
    using Kind = gdb::PacketReader::Event::Kind;
    if (event.kind == Kind::BadChecksum && s.acks) ::send(s.fd, "-", 1, MSG_NOSIGNAL);
    if (event.kind == Kind::Nak && !s.last.empty()) ::send(s.fd, s.last.data(), s.last.size(), MSG_NOSIGNAL);
    if (event.kind != Kind::Packet) continue;
    if (s.acks) ::send(s.fd, "+", 1, MSG_NOSIGNAL);
    const Next next = handle(s, event.payload);
    if (next == Next::Detach) {
      say("vboard: GDB detached at %.6f s; the run goes on\n", run.earlier + s.board().seconds());
      return Over::No;
    }
    if (next == Next::Kill) {
      say("vboard: killed by GDB at %.6f s\n", run.earlier + s.board().seconds());
      run.killed = true;
      return Over::Yes;
    }
    if (next == Next::Step && std::exchange(s.watch_stop, false)) {
      send(s, "T05");
      continue;
    }
    if (next == Next::Continue || next == Next::Step) s.watch_stop = false;
    if ((next == Next::Continue || next == Next::Step) && !run_until_stop(s, next == Next::Step) && !s.closed)
      return Over::Yes;  // the run's end, a failure or a signal
  }
  if (run.interrupted()) return Over::Yes;
  say("vboard: GDB disconnected at %.6f s; the run goes on\n", run.earlier + s.board().seconds());
  return Over::No;
}

// No debugger: the run goes on in slices, looking for a new one (returned in `fd`)
// and for a signal between them.
GdbServer::Over GdbServer::run_detached(Run& run, int& fd) {
  Board& board = *run.board;
  board.resume();
  for (;;) {
    if (board.failed() || board.now() >= run.end || run.interrupted()) return Over::Yes;
    if ((fd = accept_debugger(listener_, 0, run.signal)) >= 0) return Over::No;
    const Tick slice = std::min<Tick>(run.end - board.now(), Board::ticks_of(kDetachedSliceSeconds));
    if (board.run_until(board.now() + slice) == Board::RunEnd::Failed) return Over::Yes;
  }
}

// ------------------------------------------------------------------ packets

GdbServer::Next GdbServer::handle(Session& s, const std::string& p) {
  const std::string args = p.size() > 1 ? p.substr(1) : "";
  switch (p.empty() ? '\0' : p[0]) {
    case '?': send(s, s.board().failed() ? "T0b" : "T05"); return Next::Stay;
    case 'g':
    case 'G':
    case 'p':
    case 'P': send(s, registers(s, p)); return Next::Stay;
    case 'm':
    case 'M':
    case 'X': send(s, memory(s, p)); return Next::Stay;
    case 'Z':
    case 'z': send(s, point(s, p)); return Next::Stay;
    case 'c':
    case 'C': return resume(s, p[0] == 'c' ? args : std::string(gdb::split(args, ';').second), false);
    case 's':
    case 'S': return resume(s, p[0] == 's' ? args : std::string(gdb::split(args, ';').second), true);
    case 'D': send(s, "OK"); return Next::Detach;
    case 'k': return Next::Kill;
    case 'H':
      send(s, "OK");  // one thread
      return Next::Stay;
    case 'q':
    case 'Q':
      send(s, query(s, p));
      if (p == "QStartNoAckMode") s.acks = false;
      return Next::Stay;
    case 'v':
      if (p == "vCont?") {
        send(s, "vCont;c;C;s;S");
      } else if (p.starts_with("vCont;") && p.size() > 6) {
        const char action = p[6];  // one thread: the first action is the one
        if (action == 'c' || action == 'C') return resume(s, "", false);
        if (action == 's' || action == 'S') return resume(s, "", true);
        send(s, kMalformed);
      } else if (p.starts_with("vFlash")) {
        send(s, flash(s, p));
      } else if (p.starts_with("vKill")) {
        send(s, "OK");
        return Next::Kill;
      } else {
        send(s, "");
      }
      return Next::Stay;
    default:
      send(s, "");  // not supported
      return Next::Stay;
  }
}

// "c [ADDR]", "s [ADDR]": resume, at ADDR when given.
GdbServer::Next GdbServer::resume(Session& s, const std::string& address, bool step) {
  if (!address.empty()) {
    const auto pc = gdb::parse_number(address);
    if (!pc) {
      send(s, kMalformed);
      return Next::Stay;
    }
    s.target->write_register(static_cast<unsigned>(gdb::Reg::Pc), *pc);
  }
  return step ? Next::Step : Next::Continue;
}

std::string GdbServer::registers(Session& s, const std::string& p) {
  DebugTarget& t = *s.target;
  if (p == "g") {
    std::string out;
    for (unsigned n = 0; n < gdb::kRegisterCount; ++n) out += gdb::word_hex(t.read_register(n));
    return out;
  }
  if (p[0] == 'G') {
    if (p.size() != 1 + 8 * gdb::kRegisterCount) return kMalformed;
    std::uint32_t values[gdb::kRegisterCount];
    for (unsigned n = 0; n < gdb::kRegisterCount; ++n) {
      const auto v = gdb::parse_word_hex(std::string_view(p).substr(1 + 8 * n, 8));
      if (!v) return kMalformed;
      values[n] = *v;
    }
    for (unsigned n = 0; n < gdb::kRegisterCount; ++n) t.write_register(n, values[n]);
    return "OK";
  }
  const auto [number_text, value_text] = gdb::split(std::string_view(p).substr(1), '=');
  const auto number = gdb::parse_number(number_text);
  if (!number || *number >= gdb::kRegisterCount) return kMalformed;
  if (p[0] == 'p') return gdb::word_hex(t.read_register(*number));
  const auto value = gdb::parse_word_hex(value_text);
  if (!value) return kMalformed;
  t.write_register(*number, *value);
  return "OK";
}

std::string GdbServer::memory(Session& s, const std::string& p) {
  const auto [range, data] = gdb::split(std::string_view(p).substr(1), ':');
  const auto r = address_length(range);
  if (!r || r->second > kMaxTransfer) return kMalformed;
  const auto [address, length] = *r;
  if (p[0] == 'm') {
    std::vector<std::uint8_t> bytes(length);
    if (const std::string why = s.target->read_memory(address, bytes); !why.empty()) {
      // gdb says only "Cannot access memory": the reason goes to the board's messages
      std::fprintf(stderr, "vboard: GDB's read of %u bytes at 0x%08x: %s\n", length, address, why.c_str());
      std::fflush(stderr);
      return kNoAccess;
    }
    return gdb::to_hex(bytes.data(), bytes.size());
  }
  const auto bytes = p[0] == 'M' ? gdb::from_hex(data) : gdb::unescape_binary(data);
  if (!bytes || bytes->size() != length) return kMalformed;
  if (const std::string why = s.target->write_memory(address, *bytes); !why.empty()) {
    std::fprintf(stderr, "vboard: GDB's write of %u bytes at 0x%08x: %s\n", length, address, why.c_str());
    std::fflush(stderr);
    return kNoAccess;
  }
  return "OK";
}

// "Z/z TYPE,ADDR,KIND": breakpoints (0 software, 1 hardware) and watchpoints (2 write,
// 3 read, 4 access; KIND is the length).
std::string GdbServer::point(Session& s, const std::string& p) {
  if (p.size() < 2 || p[1] < '0' || p[1] > '4') return "";
  const auto kind = static_cast<Point>(p[1] - '0');
  if (p.size() < 3 || p[2] != ',') return kMalformed;
  const auto r = address_length(gdb::split(std::string_view(p).substr(3), ';').first);
  if (!r) return kMalformed;
  const bool done =
      p[0] == 'Z' ? s.target->insert(kind, r->first, r->second) : s.target->remove(kind, r->first, r->second);
  return done ? "OK" : "E0e";  // no free comparator, or nothing to remove there
}

std::string GdbServer::query(Session& s, const std::string& p) {
  if (p.starts_with("qSupported"))
    return "PacketSize=" + hex32(2 * kMaxTransfer + 64) +
           ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+";
  constexpr std::string_view kFeatures = "qXfer:features:read:target.xml:", kMap = "qXfer:memory-map:read::";
  if (p.starts_with(kFeatures)) return xfer(gdb::target_xml(), std::string_view(p).substr(kFeatures.size()));
  if (p.starts_with(kMap)) return xfer(gdb::memory_map_xml(), std::string_view(p).substr(kMap.size()));
  if (p.starts_with("qXfer:")) return "E00";
  if (p == "QStartNoAckMode") return "OK";
  if (p.starts_with("qSymbol")) return "OK";  // no symbols wanted
  if (p.starts_with("qRcmd,")) {
    const auto command = gdb::from_hex(std::string_view(p).substr(6));
    if (!command) return kMalformed;
    return monitor(s, std::string(command->begin(), command->end()));
  }
  return "";
}

std::string GdbServer::monitor(Session& s, const std::string& command) {
  const auto [verb, rest] = gdb::split(command, ' ');
  if (verb == "reset") return monitor_reset(s, std::string(rest));
  if (verb == "sensor") {
    const std::string spec(rest);
    const auto setting = Dht11::parse(spec);
    if (!setting) {
      output(s, "monitor sensor wants T,H (e.g. 23.0,45.0), absent, bad-checksum or stall, not '" + spec + "'\n");
      return kMalformed;
    }
    s.board().parts().sensor.set_setting(*setting);
    output(s, "DHT11: " + spec + " from its next start signal on\n");
    return "OK";
  }
  if (verb == "halt") {  // all-stop: the core is halted whenever the debugger can ask
    output(s, "the core is halted at " + s.board().where(s.target->read_register(static_cast<unsigned>(gdb::Reg::Pc))) +
                  "\n");
    return "OK";
  }
  if (verb == "time") {
    char text[160];
    std::snprintf(text, sizeof text, "simulated time %.9f s (%.9f s since power-on), %llu core cycles\n",
                  s.run.earlier + s.board().seconds(), s.board().seconds(),
                  static_cast<unsigned long long>(s.board().cpu_cycles()));
    output(s, text);
    return "OK";
  }
  if (verb == "power-off") return monitor_power_off(s, std::string(rest));
  if (verb == "mdw") return monitor_read(s, std::string(rest));
  if (verb == "help") {
    output(s,
           "monitor reset [halt|init]  system reset; the core waits at the reset vector\n"
           "monitor reset run          system reset; the core runs from the reset vector at the next continue\n"
           "monitor halt               where the core is halted (in all-stop mode it is, whenever GDB asks)\n"
           "monitor time               simulated time and core cycles\n"
           "monitor sensor SPEC        the DHT11 from now on: T,H (e.g. 23.0,45.0), absent, bad-checksum or stall\n"
           "monitor power-off S        power off for S simulated seconds (backup domain on its battery), then on;\n"
           "                           the core waits at the reset vector\n"
           "monitor mdw ADDR [COUNT]   COUNT words from ADDR as the debugger reads them, or why one cannot be read\n");
    return "OK";
  }
  output(s, "unknown monitor command '" + command + "' (monitor help lists them)\n");
  return kMalformed;
}

std::string GdbServer::monitor_reset(Session& s, const std::string& how) {
  if (!how.empty() && how != "halt" && how != "init" && how != "run") {
    output(s, "monitor reset takes halt, init or run, not '" + how + "'\n");
    return kMalformed;
  }
  s.target->reset_halted();
  output(s, how == "run" ? "system reset; the core runs from the reset vector at the next continue\n"
                         : "system reset; the core waits at the reset vector\n");
  return "OK";
}

// The board is switched off for S seconds and on again: a new board from the same image
// with what a real one keeps (the backup domain, the SPI NOR's contents, the sensor).
std::string GdbServer::monitor_power_off(Session& s, const std::string& seconds) {
  char* end = nullptr;
  const double off = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != '\0' || !(off >= 0 && off <= kMaxRunSeconds)) {
    output(s, "monitor power-off wants the seconds the board stays off (0 to 360000), not '" + seconds + "'\n");
    return kMalformed;
  }
  Run& run = s.run;
  Board& old = *run.board;
  Options o = run.options;
  o.off_seconds = off;
  o.battery_lost = false;
  o.extra["sensor"] = Dht11::spec(old.parts().sensor.setting());
  o.extra.erase("sensor-after");
  std::vector<std::uint8_t> nor = std::move(old.parts().nor.contents());
  s.target.reset();
  try {
    old.finish();
  } catch (const std::exception& e) {
    output(s, std::string("vboard: ") + e.what() + "\n");
  }
  const BackupDomain kept = old.backup();
  run.earlier += old.seconds() + off;
  run.end -= std::min(run.end, old.now());
  run.board.reset();  // one board at a time
  run.board = std::make_unique<Board>(o, &kept);
  if (!nor.empty()) run.board->parts().nor.contents() = std::move(nor);
  s.target = std::make_unique<DebugTarget>(*run.board);
  output(s, "power off for " + seconds + " s, then on; the core waits at the reset vector\n");
  return "OK";
}

// "ADDR [COUNT]": words as the debugger reads them, four a line, or why one cannot be read.
std::string GdbServer::monitor_read(Session& s, const std::string& args) {
  const auto [address_text, count_text] = gdb::split(args, ' ');
  const auto address = gdb::parse_number(address_text.starts_with("0x") ? address_text.substr(2) : address_text);
  const auto count = count_text.empty() ? std::optional<std::uint32_t>(1) : gdb::parse_number(count_text);
  if (!address || !count || *count == 0 || *count > 256) {
    output(s, "monitor mdw wants ADDR [COUNT] in hex (COUNT at most 100), not '" + args + "'\n");
    return kMalformed;
  }
  std::string text;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint32_t at = *address + 4 * i;
    std::uint8_t bytes[4];
    const std::string why = s.target->read_memory(at, bytes);
    if (i % 4 == 0 || !why.empty()) text += (text.empty() || text.back() == '\n' ? "0x" : "\n0x") + hex32(at) + ":";
    if (!why.empty()) {
      text += " cannot be read: " + why + "\n";
      break;
    }
    text += " " + word_text(bytes);
    if (i % 4 == 3 || i + 1 == *count) text += "\n";
  }
  output(s, text);
  return "OK";
}

// vFlashErase:ADDR,LENGTH  vFlashWrite:ADDR:DATA  vFlashDone
std::string GdbServer::flash(Session& s, const std::string& p) {
  if (p == "vFlashDone") return "OK";
  if (p.starts_with("vFlashErase:")) {
    const auto r = address_length(std::string_view(p).substr(12));
    if (!r) return kMalformed;
    return s.target->erase_flash(r->first, r->second).empty() ? "OK" : kNoAccess;
  }
  if (p.starts_with("vFlashWrite:")) {
    const auto [address_text, data] = gdb::split(std::string_view(p).substr(12), ':');
    const auto address = gdb::parse_number(address_text);
    const auto bytes = gdb::unescape_binary(data);
    if (!address || !bytes) return kMalformed;
    return s.target->program_flash(*address, *bytes).empty() ? "OK" : kNoAccess;
  }
  return "";
}

// ------------------------------------------------------------------ running

bool GdbServer::run_until_stop(Session& s, bool step) {
  if (s.board().failed()) {  // the run is over; its state has been shown
    send(s, "W01");
    return false;
  }
  s.interrupted = false;  // a Ctrl-C that came while halted
  for (;;) {
    if (s.board().now() >= s.run.end) {
      s.target->cancel_step();
      say("vboard: the run reached its end at %.6f s\n", s.run.earlier + s.board().seconds());
      send(s, "W00");
      return false;
    }
    if (s.run.interrupted()) {  // SIGINT, SIGTERM: the process ends with that signal
      s.target->cancel_step();
      send(s, "X" + hex2(static_cast<unsigned>(s.run.signal)));
      return false;
    }
    const Tick slice = std::min<Tick>(s.run.end - s.board().now(), Board::ticks_of(kSliceSeconds));
    if (const auto stop = s.target->run(s.board().now() + slice, step)) {
      s.board().console().sync();  // the console file shows what came up to the stop
      if (stop->why == DebugTarget::Stop::Why::Failed) output(s, "vboard: " + s.board().failure() + "\n");
      send(s, stop_reply(s, *stop));
      return true;
    }
    read_some(s, false);
    if (s.closed) return false;
    if (s.interrupted) {
      s.interrupted = false;
      s.target->cancel_step();
      send(s, "T02");  // SIGINT
      return true;
    }
  }
}

std::string GdbServer::stop_reply(Session& s, const DebugTarget::Stop& stop) {
  using Why = DebugTarget::Stop::Why;
  s.watch_stop = stop.why == Why::Watchpoint;
  if (stop.why == Why::Failed) return "T0b";  // SIGSEGV: the state at the fault, to look at
  if (stop.why != Why::Watchpoint) return "T05";
  const char* name = stop.watch == Point::Write ? "watch" : stop.watch == Point::Read ? "rwatch" : "awatch";
  return std::string("T05") + name + ":" + hex32(stop.address) + ";";
}

// ------------------------------------------------------------------ the socket

void GdbServer::send(Session& s, const std::string& payload) {
  s.last = gdb::frame(payload);
  for (std::size_t at = 0; at < s.last.size();) {
    const ssize_t n = ::send(s.fd, s.last.data() + at, s.last.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.closed = true;
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

void GdbServer::output(Session& s, const std::string& text) { send(s, "O" + gdb::to_hex(text)); }

// Reads what the debugger sent (waiting for it when `wait`). False once it has gone or
// a signal ends the run.
bool GdbServer::read_some(Session& s, bool wait) {
  pollfd p{s.fd, POLLIN, 0};
  while (!s.closed) {
    if (s.run.interrupted()) return false;
    // a bounded wait: a signal that lands just before poll() is seen at the next turn
    const int ready = ::poll(&p, 1, wait ? kSignalPollMs : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && wait) continue;
    if (ready <= 0) return true;
    char buf[4096];
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.closed = true;
      break;
    }
    for (auto& e : s.reader.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      if (e.kind == gdb::PacketReader::Event::Kind::Interrupt)
        s.interrupted = true;  // noticed while running; ignored while halted
      else if (e.kind != gdb::PacketReader::Event::Kind::Ack)
        s.events.push_back(std::move(e));
    }
    if (!s.events.empty() || !wait) return true;
  }
  return !s.events.empty();
}

}  // namespace vboard
