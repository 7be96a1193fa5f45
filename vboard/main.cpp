// vboard IMAGE.elf [options]: runs a firmware image on the virtual board.
#include <cstdio>
#include <exception>
#include <optional>

#include "board.hpp"
#include "debug/gdb_server.hpp"

int main(int argc, char** argv) {
  vboard::Options options;
  try {
    options = vboard::parse_options(argc, argv);
  } catch (const vboard::HelpRequested&) {
    std::fputs(vboard::usage().c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n%s", e.what(), vboard::usage().c_str());
    return 2;
  }
  try {
    std::optional<vboard::GdbServer> gdb;  // before the board: a port in use ends it here
    if (options.gdb_port) gdb.emplace(*options.gdb_port);
    vboard::Board board(options);
    const int status = gdb ? gdb->serve(board, options.seconds) : board.run(options.seconds);
    board.finish();
    if (options.stats) board.print_stats();
    if (!board.profiler().empty()) std::fputs(board.profiler().report().c_str(), stderr);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 2;
  }
}
