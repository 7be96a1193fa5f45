// vboard --gdb at the protocol level, for what gdb never sends: malformed packets,
// memory outside the map; and Ctrl-C, detach and a port in use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "debug_board.hpp"

namespace {

using gdb_test::DebugBoard;
using gdb_test::RawClient;
using vboard_run::ScratchDir;

// Each request, the reply it gets; the server stays up throughout.
TEST(GdbProtocol, BadRequestsGetErrorRepliesAndTheServerStaysUp) {
  ScratchDir dir("gdb-protocol");
  DebugBoard board(dir, "Tessaly", {"--seconds", "1"});
  RawClient client(board.port());
  const struct {
    const char* request;
    const char* reply;  // a regular expression
  } cases[] = {
      {"m20000000,4", "[0-9a-f]{8}"},   // SRAM
      {"m08000000,8", "[0-9a-f]{16}"},  // flash: the vector table
      {"m40021000,4", "[0-9a-f]{8}"},   // RCC_CR through its model
      {"mzz,4", "E01"},                 // malformed numbers
      {"m20000000", "E01"},             // no length
      {"m 20000000,4", "E01"},          // stray blank
      {"m30000000,4", "E14"},           // nothing mapped there
      {"m2000fffe,4", "E14"},           // runs off the end of SRAM
      {"m40000000,4", "E14"},           // a peripheral window with no model there (TIM2)
      {"M30000000,2:0000", "E14"},
      {"M08000000,2:0000", "E14"},          // flash only through the flash commands
      {"M20000000,2:00", "E01"},            // data shorter than the length
      {"vFlashErase:08000100,100", "E14"},  // not on page boundaries
      {"vFlashWrite:09000000:x", "E14"},    // outside the flash
      {"pff", "E01"},                       // no such register
      {"Z1,zz,2", "E01"},
      {"Z9,08000000,2", ""},      // unknown kinds are not supported
      {"qRcmd,6e6f7065", "E01"},  // "monitor nope": a message, then the error
      {"p0f", "[0-9a-f]{8}"},     // still answering
  };
  for (const auto& c : cases)
    EXPECT_TRUE(std::regex_match(client.request(c.request), std::regex(c.reply))) << c.request;
  client.send_raw("$m20000000,4#00");  // wrong checksum
  EXPECT_EQ(client.receive(), "-");
}

TEST(GdbProtocol, HardwareBreakpointsAndWatchpointsAreLimitedAsOnTheChip) {
  ScratchDir dir("gdb-limits");
  DebugBoard board(dir, "Tessaly", {"--seconds", "1"});
  RawClient client(board.port());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(client.request("Z1,080001" + std::to_string(10 + 2 * i) + ",2"), "OK");
  EXPECT_EQ(client.request("Z1,08000200,2"), "E0e");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.request("Z2,2000010" + std::to_string(i) + ",1"), "OK");
  EXPECT_EQ(client.request("Z3,20000200,4"), "E0e");
  EXPECT_EQ(client.request("z2,20000100,1"), "OK");
  EXPECT_EQ(client.request("Z4,20000200,4"), "OK");
}

// Ctrl-C halts a running target; detach lets the run go on to its end.
TEST(GdbProtocol, InterruptThenDetachLetsTheRunFinish) {
  ScratchDir dir("gdb-detach");
  // long enough that the halt always lands inside the run, however fast the machine
  DebugBoard board(dir, "Tessaly", {"--seconds", "20", "--stats"});
  RawClient client(board.port());
  client.send("c");
  EXPECT_EQ(client.receive(), "+");
  usleep(200'000);
  client.send_raw("\x03");
  EXPECT_TRUE(std::regex_match(client.receive(), std::regex(R"(\$T02#[0-9a-f]{2})")));
  EXPECT_EQ(client.request("D"), "OK");
  EXPECT_EQ(board.wait(), 0) << board.err();
  EXPECT_TRUE(std::regex_search(board.err(), std::regex(R"(GDB detached at [0-9.]+ s; the run goes on)")))
      << board.err();
  EXPECT_TRUE(std::regex_search(board.err(), std::regex(R"(simulated 20\.000 s)"))) << board.err();
}

TEST(GdbProtocol, PortInUseEndsBeforeTheRun) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &size);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  ScratchDir dir("gdb-port");
  vboard_run::Request request{.image = "Tessaly", .seconds = 1, .args = {"--gdb", port}, .time_limit = 30};
  const auto result = vboard_run::run(dir, "port", request);
  ::close(taken);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("--gdb: cannot listen on 127.0.0.1:" + port + ": Address already in use"),
            std::string::npos)
      << result.err;
}

}  // namespace
