// glyphimage: builds the 282,752-byte GBK glyph image for the SPI flash (address 0x183000).
//   glyphimage [--unifont FILE.hex] OUT.bin
#include "atomic_file.hpp"
#include "gbk_glyph_image.hpp"

#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  std::filesystem::path unifont = "/usr/share/unifont/unifont.hex";
  std::filesystem::path out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unifont") == 0 && i + 1 < argc) {
      unifont = argv[++i];
    } else if (argv[i][0] != '-' && out.empty()) {
      out = argv[i];
    } else {
      out.clear();
      break;
    }
  }
  if (out.empty()) {
    std::cerr << "usage: glyphimage [--unifont FILE.hex] OUT.bin\n";
    return 2;
  }

  try {
    glyphimage::BuildStats stats;
    const auto image = glyphimage::build_image(glyphimage::Unifont::load(unifont), &stats);

    if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
    hostfile::write_atomically(out.string(), {reinterpret_cast<const char*>(image.data()), image.size()});
    std::cout << "glyphimage: " << out.string() << ": " << image.size() << " bytes, " << stats.mapped
              << " GBK cells assigned, " << stats.drawn << " drawn from Unifont\n";
  } catch (const std::exception& e) {
    std::cerr << "glyphimage: " << e.what() << '\n';
    return 2;  // a bad input or an unwritable output: nothing was written
  }
  return 0;
}
