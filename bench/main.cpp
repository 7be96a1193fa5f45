// `make bench`: figures of the firmware images, one `name: value unit` a line on stdout.
// Problems go to stderr and make the exit status 1.
//
//   bench [--firmware DIR] [--objdump PATH] [--only SECTION]... [--paths]
//
// --paths also prints the deepest call chain behind each stack figure, and what the
// analysis noted on the way (resolved indirect calls), as `#` lines.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_sizes.hpp"
#include "stack_measure.hpp"
#include "stackbound.hpp"
#include "vboard_figures.hpp"

#ifndef FW_OUTPUT_DIR
#define FW_OUTPUT_DIR "build/firmware"
#endif

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path firmware = FW_OUTPUT_DIR;
  std::string objdump;
  std::set<std::string> only;
  bool paths = false;
};

struct Image {
  const char* name;
  bool deliverable;  // a missing deliverable is an error, a missing helper image is skipped
};
constexpr Image kImages[] = {{"Tessaly", true}, {"Brinmor", true}, {"GlyphLoader", false}, {"Bringup", false}};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Report {
 public:
  explicit Report(bool paths) : paths_(paths) {}

  void figure(const std::string& name, std::uint64_t value, const std::string& unit) {
    std::cout << name << ": " << value << ' ' << unit << '\n';
  }
  void figure(const std::string& name, const std::string& value, const std::string& unit) {
    std::cout << name << ": " << value << ' ' << unit << '\n';
  }
  void detail(const std::string& line) {
    if (paths_) std::cout << "# " << line << '\n';
  }
  void problem(const std::string& text) {
    std::cerr << "bench: " << text << '\n';
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  bool paths_;
  bool failed_ = false;
};

// Images present in the firmware folder; a missing deliverable is reported.
std::vector<std::pair<Image, fs::path>> images(const Options& o, Report& report) {
  std::vector<std::pair<Image, fs::path>> out;
  for (const Image& image : kImages) {
    const fs::path elf = o.firmware / (std::string(image.name) + ".elf");
    if (fs::exists(elf))
      out.emplace_back(image, elf);
    else if (image.deliverable)
      report.problem(elf.string() + " is missing; run `make firmware`");
  }
  return out;
}

// ------------------------------------------------------------------ sizes

void sizes_section(const Options& o, Report& report) {
  for (const auto& [image, elf] : images(o, report)) {
    const std::string n = lower(image.name);
    const bench::ImageSizes s = bench::measure_sizes(elf);
    report.figure("flash_bytes_" + n, s.flash, "bytes");
    report.figure("flash_bytes_" + n + "_code", s.code, "bytes");
    report.figure("flash_bytes_" + n + "_font_tables", s.font_tables, "bytes");
    if (s.glyph_image) report.figure("flash_bytes_" + n + "_glyph_image", s.glyph_image, "bytes");
    report.figure("flash_bytes_" + n + "_constants", s.constants() + s.vectors, "bytes");
    report.figure("flash_bytes_" + n + "_initial_values", s.initial_values, "bytes");
    report.figure("ram_bytes_" + n, s.ram, "bytes");
    report.figure("ram_bytes_" + n + "_globals", s.globals, "bytes");
    report.figure("ram_bytes_" + n + "_stack", s.stack, "bytes");
  }
}

// ------------------------------------------------------------------ stack

void stack_section(const Options& o, Report& report) {
  const stackbound::CompilerData compiled = stackbound::load_compiler_data(o.firmware / "Project");
  if (compiled.functions.empty())
    report.problem("no compiler call-graph files (.ci) below " + (o.firmware / "Project").string() +
                   "; the firmware must be compiled with -fcallgraph-info=su");

  std::uint32_t worst_deliverable = 0;
  unsigned proven_deliverables = 0;
  for (const auto& [image, elf] : images(o, report)) {
    const std::string n = lower(image.name);
    const stackbound::Program program =
        stackbound::load_program(elf, stackbound::disassemble(elf, o.objdump), compiled);
    const stackbound::StackBound b = stackbound::bound_stack(program);
    for (const auto& e : b.errors) report.problem(std::string(image.name) + ": " + e);
    if (!b.errors.empty()) continue;  // no figure without a proof
    if (image.deliverable) {
      worst_deliverable = std::max(worst_deliverable, b.worst_case());
      ++proven_deliverables;
    }

    for (const auto& f : stackbound::figures(n, program, b)) report.figure(f.name, f.value, f.unit);
    for (const auto& line : stackbound::details(n, program, b)) report.detail(line);

    if (b.worst_case() > program.stack_size)
      report.problem(std::string(image.name) + ": worst-case stack " + std::to_string(b.worst_case()) +
                     " bytes exceeds the " + std::to_string(program.stack_size) + "-byte stack");
  }
  const auto deliverables =
      std::count_if(std::begin(kImages), std::end(kImages), [](const Image& i) { return i.deliverable; });
  if (proven_deliverables == static_cast<unsigned>(deliverables))
    report.figure("stack_worst_case_bytes", worst_deliverable, "bytes");
}

// ------------------------------------------------------------------ stack on the virtual board

// The high-water mark of the clocks' stack after a few seconds on the virtual board: on a
// sound board, and with the SPI flash dead so every glyph lookup ends in the console's
// time-out report (the deepest chain of the analysis). Must stay below the proven bound.
void stack_run_section(const Options& o, Report& report) {
  struct Scenario {
    const char* suffix;
    std::vector<std::string> board;
  };
  const Scenario scenarios[] = {{"", {}}, {"_spi_dead", {"--spi", "dead"}}};
  constexpr double kSeconds = 3.0;  // start-up and the first passes, readings included
  const stackbound::CompilerData compiled = stackbound::load_compiler_data(o.firmware / "Project");
  for (const auto& [image, elf] : images(o, report)) {
    if (!image.deliverable) continue;
    const std::string n = lower(image.name);
    const stackbound::StackBound bound =
        stackbound::bound_stack(stackbound::load_program(elf, stackbound::disassemble(elf, o.objdump), compiled));
    for (const auto& scenario : scenarios) {
      const bench::StackMeasurement m = bench::measure_stack(elf, kSeconds, scenario.board);
      if (!m.clean) report.problem(std::string(image.name) + " on the virtual board: " + m.failure);
      report.figure("stack_measured_bytes_" + n + scenario.suffix, m.high_water, "bytes");
      if (bound.errors.empty() && m.high_water > bound.worst_case())
        report.problem(std::string(image.name) + ": measured " + std::to_string(m.high_water) +
                       " bytes of stack, above the proven bound of " + std::to_string(bound.worst_case()));
    }
  }
}

// ------------------------------------------------------------------ the clocks on the virtual board

// Speed of the virtual board, the full-screen clear against the bus limit, cycles per pass
// (vboard_figures.hpp).
void vboard_section(const Options& o, Report& report) {
  const bench::VboardFigures v = bench::measure_vboard(o.firmware);
  for (const auto& p : v.problems) report.problem(p);
  for (const auto& f : v.figures) report.figure(f.name, f.value, f.unit);
}

// ------------------------------------------------------------------ sections

struct Section {
  const char* name;
  std::function<void(const Options&, Report&)> run;
};

// Figures of runs on the virtual board: stack_run and vboard.
const std::vector<Section>& sections() {
  static const std::vector<Section> list = {
      {"sizes", sizes_section},
      {"stack", stack_section},
      {"stack_run", stack_run_section},
      {"vboard", vboard_section},
  };
  return list;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--firmware")
      o.firmware = value();
    else if (arg == "--objdump")
      o.objdump = value();
    else if (arg == "--only")
      o.only.insert(value());
    else if (arg == "--paths")
      o.paths = true;
    else
      throw std::invalid_argument("unknown argument " + arg);
  }
  for (const auto& name : o.only) {
    bool known = false;
    for (const auto& s : sections()) known = known || name == s.name;
    if (!known) throw std::invalid_argument("no section " + name);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what()
              << "\nusage: bench [--firmware DIR] [--objdump PATH] [--only SECTION]... [--paths]\n";
    return 2;
  }
  Report report(options.paths);
  for (const auto& section : sections()) {
    if (!options.only.empty() && !options.only.count(section.name)) continue;
    try {
      section.run(options, report);
    } catch (const std::exception& e) {
      report.problem(std::string(section.name) + ": " + e.what());
    }
  }
  return report.failed() ? 1 : 0;
}
