// The board: an STM32F103ZE's core peripherals and on-chip devices, and the parts on the
// board around it (the DHT11 on PD6, the panel on FSMC NE4, the NOR flash on SPI1, and
// the --vcd trace of the wires), each built with what it uses and wired to what it hangs
// on, in one place.
#pragma once

#include <string>
#include <vector>

#include "backup.hpp"
#include "bus.hpp"
#include "core/nvic.hpp"
#include "core/scs.hpp"
#include "error_sink.hpp"
#include "options.hpp"
#include "part_list.hpp"
#include "pins.hpp"
#include "scheduler.hpp"
#include "timing.hpp"

namespace vboard {

class Console;
class Rcc;
class FlashInterface;
class Spi;
class Usart;
class Rtc;
class FsmcRegion4;
class Dht11;
class Panel;
class NorFlash;
class VcdTrace;

// What the board gives the parts it holds.
struct BoardServices {
  Scheduler& scheduler;
  SystemBus& bus;
  Pins& pins;
  Nvic& nvic;
  BackupDomain& backup;
  Timing& timing;
  Console& console;
  ErrorSink& errors;
  CoreLink& core;
  const Options& options;
};

// The parts by type, for the code that drives or shows them: the CPU and the fast path,
// the live view, the debugger's monitor commands, scenarios and tests.
struct BoardParts {
  CoreDevices core;
  Rcc& rcc;
  FlashInterface& flash;
  FsmcRegion4& fsmc_ne4;
  Rtc& rtc;
  Spi& spi1;
  Usart& usart1;
  Dht11& sensor;
  NorFlash& nor;
  Panel& panel;
  VcdTrace* trace;  // with --vcd
};

// Builds every part into `parts` in the order they reset and start; throws
// std::invalid_argument on a bad option of a part.
BoardParts build_board(PartList& parts, const BoardServices& services);

// The command-line options of the board's parts, in the order --help lists them.
const std::vector<OptionSpec>& part_options();

// This board's command line (options.hpp).
inline Options parse_options(int argc, const char* const argv[]) { return parse_options(argc, argv, part_options()); }
inline std::string usage() { return usage(part_options()); }

}  // namespace vboard
