#include "debug/gdb_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "debug/target_description.hpp"
#include "models/dht11.hpp"

namespace vboard {

namespace {

constexpr double kSliceSeconds = 0.02;   // simulated time between looks for a Ctrl-C
constexpr std::uint32_t kMaxTransfer = 0x4000;  // bytes per memory packet
constexpr const char* kMalformed = "E01";
constexpr const char* kNoAccess = "E14";  // EFAULT, as for memory outside the map

using Point = DebugTarget::Point;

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

struct GdbServer::Session {
  Session(Board& b, double seconds, int socket)
      : board(b), target(b), end(static_cast<Tick>(seconds * kTickHz + 0.5)), fd(socket) {}
  ~Session() { ::close(fd); }
  Board& board;
  DebugTarget target;
  Tick end;  // the run ends at this tick
  int fd;
  gdb::PacketReader reader;
  std::deque<gdb::PacketReader::Event> events;
  std::string last;  // the last packet sent, again after a '-'
  bool acks = true;
  bool closed = false;
  bool interrupted = false;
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

int GdbServer::serve(Board& board, double seconds) {
  std::fprintf(stderr, "vboard: waiting for GDB on 127.0.0.1:%d (target remote :%d)\n", port_, port_);
  std::fflush(stderr);
  int fd;
  while ((fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("--gdb: accept failed: ") + std::strerror(errno));
  ::close(listener_);  // one debugger per run
  listener_ = -1;
  Session s(board, seconds, fd);
  std::fprintf(stderr, "vboard: GDB connected; the core waits at the reset vector\n");
  std::fflush(stderr);
  for (;;) {
    if (s.events.empty() && !read_some(s, true)) return finish_detached(s);
    const auto event = std::move(s.events.front());
    s.events.pop_front();
    using Kind = gdb::PacketReader::Event::Kind;
    if (event.kind == Kind::BadChecksum && s.acks) ::send(s.fd, "-", 1, MSG_NOSIGNAL);
    if (event.kind == Kind::Nak && !s.last.empty()) ::send(s.fd, s.last.data(), s.last.size(), MSG_NOSIGNAL);
    if (event.kind != Kind::Packet) continue;
    if (s.acks) ::send(s.fd, "+", 1, MSG_NOSIGNAL);
    const Next next = handle(s, event.payload);
    switch (next) {
      case Next::Stay:
        break;
      case Next::Continue:
      case Next::Step:
        if (!run_until_stop(s, next == Next::Step)) return s.closed ? finish_detached(s) : (s.board.failed() ? 1 : 0);
        break;
      case Next::Detach:
        return finish_detached(s);
      case Next::Kill:
        std::fprintf(stderr, "vboard: killed by GDB at %.6f s\n", s.board.seconds());
        return 0;
    }
  }
}

// ------------------------------------------------------------------ packets

GdbServer::Next GdbServer::handle(Session& s, const std::string& p) {
  const std::string args = p.size() > 1 ? p.substr(1) : "";
  switch (p.empty() ? '\0' : p[0]) {
    case '?':
      send(s, s.board.failed() ? "T0b" : "T05");
      return Next::Stay;
    case 'g': case 'G': case 'p': case 'P':
      send(s, registers(s, p));
      return Next::Stay;
    case 'm': case 'M': case 'X':
      send(s, memory(s, p));
      return Next::Stay;
    case 'Z': case 'z':
      send(s, point(s, p));
      return Next::Stay;
    case 'c': case 'C':
      return resume(s, p[0] == 'c' ? args : std::string(gdb::split(args, ';').second), false);
    case 's': case 'S':
      return resume(s, p[0] == 's' ? args : std::string(gdb::split(args, ';').second), true);
    case 'D':
      send(s, "OK");
      return Next::Detach;
    case 'k':
      return Next::Kill;
    case 'H':
      send(s, "OK");  // one thread
      return Next::Stay;
    case 'q': case 'Q':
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
    s.target.write_register(static_cast<unsigned>(gdb::Reg::Pc), *pc);
  }
  return step ? Next::Step : Next::Continue;
}

std::string GdbServer::registers(Session& s, const std::string& p) {
  DebugTarget& t = s.target;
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
    if (!s.target.read_memory(address, bytes).empty()) return kNoAccess;
    return gdb::to_hex(bytes.data(), bytes.size());
  }
  const auto bytes = p[0] == 'M' ? gdb::from_hex(data) : gdb::unescape_binary(data);
  if (!bytes || bytes->size() != length) return kMalformed;
  return s.target.write_memory(address, *bytes).empty() ? "OK" : kNoAccess;
}

// "Z/z TYPE,ADDR,KIND": breakpoints (0 software, 1 hardware) and watchpoints (2 write,
// 3 read, 4 access; KIND is the length).
std::string GdbServer::point(Session& s, const std::string& p) {
  if (p.size() < 2 || p[1] < '0' || p[1] > '4') return "";
  const auto kind = static_cast<Point>(p[1] - '0');
  if (p.size() < 3 || p[2] != ',') return kMalformed;
  const auto r = address_length(gdb::split(std::string_view(p).substr(3), ';').first);
  if (!r) return kMalformed;
  const bool done = p[0] == 'Z' ? s.target.insert(kind, r->first, r->second) : s.target.remove(kind, r->first, r->second);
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
  if (command == "reset" || command == "reset halt") {
    s.target.reset_halted();
    output(s, "system reset; the core waits at the reset vector\n");
    return "OK";
  }
  if (command.starts_with("sensor ")) {
    const std::string spec = command.substr(7);
    const auto setting = Dht11::parse(spec);
    auto* sensor = dynamic_cast<Dht11*>(s.board.find("DHT11"));
    if (!setting || !sensor) {
      output(s, "monitor sensor wants T,H (e.g. 23.0,45.0), absent, bad-checksum or stall, not '" + spec + "'\n");
      return "E01";
    }
    sensor->set_setting(*setting);
    output(s, "DHT11: " + spec + " from its next start signal on\n");
    return "OK";
  }
  if (command == "help") {
    output(s,
           "monitor reset         system reset; the core waits at the reset vector\n"
           "monitor sensor SPEC   the DHT11 from now on: T,H (e.g. 23.0,45.0), absent, bad-checksum or stall\n");
    return "OK";
  }
  output(s, "unknown monitor command '" + command + "' (monitor help lists them)\n");
  return "E01";
}

// vFlashErase:ADDR,LENGTH  vFlashWrite:ADDR:DATA  vFlashDone
std::string GdbServer::flash(Session& s, const std::string& p) {
  if (p == "vFlashDone") return "OK";
  if (p.starts_with("vFlashErase:")) {
    const auto r = address_length(std::string_view(p).substr(12));
    if (!r) return kMalformed;
    return s.target.erase_flash(r->first, r->second).empty() ? "OK" : kNoAccess;
  }
  if (p.starts_with("vFlashWrite:")) {
    const auto [address_text, data] = gdb::split(std::string_view(p).substr(12), ':');
    const auto address = gdb::parse_number(address_text);
    const auto bytes = gdb::unescape_binary(data);
    if (!address || !bytes) return kMalformed;
    return s.target.program_flash(*address, *bytes).empty() ? "OK" : kNoAccess;
  }
  return "";
}

// ------------------------------------------------------------------ running

bool GdbServer::run_until_stop(Session& s, bool step) {
  if (s.board.failed()) {  // the run is over; its state has been shown
    send(s, "W01");
    return false;
  }
  s.interrupted = false;  // a Ctrl-C that came while halted
  for (;;) {
    if (s.board.now() >= s.end) {
      s.target.cancel_step();
      std::fprintf(stderr, "vboard: the run reached its end at %.6f s\n", s.board.seconds());
      send(s, "W00");
      return false;
    }
    const Tick slice = std::min<Tick>(s.end - s.board.now(), static_cast<Tick>(kSliceSeconds * kTickHz));
    if (const auto stop = s.target.run(s.board.now() + slice, step)) {
      if (stop->why == DebugTarget::Stop::Why::Failed) output(s, "vboard: " + s.board.failure() + "\n");
      send(s, stop_reply(s, *stop));
      return true;
    }
    read_some(s, false);
    if (s.closed) return false;
    if (s.interrupted) {
      s.interrupted = false;
      s.target.cancel_step();
      send(s, "T02");  // SIGINT
      return true;
    }
  }
}

std::string GdbServer::stop_reply(Session&, const DebugTarget::Stop& stop) {
  using Why = DebugTarget::Stop::Why;
  if (stop.why == Why::Failed) return "T0b";  // SIGSEGV: the state at the fault, to look at
  if (stop.why != Why::Watchpoint) return "T05";
  const char* name = stop.watch == Point::Write ? "watch" : stop.watch == Point::Read ? "rwatch" : "awatch";
  return std::string("T05") + name + ":" + hex32(stop.address) + ";";
}

int GdbServer::finish_detached(Session& s) {
  s.target.clear_points();
  s.target.cancel_step();
  std::fprintf(stderr, "vboard: GDB %s; the run goes on\n", s.closed ? "disconnected" : "detached");
  std::fflush(stderr);
  if (s.board.failed()) return 1;
  if (s.board.now() >= s.end) return 0;
  return s.board.run_until(s.end) == Board::RunEnd::Failed ? 1 : 0;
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

// Reads what the debugger sent (waiting for it when `wait`). False once it has gone.
bool GdbServer::read_some(Session& s, bool wait) {
  pollfd p{s.fd, POLLIN, 0};
  while (!s.closed) {
    const int ready = ::poll(&p, 1, wait ? -1 : 0);
    if (ready < 0 && errno == EINTR) continue;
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
