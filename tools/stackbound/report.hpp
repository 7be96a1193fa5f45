// The bound of one image as figures (`name: value unit` lines of make bench) and as the
// `#` lines that show the chain behind each figure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bound.hpp"
#include "program.hpp"

namespace stackbound {

struct Figure {
  std::string name;
  std::uint64_t value = 0;
  std::string unit;
};

// `image` is the image's name in lower case, the figures' suffix: stack_main_bytes_tessaly, ...
std::vector<Figure> figures(std::string_view image, const Program& program, const StackBound& bound);
std::vector<std::string> details(std::string_view image, const Program& program, const StackBound& bound);

// "Reset_Handler 0 > main 24 > ..." with C++ names demangled; "(none)" for an empty chain.
std::string chain_text(const Chain& chain);

}  // namespace stackbound
