#include "serve/server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "serve/control.hpp"
#include "serve/page_assets.hpp"
#include "serve/read_progress.hpp"

namespace vboard::serve {

namespace {

using Json = nlohmann::json;

// How long a stream may stay silent before a comment line tells the viewer it is alive.
constexpr auto kStreamBeat = std::chrono::milliseconds(500);
constexpr std::size_t kMaxBody = 4096;
constexpr std::chrono::seconds kStalled{5};
constexpr int kSendBuffer = 32 * 1024;  // the kernel doubles it
// What a viewer may have unread before it gets more (an event larger than this goes out
// once it has read everything), and how often the stream looks again while it waits.
constexpr std::uint64_t kUnreadMost = 16 * 1024;
constexpr auto kReadLook = std::chrono::milliseconds(100);
// Stream threads plus those for the short requests.
constexpr std::size_t kThreads = Server::kMaxViewers + 8;

// The console may carry bytes that are no UTF-8: they are replaced, not refused.
std::string dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

Json state_json(const Snapshot& s, double pace) {
  Json panel = {{"frame", s.panel ? s.panel->number : 0},
                {"lit", s.panel && s.panel->lit},
                {"text", s.panel ? s.panel->text : ""}};
  return {{"seconds", s.seconds},
          {"status", s.failed ? "failed" : "running"},
          {"failure", s.failed ? Json(s.failure) : Json(nullptr)},
          {"sensor", s.sensor},
          {"panel", std::move(panel)},
          {"pace", pace},
          {"pace_reached", s.pace_reached ? Json(*s.pace_reached) : Json(nullptr)},
          {"resets", s.resets},
          {"power_cycles", s.power_cycles},
          {"console_bytes", s.console_bytes}};
}

std::string event(std::string_view name, const Json& data) {
  return "event: " + std::string(name) + "\ndata: " + dump(data) + "\n\n";
}

// What one stream has sent so far.
struct Sent {
  std::uint64_t version = 0, frame = 0, console = 0;
};

// How far its viewer has read, and when that last moved (or it had read everything).
struct Reader {
  std::optional<ReadProgress> progress;
  std::uint64_t read = 0;
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
};

std::string events(const Snapshot& s, const LiveBoard& live, double pace, Sent& sent) {
  std::string out;
  if (s.version != sent.version) out += event("state", state_json(s, pace));
  if (s.panel && s.panel->number != sent.frame)
    out += event("frame", {{"frame", s.panel->number}, {"png", base64(s.panel->png)}, {"text", s.panel->text}});
  if (s.console_bytes != sent.console) {
    const LiveBoard::ConsoleText c = live.console_since(sent.console);
    out += event("console", {{"from", c.from}, {"text", c.text}});
    sent.console = c.from + c.text.size();
  }
  sent.version = s.version;
  if (s.panel) sent.frame = s.panel->number;
  return out;
}

// One step of a stream; false ends it. The first step sends everything, later ones what
// changed, or a beat. A viewer that has not read for kStalled while it had something
// to read loses its place; while it has kUnreadMost unread it gets nothing more, so the
// server never waits on it and it gets the latest when it reads again.
bool feed(const LiveBoard& live, double pace, Sent& sent, Reader& reader, httplib::DataSink& sink) {
  const std::optional<Reading> sample = reader.progress ? reader.progress->sample() : std::nullopt;
  const Reading reading = sample.value_or(Reading{});
  const auto now = std::chrono::steady_clock::now();
  if (sample && (reading.read != reader.read || reading.unread == 0)) {
    reader.read = reading.read;
    reader.moved = now;
  } else if (sample && now - reader.moved >= kStalled) {
    return false;
  }
  const Snapshot s = sent.version ? live.wait_newer(sent.version, kStreamBeat) : live.snapshot();
  if (live.stopping()) return false;
  Sent next = sent;
  std::string out = events(s, live, pace, next);
  if (out.empty()) out = ": beat\n\n";
  if (reading.unread > 0 && reading.unread + out.size() > kUnreadMost) {
    std::this_thread::sleep_for(kReadLook);
    return true;
  }
  sent = next;
  return sink.write(out.data(), out.size());
}

std::string_view content_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Answers that change from one moment to the next.
void fresh(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

}  // namespace

Server::Server(LiveBoard& live, const Options& options)
    : live_(live), pace_(options.pace), http_(std::make_unique<httplib::Server>()) {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http_->set_payload_max_length(kMaxBody);
  // SO_REUSEADDR only: cpp-httplib's default, SO_REUSEPORT, would let a second program
  // take the same port and get half of the requests
  http_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Inherited by every accepted connection: a send that moves nothing for kStalled
    // fails, and the stream ends there. Where the kernel tells how far a viewer has read
    // (ReadProgress), the stream does not send that much; without it this is what drops
    // a viewer that stopped reading, and the small buffer makes it fill soon.
    const timeval stalled{kStalled.count(), 0};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
    const int buffer = kSendBuffer;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  });
  routes();
}

