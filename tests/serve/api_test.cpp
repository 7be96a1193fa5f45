// The live view's HTTP API against the vboard program serving real images: what the
// panel shows after start-up, a sensor change and a power-off reaching the screen,
// refused requests, a firmware failure, and viewers that read slowly or come in
// too many.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vboard_run.hpp"

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A shared machine may run the board slowly: waits are generous, and end early.
constexpr auto kPatience = 90s;

// `vboard IMAGE --serve 0 --pace N ...`, stopped with SIGTERM at the end.
class LiveView {
 public:
  explicit LiveView(const std::string& image, std::vector<std::string> args = {}, double pace = 10) {
    std::vector<std::string> argv = {
        vboard_run::program().string(), image, "--serve", "0", "--pace", std::to_string(pace)};
    argv.insert(argv.end(), args.begin(), args.end());
    start(argv);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
  }
  ~LiveView() {
    if (pid_ > 0) stop();
  }

  // SIGTERM; the exit status, or -1.
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int port() const { return port_; }
  httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
  httplib::Result post(const std::string& body) { return client_->Post("/control", body, "application/json"); }
  std::string text(const std::string& path) {
    auto r = get(path);
    return r && r->status == 200 ? r->body : "";
  }
  Json state() { return Json::parse(text("/state")); }

  // Polls until `done` holds; false after kPatience.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool screen_shows(const std::string& part) {
    return eventually([&] { return text("/screen.txt").find(part) != std::string::npos; });
  }

 private:
  void start(const std::vector<std::string>& argv) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // the first line names the URL
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 60'000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) << "printed: " << line;
    port_ = std::stoi(m[1]);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

std::string tessaly() { return vboard_run::image("Tessaly").string(); }

// "当前时间 : 19 ：05 ：4" -> 19
int shown_hour(const std::string& screen) {
  std::smatch m;
  if (!std::regex_search(screen, m, std::regex("当前时间 : ([0-9]+) ："))) return -1;
  return std::stoi(m[1]);
}

TEST(LiveView, ShowsTheClockAfterStartUp) {
  LiveView view(tessaly());
  ASSERT_TRUE(view.screen_shows("当前温度 : 23.0℃")) << view.text("/screen.txt");
  // polled: a request can land while the firmware redraws the seconds, and the panel
  // shows a half-drawn cell then
  EXPECT_TRUE(view.screen_shows("当前日期 : 2021年10月18日\n当前时间 : 19 ：05 ：")) << view.text("/screen.txt");
  EXPECT_TRUE(view.screen_shows("当前湿度 : 45.0%")) << view.text("/screen.txt");

  const Json state = view.state();
  EXPECT_EQ(state["status"], "running");
  EXPECT_TRUE(state["failure"].is_null());
  EXPECT_EQ(state["sensor"], "23.0,45.0");
  EXPECT_GT(state["seconds"].get<double>(), 0.3);
  EXPECT_TRUE(state["panel"]["lit"].get<bool>());
  EXPECT_NE(state["panel"]["text"].get<std::string>().find("当前时间"), std::string::npos);

  // the picture, read back by libpng
  vboard_run::ScratchDir dir("live_view_png");
  const auto png = view.get("/screen.png");
  ASSERT_TRUE(png && png->status == 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  std::ofstream(dir / "screen.png", std::ios::binary) << png->body;
  const vboard_run::Picture picture = vboard_run::read_png(dir / "screen.png");
  EXPECT_EQ(picture.width, 240u);
  EXPECT_EQ(picture.height, 320u);
  EXPECT_TRUE(std::any_of(picture.pixels.begin(), picture.pixels.end(), [](std::uint16_t v) { return v != 0; }));

  EXPECT_EQ(view.stop(), 0);
}

TEST(LiveView, SensorChangeReachesTheScreen) {
  LiveView view(tessaly());
  ASSERT_TRUE(view.screen_shows("当前温度 : 23.0℃"));
  const auto r = view.post(R"({"sensor": "30.5,61.0"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["sensor"], "30.5,61.0");
  EXPECT_TRUE(view.screen_shows("当前温度 : 30.5℃")) << view.text("/screen.txt");
  EXPECT_TRUE(view.screen_shows("当前湿度 : 61.0%")) << view.text("/screen.txt");
  EXPECT_EQ(view.state()["sensor"], "30.5,61.0");
}

// Off for an hour: the RTC counts on the battery, and the clock shows 20 h. A flat
// battery brings the calendar back to its first date. A reset keeps the time.
TEST(LiveView, PowerOffTimeReachesTheClock) {
  LiveView view(tessaly());
  ASSERT_TRUE(view.screen_shows("当前时间 : 19 ：05 ："));
  // a new board: the RTC counts power-off time once it runs on its crystal, which starts
  // in 2.5 s and is taken by the next pass
  ASSERT_TRUE(LiveView::eventually([&] { return view.state()["seconds"].get<double>() > 4.0; })) << view.text("/state");
  EXPECT_EQ(view.text("/console.txt"), "") << "a sound board says nothing";
  const double before = view.state()["seconds"];

  auto r = view.post(R"({"power_off_seconds": 3600})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json after = Json::parse(r->body);
  EXPECT_GE(after["seconds"].get<double>(), before + 3600);
  EXPECT_EQ(after["power_cycles"], 1);
  EXPECT_TRUE(LiveView::eventually([&] { return shown_hour(view.text("/screen.txt")) == 20; }))
      << view.text("/screen.txt");

  r = view.post(R"({"reset": true})");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(Json::parse(r->body)["resets"], 1);
  EXPECT_TRUE(view.screen_shows("当前温度 : 23.0℃"));
  EXPECT_TRUE(LiveView::eventually([&] { return shown_hour(view.text("/screen.txt")) == 20; }))
      << view.text("/screen.txt");

  r = view.post(R"({"battery_lost": true})");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(Json::parse(r->body)["power_cycles"], 2);
  EXPECT_TRUE(LiveView::eventually([&] { return shown_hour(view.text("/screen.txt")) == 19; }))
      << view.text("/screen.txt");
  EXPECT_EQ(view.state()["status"], "running");
}

TEST(LiveView, RefusesBadRequests) {
  LiveView view(tessaly());
  struct Case {
    const char* body;
    const char* message;  // part of the answer
  };
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"sensor\": ", "not JSON"},
      {"[1, 2]", "one object"},
      {"{}", "one object"},
      {R"({"reset": true, "battery_lost": true})", "one object"},
      {R"({"heat": 1})", "unknown control"},
      {R"({"sensor": 23})", "wants a string"},
      {R"({"sensor": "hot"})", "\"hot\""},
      {R"({"sensor": "300,45"})", "\"300,45\""},
      {R"({"reset": false})", "only true"},
      {R"({"battery_lost": "yes"})", "only true"},
      {R"({"power_off_seconds": "3600"})", "number"},
      {R"({"power_off_seconds": -1})", "0 to 1e9"},
      {R"({"power_off_seconds": 1e300})", "0 to 1e9"},
  };
  for (const Case& c : cases) {
    const auto r = view.post(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << c.body << " -> " << r->body;
  }
  const auto big = view.post(R"({"sensor": ")" + std::string(10000, 'x') + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  for (const char* path : {"/nope", "/screen.png/x", "/../etc/passwd"}) {
    const auto r = view.get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_NE(r->body.find("no such path"), std::string::npos) << path;
  }
  const auto wrong_method = view.get("/control");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);

  const Json state = view.state();  // nothing of that reached the board
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["sensor"], "23.0,45.0");
  EXPECT_EQ(state["resets"], 0);
  EXPECT_EQ(state["power_cycles"], 0);
}

