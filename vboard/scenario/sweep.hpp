// --sweep N: every scenario (or the command line's checks) at the timing corners
// random:1 .. random:N (--shard I/N: every N-th from I), -j J at once, each run a vboard
// process of its own. Every seed that failed is reported with the command that repeats
// it; the JUnit report has a case per scenario and seed.
#pragma once

#include "scenario/command.hpp"

namespace vboard::scenario {

int run_sweep(const Command& command);

}  // namespace vboard::scenario
