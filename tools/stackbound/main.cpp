// The proven worst-case stack of firmware images, as make bench prints it:
//
//   stackbound [--objdump PATH] [--paths] OBJECTS_DIR IMAGE.elf...
//
// OBJECTS_DIR holds the compiler's .ci files beside the objects (build/firmware/Project).
// --paths adds `#` lines with the chain behind each figure. An image whose bound cannot be
// proven, or does not fit its stack, is reported on stderr and makes the exit status 1.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "stackbound.hpp"

namespace {

struct Options {
  std::string objdump;
  bool paths = false;
  std::filesystem::path objects;
  std::vector<std::filesystem::path> images;
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--objdump" && i + 1 < argc)
      o.objdump = argv[++i];
    else if (arg == "--paths")
      o.paths = true;
    else if (arg.starts_with("--"))
      throw std::invalid_argument("unknown argument " + arg);
    else
      positional.push_back(arg);
  }
  if (positional.size() < 2) throw std::invalid_argument("an objects folder and at least one image");
  o.objects = positional.front();
  o.images.assign(positional.begin() + 1, positional.end());
  return o;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Prints one image's figures; false when its bound is not proven or does not fit.
bool report(const Options& o, const stackbound::CompilerData& compiled, const std::filesystem::path& elf) {
  const std::string name = elf.stem().string();
  const stackbound::Program program = stackbound::load_program(elf, stackbound::disassemble(elf, o.objdump), compiled);
  const stackbound::StackBound bound = stackbound::bound_stack(program);
  for (const auto& e : bound.errors) std::cerr << "stackbound: " << name << ": " << e << '\n';
  if (!bound.errors.empty()) return false;
  for (const auto& f : stackbound::figures(lower(name), program, bound))
    std::cout << f.name << ": " << f.value << ' ' << f.unit << '\n';
  if (o.paths)
    for (const auto& line : stackbound::details(lower(name), program, bound)) std::cout << "# " << line << '\n';
  if (bound.worst_case() <= program.stack_size) return true;
  std::cerr << "stackbound: " << name << ": worst-case stack " << bound.worst_case() << " bytes exceeds the "
            << program.stack_size << "-byte stack\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    const stackbound::CompilerData compiled = stackbound::load_compiler_data(o.objects);
    bool sound = true;
    for (const auto& elf : o.images) sound = report(o, compiled, elf) && sound;
    return sound ? 0 : 1;
  } catch (const std::invalid_argument& e) {
    std::cerr << "stackbound: " << e.what()
              << "\nusage: stackbound [--objdump PATH] [--paths] OBJECTS_DIR IMAGE.elf...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "stackbound: " << e.what() << '\n';
    return 1;
  }
}