// An image that executes an undefined instruction: the failure is in /state, the
// server goes on answering, and a reset runs the image again (and fails again).
TEST(LiveView, FirmwareFailureShowsAndTheServerStaysUp) {
  LiveView view((std::filesystem::path(FW_OUTPUT_DIR) / "vboard-testfw" / "vbtest_fault.elf").string());
  ASSERT_TRUE(LiveView::eventually([&] { return view.state()["status"] == "failed"; }));
  Json state = view.state();
  EXPECT_NE(state["failure"].get<std::string>().find("undefined instruction"), std::string::npos) << state.dump();
  EXPECT_EQ(view.get("/screen.txt")->status, 200);

  const auto r = view.post(R"({"reset": true})");
  ASSERT_TRUE(r && r->status == 200);
  state = Json::parse(r->body);
  EXPECT_EQ(state["resets"], 1);
  EXPECT_TRUE(LiveView::eventually([&] { return view.state()["status"] == "failed"; }));
  EXPECT_EQ(view.stop(), 1);
}

// `vboard ARGS...` that must end at once: its exit status and standard error.
std::pair<int, std::string> refused_run(const std::vector<std::string>& args) {
  vboard_run::ScratchDir dir("live_view_cli");
  std::string command = vboard_run::program().string();
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >/dev/null 2>" + (dir / "err").string();
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, vboard_run::slurp(dir / "err")};
}

TEST(LiveView, RefusesBadCommandLines) {
  LiveView view(tessaly());  // holds a port
  const std::string busy = std::to_string(view.port());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{tessaly(), "--serve", "http"}, "--serve wants a TCP port"},
      {{tessaly(), "--serve", "65536"}, "--serve wants a TCP port"},
      {{tessaly(), "--serve", "0", "--pace", "0"}, "--pace wants a factor"},
      {{tessaly(), "--serve", "0", "--pace", "fast"}, "--pace wants a factor"},
      {{tessaly(), "--pace", "2"}, "--pace goes with --serve"},
      {{tessaly(), "--serve", busy}, "cannot listen on 127.0.0.1:" + busy},
  };
  for (const Case& c : cases) {
    const auto [status, err] = refused_run(c.args);
    EXPECT_EQ(status, 2) << c.args.back();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// A socket that asks for the stream and reads nothing. A receive buffer of 0 leaves the
// kernel's default (which it grows as it likes).
int silent_viewer(int port, int receive_buffer = 4096) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return -1;
  // reads up to the end of the headers, so the server has counted this viewer before the
  // next one comes, then reads nothing more
  const timeval patience{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 200")) {
    close(fd);
    return -1;
  }
  return fd;
}

