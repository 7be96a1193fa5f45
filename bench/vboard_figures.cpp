#include "vboard_figures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "board.hpp"
#include "elf32.hpp"
#include "models/fsmc.hpp"
#include "options.hpp"
#include "stm32f103ze.hpp"

namespace bench {

namespace {

constexpr double kWarmUp = 1.0;  // start-up and the first pass, not counted in the speed
constexpr double kSpeedSeconds = 30.0;
constexpr int kSpeedRuns = 3;  // the best of these: the machine is shared
constexpr double kPassSeconds = 12.0;
constexpr std::uint64_t kScreenPixels = 240 * 320;
constexpr double kComputeSeconds = 10.0;
constexpr double kPhaseSlice = 0.005;  // how finely the LDM-sites image's phases are timed

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

vboard::Options options_for(const std::filesystem::path& elf, const std::vector<std::string>& extra) {
  // the command line's own parser, so every model gets its default
  std::vector<std::string> args = {"vboard", elf.string(), "--console", "/dev/null"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return vboard::parse_options(static_cast<int>(argv.size()), argv.data());
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Speed {
  double wall = 0, cpu = 0;  // simulated seconds per wall second, per second of this thread's CPU time
};

// Over kSpeedSeconds after the warm-up, the best of kSpeedRuns.
Speed speed(const std::filesystem::path& elf, std::string& failure) {
  Speed best;
  for (int i = 0; i < kSpeedRuns; ++i) {
    vboard::Board board(options_for(elf, {}));
    if (board.run(kWarmUp) != 0) {
      failure = board.failure();
      return best;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_seconds();
    const int status = board.run(kSpeedSeconds);
    const double cpu = thread_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
      failure = board.failure();
      return best;
    }
    best.wall = std::max(best.wall, kSpeedSeconds / wall);
    best.cpu = std::max(best.cpu, kSpeedSeconds / cpu);
  }
  return best;
}

using Calls = std::vector<vboard::Profiler::Call>;

const Calls& calls(const vboard::Board& board, const char* name) {
  static const Calls none;
  const auto* f = board.profiler().find(name);
  return f ? f->calls : none;
}

// Cycles of the calls in `inner` that lie within `outer`.
std::uint64_t within(const vboard::Profiler::Call& outer, const Calls& inner) {
  std::uint64_t sum = 0;
  for (const auto& c : inner)
    if (c.entry_cycles >= outer.entry_cycles && c.exit_cycles <= outer.exit_cycles) sum += c.cycles();
  return sum;
}

// The compute image: simulated seconds and instructions per CPU second over
// kComputeSeconds once the PLL runs, the best of kSpeedRuns.
struct Compute {
  double cpu = 0, mips = 0;
};

Compute compute_speed(const std::filesystem::path& elf, std::string& failure) {
  Compute best;
  for (int i = 0; i < kSpeedRuns; ++i) {
    vboard::Board board(options_for(elf, {}));
    if (board.run(0.01) != 0) {
      failure = board.failure();
      return best;
    }
    const std::uint64_t instructions = board.stats().instructions;
    const double cpu_start = thread_seconds();
    const int status = board.run(kComputeSeconds);
    const double cpu = thread_seconds() - cpu_start;
    if (status != 0) {
      failure = board.failure();
      return best;
    }
    best.cpu = std::max(best.cpu, kComputeSeconds / cpu);
    best.mips = std::max(best.mips, static_cast<double>(board.stats().instructions - instructions) / cpu / 1e6);
  }
  return best;
}

// The LDM-sites image: CPU seconds of its loop after the other sites ran, over those of
// the same loop before.
double ldm_sites_ratio(const std::filesystem::path& elf, std::string& failure) {
  vboard::Board board(options_for(elf, {}));
  const elf32::File image(elf.string());
  const auto phase_symbol = image.symbol("vb_phase");
  if (!phase_symbol) {
    failure = "no vb_phase in " + elf.string();
    return 0;
  }
  double started[5] = {};
  for (std::uint32_t seen = 0; seen < 4;) {
    if (board.run(kPhaseSlice) != 0) {
      failure = board.failure();
      return 0;
    }
    const std::uint32_t phase = board.ram_word(phase_symbol->value);
    if (phase > 4) break;
    for (; seen < phase; ++seen) started[seen + 1] = thread_seconds();
    if (board.seconds() > 60) {
      failure = "the LDM-sites image did not finish in 60 simulated seconds";
      return 0;
    }
  }
  return (started[4] - started[3]) / (started[2] - started[1]);
}

void compute_figures(const std::filesystem::path& firmware, VboardFigures& out) {
  const auto dir = firmware / "vboard-testfw";
  const auto compute = dir / "vbbench_compute.elf", sites = dir / "vbbench_ldm_sites.elf";
  for (const auto& elf : {compute, sites})
    if (!std::filesystem::exists(elf)) {
      out.problems.push_back(elf.string() + " is missing; run `make firmware`");
      return;
    }
  std::string failure;
  const Compute c = compute_speed(compute, failure);
  if (!failure.empty()) {
    out.problems.push_back("the compute image on the virtual board: " + failure);
    return;
  }
  out.figures.push_back({"vboard_speed_compute_cpu", fixed(c.cpu, 1), "x"});
  out.figures.push_back({"vboard_mips_compute", fixed(c.mips, 0), "M instructions per CPU second"});
  const double ratio = ldm_sites_ratio(sites, failure);
  if (!failure.empty()) {
    out.problems.push_back("the LDM-sites image on the virtual board: " + failure);
    return;
  }
  out.figures.push_back({"ldm_sites_loop_cost_ratio", fixed(ratio, 2), "ratio"});
}

}  // namespace

VboardFigures measure_vboard(const std::filesystem::path& firmware) {
  VboardFigures out;
  auto figure = [&](std::string name, std::string value, std::string unit) {
    out.figures.push_back({std::move(name), std::move(value), std::move(unit)});
  };
  const auto tessaly = firmware / "Tessaly.elf", brinmor = firmware / "Brinmor.elf";
  for (const auto& elf : {tessaly, brinmor})
    if (!std::filesystem::exists(elf)) out.problems.push_back(elf.string() + " is missing; run `make firmware`");
  if (!out.problems.empty()) return out;
  compute_figures(firmware, out);

  for (const auto& [name, elf] : {std::pair{"tessaly", tessaly}, std::pair{"brinmor", brinmor}}) {
    std::string failure;
    const Speed s = speed(elf, failure);
    if (!failure.empty()) {
      out.problems.push_back(std::string(name) + " on the virtual board: " + failure);
      continue;
    }
    figure(std::string("vboard_speed_") + name, fixed(s.wall, 1), "x");
    // the same against CPU time, which other work on a shared machine does not stretch
    figure(std::string("vboard_speed_") + name + "_cpu", fixed(s.cpu, 1), "x");
  }

  // The clear and the passes, from one run of Tessaly with the functions profiled.
  vboard::Board board(options_for(
      tessaly, {"--profile", "ILI9341_Clear,Tessaly_Pass,Delay_us,DHT11_Read_TempAndHumidity,ILI9341_DispChar_EN"}));
  if (board.run(kPassSeconds) != 0) {
    out.problems.push_back("Tessaly on the virtual board: " + board.failure());
    return out;
  }
  const Calls& clears = calls(board, "ILI9341_Clear");
  const unsigned store = board.parts().fsmc_ne4.write_cycles();
  if (clears.empty()) {
    out.problems.push_back("Tessaly made no ILI9341_Clear call");
  } else {
    // the full-screen clear of the start-up is the longest
    const std::uint64_t full = std::max_element(clears.begin(), clears.end(), [](const auto& a, const auto& b) {
                                 return a.cycles() < b.cycles();
                               })->cycles();
    figure("fsmc_store_cycles", std::to_string(store), "cycles");
    figure("clear_cycles_full_screen", std::to_string(full), "cycles");
    figure("clear_vs_bus_limit", fixed(static_cast<double>(full) / static_cast<double>(kScreenPixels * store), 4),
           "ratio");
  }

  // A character of the 8x16 font: its window (two commands of four parameters), the
  // memory-write command and its 128 pixels. The shortest call is one the SysTick handler
  // did not interrupt (before the first pause starts the tick).
  const Calls& chars = calls(board, "ILI9341_DispChar_EN");
  if (chars.empty()) {
    out.problems.push_back("Tessaly made no ILI9341_DispChar_EN call");
  } else {
    constexpr std::uint64_t kCharStores = 2 * 5 + 1 + 8 * 16;
    const std::uint64_t shortest = std::min_element(chars.begin(), chars.end(), [](const auto& a, const auto& b) {
                                     return a.cycles() < b.cycles();
                                   })->cycles();
    figure("text_cycles_char", std::to_string(shortest), "cycles");
    figure("text_vs_bus_limit", fixed(static_cast<double>(shortest) / static_cast<double>(kCharStores * store), 4),
           "ratio");
  }

  // Passes after the first: the pause (Delay_us) taken out, the reading split off.
  const Calls &passes = calls(board, "Tessaly_Pass"), &pauses = calls(board, "Delay_us"),
              &readings = calls(board, "DHT11_Read_TempAndHumidity");
  std::uint64_t with_sum = 0, with_n = 0, read_sum = 0, without_sum = 0, without_n = 0;
  for (std::size_t i = 1; i < passes.size(); ++i) {
    const std::uint64_t outside = passes[i].cycles() - within(passes[i], pauses);
    const std::uint64_t read = within(passes[i], readings);
    if (read) {
      with_sum += outside;
      read_sum += read;
      ++with_n;
    } else {
      without_sum += outside;
      ++without_n;
    }
  }
  if (!with_n || !without_n) {
    out.problems.push_back("Tessaly: too few passes with and without a reading to measure");
    return out;
  }
  figure("pass_cycles_tessaly", std::to_string(with_sum / with_n), "cycles");
  figure("pass_cycles_tessaly_draw", std::to_string((with_sum - read_sum) / with_n), "cycles");
  figure("pass_cycles_tessaly_read", std::to_string(read_sum / with_n), "cycles");
  figure("pass_cycles_tessaly_without_reading", std::to_string(without_sum / without_n), "cycles");
  return out;
}

}  // namespace bench