Server::~Server() = default;

int Server::bind(unsigned port) {
  const int bound = port == 0
                        ? http_->bind_to_any_port("127.0.0.1")
                        : (http_->bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
  if (bound < 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  return bound;
}

void Server::run() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

void Server::routes() {
  httplib::Server& h = *http_;
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    const std::string path = asset.name == "index.html" ? "/" : "/" + std::string(asset.name);
    h.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      // the page loads nothing from anywhere else
      res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:");
      res.set_content(asset.bytes.data(), asset.bytes.size(), std::string(content_type(asset.name)));
    });
  }
  h.Get("/screen.png", [this](const httplib::Request&, httplib::Response& res) {
    const Snapshot s = live_.snapshot();
    fresh(res);
    res.set_content(reinterpret_cast<const char*>(s.panel->png.data()), s.panel->png.size(), "image/png");
  });
  h.Get("/screen.txt", [this](const httplib::Request&, httplib::Response& res) {
    fresh(res);
    res.set_content(live_.snapshot().panel->text, "text/plain; charset=utf-8");
  });
  h.Get("/console.txt", [this](const httplib::Request&, httplib::Response& res) {
    fresh(res);
    res.set_content(live_.console_since(0).text, "text/plain; charset=utf-8");
  });
  h.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    fresh(res);
    res.set_content(dump(state_json(live_.snapshot(), pace_)) + "\n", "application/json");
  });
  h.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) { stream(req, res); });
  h.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
    const ParsedControl parsed = parse_control(req.body);
    if (!parsed.control) return refuse(res, 400, parsed.error);
    try {
      res.set_content(dump(state_json(live_.apply(*parsed.control), pace_)) + "\n", "application/json");
    } catch (const std::exception& e) {
      refuse(res, 503, e.what());
    }
  });
  h.Get("/control", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    refuse(res, 405, "/control takes a POST with a JSON body");
  });
  h.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) return refuse(res, 404, "no such path: " + req.path);
    if (res.status == 413) return refuse(res, 413, "the body is longer than " + std::to_string(kMaxBody) + " bytes");
    refuse(res, res.status, res.status == 400 ? "malformed request" : "request refused");
  });
}

void Server::stream(const httplib::Request& req, httplib::Response& res) {
  if (++viewers_ > kMaxViewers) {
    --viewers_;
    return refuse(res, 503, "too many viewers at once (at most " + std::to_string(kMaxViewers) + ")");
  }
  fresh(res);
  auto sent = std::make_shared<Sent>();
  auto reader = std::make_shared<Reader>();
  reader->progress = ReadProgress::open({req.local_addr, req.local_port}, {req.remote_addr, req.remote_port});
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, sent, reader](std::size_t, httplib::DataSink& sink) { return feed(live_, pace_, *sent, *reader, sink); },
      [this](bool) { --viewers_; });
}

// ---------------------------------------------------------------- the program

int serve(const Options& options) {
  // SIGINT and SIGTERM go to one thread that stops the server; every other thread,
  // started after this, has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a viewer that went away is no reason to end

  LiveBoard live(options);
  Server server(live, options);
  const int port = server.bind(*options.serve);
  std::printf("vboard: live view of %s on http://127.0.0.1:%d/ (pace %g; Ctrl-C stops)\n", options.image.c_str(), port,
              options.pace);
  std::fflush(stdout);
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  server.run();
  kill(getpid(), SIGTERM);  // wakes the waiter when the server ended on its own
  waiter.join();
  live.stop();
  const Snapshot last = live.snapshot();
  return last.failed ? 1 : 0;
}

}  // namespace vboard::serve
