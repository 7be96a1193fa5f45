#include "serve/read_progress.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vboard::serve {

namespace {

// One end of the connection as the kernel keeps it.
struct EndQueues {
  std::uint64_t receive_queue = 0;  // arrived, not yet read by its program
  std::uint64_t send_queue = 0;     // written, not yet acknowledged by the other end
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_acked = 0;  // by the other end
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The socket whose own end is (local, local_port) and whose other end is (remote, remote_port).
std::optional<EndQueues> ask(int netlink, std::uint32_t local, std::uint16_t local_port, std::uint32_t remote,
                             std::uint16_t remote_port) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(local_port);
  request.body.id.idiag_dport = htons(remote_port);
  request.body.id.idiag_src[0] = local;
  request.body.id.idiag_dst[0] = remote;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (send(netlink, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = recv(netlink, answer.data(), answer.size(), 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  auto* message = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
  EndQueues end{message->idiag_rqueue, message->idiag_wqueue, 0, 0};
  int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type != INET_DIAG_INFO) continue;
    tcp_info info{};
    std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
    end.bytes_received = info.tcpi_bytes_received;
    end.bytes_acked = info.tcpi_bytes_acked;
    return end;
  }
  return std::nullopt;  // a kernel too old to count the bytes received
}

std::optional<std::uint32_t> address(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

}  // namespace

std::optional<ReadProgress> ReadProgress::open(const Endpoint& server, const Endpoint& viewer) {
  const auto server_address = address(server.address);
  const auto viewer_address = address(viewer.address);
  if (!server_address || !viewer_address) return std::nullopt;
  const int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return std::nullopt;
  // a receive that never ends would hold the stream forever
  const timeval patience{1, 0};
  setsockopt(netlink, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ReadProgress progress(netlink, {*server_address, *viewer_address, static_cast<std::uint16_t>(server.port),
                                  static_cast<std::uint16_t>(viewer.port)});
  if (!progress.sample()) return std::nullopt;
  return progress;
}

ReadProgress::ReadProgress(ReadProgress&& other) noexcept : netlink_(other.netlink_), ends_(other.ends_) {
  other.netlink_ = -1;
}

ReadProgress& ReadProgress::operator=(ReadProgress&& other) noexcept {
  std::swap(netlink_, other.netlink_);
  std::swap(ends_, other.ends_);
  return *this;
}

ReadProgress::~ReadProgress() {
  if (netlink_ >= 0) close(netlink_);
}

std::optional<Reading> ReadProgress::sample() const {
  const Ends& e = ends_;
  // the viewer's end first: what was written by the time the server's end is asked is
  // never less than what had been read
  const auto viewer = ask(netlink_, e.viewer_address, e.viewer_port, e.server_address, e.server_port);
  if (!viewer) return std::nullopt;
  const auto server = ask(netlink_, e.server_address, e.server_port, e.viewer_address, e.viewer_port);
  if (!server) return std::nullopt;
  // The two queues overlap by what arrived and is not acknowledged yet: count from the ends.
  const std::uint64_t written = server->bytes_acked + server->send_queue;
  const std::uint64_t read = viewer->bytes_received - viewer->receive_queue;
  return Reading{read, written - read};
}

}  // namespace vboard::serve