// A ninth /stream request: its status, and its body unless it opened (then its headers
// are enough).
struct Answer {
  int status = 0;
  std::string body;
};
Answer ninth_stream(int port) {
  httplib::Client c("127.0.0.1", port);
  Answer a;
  c.Get(
      "/stream", [&](const httplib::Response& r) { return (a.status = r.status) != 200; },
      [&](const char* data, std::size_t n) { return a.body.append(data, n), true; });
  return a;
}
bool ninth_opens(int port) { return ninth_stream(port).status == 200; }

// Viewers that never read fill their sockets; the board goes on at its pace, other
// requests are answered, and one viewer more than the bound is turned away (at once:
// they hold their places for 5 s after they stopped reading).
TEST(LiveView, ViewersThatDoNotReadNeitherStallTheBoardNorPileUp) {
  LiveView view(tessaly(), {}, 20);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(silent_viewer(view.port()));
  for (int fd : silent) ASSERT_GE(fd, 0);
  const Answer refused = ninth_stream(view.port());
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many viewers"), std::string::npos) << refused.body;

  // a new picture every simulated second, 20 a wall second: their sockets fill up soon
  std::this_thread::sleep_for(3s);
  const double before = view.state()["seconds"];
  std::this_thread::sleep_for(2s);
  const double after = view.state()["seconds"];
  EXPECT_GT(after - before, 1.0) << "the board moved from " << before << " to " << after << " s";
  for (int fd : silent) close(fd);
  // the places come free again
  EXPECT_TRUE(LiveView::eventually([&] { return ninth_opens(view.port()); }));
}

// A viewer that has not read for 5 s loses its place, though it never closes its
// connection, whatever its receive buffer takes in the meantime and at any pace. Eight
// silent viewers hold every place; the first place comes free between 5 s after the
// first one's last read (they all connect after `start`) and a bound close to it, well
// before what filling a default-sized receive buffer takes (15 s at pace 20, 50 s at 1).
TEST(LiveView, AViewerThatStopsReadingLosesItsPlace) {
  // generous for a loaded machine under the sanitizers, yet well below those
  constexpr auto kFreedBy = 10s;
  struct Case {
    double pace;
    int receive_buffer;  // 0: the kernel's default
  };
  for (const Case& c : {Case{20, 4096}, Case{20, 0}, Case{1, 0}}) {
    SCOPED_TRACE("pace " + std::to_string(c.pace) + ", receive buffer " + std::to_string(c.receive_buffer));
    LiveView view(tessaly(), {}, c.pace);
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(silent_viewer(view.port(), c.receive_buffer));
    for (int fd : silent) ASSERT_GE(fd, 0);
    EXPECT_FALSE(ninth_opens(view.port())) << "a ninth viewer while eight hold their places";
    const auto end = start + kFreedBy + 5s;
    while (std::chrono::steady_clock::now() < end && !ninth_opens(view.port())) std::this_thread::sleep_for(100ms);
    const auto freed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(freed, 5s) << "a place came free before 5 s of silence";
    EXPECT_LE(freed, kFreedBy) << "the first place came free "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(freed).count()
                               << " ms after the eight silent viewers connected";
    for (int fd : silent) close(fd);
  }
}

// The simulated seconds of the last "state" event in `stream` (read so far), or -1.
double last_state_seconds(const std::string& stream) {
  const std::string head = "event: state\ndata: ";
  double seconds = -1;
  for (std::size_t at = stream.find(head); at != std::string::npos; at = stream.find(head, at + 1)) {
    const std::size_t end = stream.find('\n', at + head.size());
    if (end == std::string::npos) break;
    seconds = Json::parse(stream.substr(at + head.size(), end - at - head.size()))["seconds"];
  }
  return seconds;
}

// A viewer that reads a little every 2 s, far slower than the stream comes, keeps its
// place for as long as it reads, with a small receive buffer that the server's writes
// have long filled: it gets fewer events, and the stream goes on once it reads faster.
TEST(LiveView, AViewerThatReadsSlowlyKeepsItsPlace) {
  LiveView view(tessaly(), {}, 20);
  const int fd = silent_viewer(view.port());
  ASSERT_GE(fd, 0);
  std::string stream;
  std::array<char, 64 * 1024> buffer{};
  const auto read_some = [&](std::size_t most) {
    const ssize_t n = recv(fd, buffer.data(), most, 0);
    if (n > 0) stream.append(buffer.data(), static_cast<std::size_t>(n));
    return n > 0;
  };
  const auto slow_end = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < slow_end) {
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(read_some(100)) << "the stream ended while its viewer read slowly";
  }
  // a dropped stream would still hand over what it had sent, then end
  const double now = view.state()["seconds"];
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until && last_state_seconds(stream) < now)
    ASSERT_TRUE(read_some(buffer.size())) << "the stream ended once its viewer read again, at "
                                          << last_state_seconds(stream) << " s of the board's " << now;
  EXPECT_GE(last_state_seconds(stream), now) << "no state of " << now << " s within " << kPatience.count() << " s";
  close(fd);
}

}  // namespace
