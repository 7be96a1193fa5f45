// vboard IMAGE.elf [options]: runs a firmware image on the virtual board.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "debug/gdb_server.hpp"
#include "scenario/command.hpp"
#include "serve/server.hpp"
#include "stm32f103ze.hpp"

namespace {

// SIGINT and SIGTERM end the run like a power-off: everything the run made is saved.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<vboard::Board*> g_board{nullptr};

extern "C" void on_stop_signal(int signal) {
  g_signal = signal;
  if (vboard::Board* board = g_board.load()) board->request_stop();
}

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The board the signal handler stops, for as long as it exists.
struct StopTarget {
  explicit StopTarget(vboard::Board& board) { g_board = &board; }
  ~StopTarget() { g_board = nullptr; }
  StopTarget(const StopTarget&) = delete;
  StopTarget& operator=(const StopTarget&) = delete;
};

int run(vboard::Board& board, const vboard::Options& options) {
  const StopTarget target(board);
  if (g_signal) board.request_stop();  // came while the board was being built
  int status = board.run(options.seconds);
  if (g_signal) {
    std::fprintf(stderr, "vboard: interrupted at %.3f simulated seconds\n", board.seconds());
    status = 128 + g_signal;
  }
  board.finish();
  return status;
}

// Under --gdb a signal is seen between slices of the run and while waiting for the
// debugger (a power-off replaces the board, so the handler does not hold one).
int debug(vboard::GdbServer& gdb, std::unique_ptr<vboard::Board>& board, const vboard::Options& options) {
  int status = gdb.serve(board, options, g_signal);
  if (g_signal) {
    std::fprintf(stderr, "vboard: interrupted at %.3f simulated seconds\n", board->seconds());
    status = 128 + g_signal;
  }
  board->finish();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vboard::Options options;
  vboard::scenario::Command testing;  // --scenario, --expect-screen, --sweep, ...
  try {
    testing = vboard::scenario::take_arguments(argc, argv);
    std::vector<const char*> rest;
    for (const std::string& arg : testing.rest) rest.push_back(arg.c_str());
    options = vboard::parse_options(static_cast<int>(rest.size()), rest.data());
  } catch (const vboard::HelpRequested&) {
    std::fputs((vboard::usage() + vboard::scenario::usage()).c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n%s", e.what(), (vboard::usage() + vboard::scenario::usage()).c_str());
    return 2;
  }
  // a test run ends at once on a signal: nothing of it is worth saving
  if (!testing.active()) catch_stop_signals();
  try {
    if (testing.active()) return vboard::scenario::run(testing, options);
    if (options.serve) return vboard::serve::serve(options);
    std::optional<vboard::GdbServer> gdb;  // before the board: a port in use ends it here
    if (options.gdb_port) gdb.emplace(*options.gdb_port);
    auto board = std::make_unique<vboard::Board>(options);
    const int status = gdb ? debug(*gdb, board, options) : run(*board, options);
    if (options.stats) board->print_stats();
    if (!board->profiler().empty()) std::fputs(board->profiler().report().c_str(), stderr);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 2;
  }
}
