// How far a viewer has read what the server sent it, from the kernel's view of both ends
// of a TCP connection on this machine (sock_diag, as `ss` shows them; no privileges
// needed). The send buffers say nothing of it: on loopback the viewer's socket takes
// everything into its receive buffer at once, read or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vboard::serve {

// An IPv4 address and port as cpp-httplib gives them ("127.0.0.1", 8080).
struct Endpoint {
  std::string address;
  int port = 0;
};

struct Reading {
  std::uint64_t read = 0;    // bytes the viewer's program has taken from its socket so far
  std::uint64_t unread = 0;  // bytes written by the server that it has not taken yet
};

class ReadProgress {
 public:
  // None when the kernel cannot be asked (no sock_diag, or not IPv4).
  static std::optional<ReadProgress> open(const Endpoint& server, const Endpoint& viewer);

  ReadProgress(ReadProgress&& other) noexcept;
  ReadProgress& operator=(ReadProgress&& other) noexcept;
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;
  ~ReadProgress();

  // None when either end is gone or the kernel does not answer.
  std::optional<Reading> sample() const;

 private:
  struct Ends {
    std::uint32_t server_address, viewer_address;  // network order
    std::uint16_t server_port, viewer_port;        // host order
  };
  ReadProgress(int netlink, Ends ends) : netlink_(netlink), ends_(ends) {}

  int netlink_;
  Ends ends_;
};

}  // namespace vboard::serve
