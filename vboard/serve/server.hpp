// The live view's HTTP server (cpp-httplib) on 127.0.0.1:
//   GET  /               the page (and its /style.css, /app.js)
//   GET  /screen.png     the panel now
//   GET  /screen.txt     the panel's text now, as --screen-text gives it
//   GET  /console.txt    the console so far
//   GET  /state          JSON: simulated seconds, status, failure, sensor, panel, counters
//   GET  /stream         Server-Sent Events: "state", "frame" (PNG as base64 and the text)
//                        and "console" (the text added), each when it changes
//   POST /control        JSON, one of the forms in control.hpp
// Malformed requests get 400 with a message, unknown paths 404. At most kMaxViewers
// streams at once; a viewer that reads slowly gets fewer frames, the latest ones, and
// one that has read nothing for 5 s while it had something to read is dropped.
#pragma once

#include <atomic>
#include <memory>

#include "options.hpp"
#include "serve/live_board.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace vboard::serve {

class Server {
 public:
  static constexpr int kMaxViewers = 8;

  Server(LiveBoard& live, const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and returns the port; throws when it cannot.
  int bind(unsigned port);
  // Answers requests until stop() is called (from another thread).
  void run();
  void stop();

 private:
  void routes();
  void stream(const httplib::Request& request, httplib::Response& response);

  LiveBoard& live_;
  double pace_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<int> viewers_{0};
};

// `vboard IMAGE --serve PORT`: the live view until SIGINT or SIGTERM. Returns the
// exit status.
int serve(const Options& options);

}  // namespace vboard::serve
