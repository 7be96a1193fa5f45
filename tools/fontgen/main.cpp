// fontgen: writes the firmware's ASCII glyph tables from the installed fonts.
//   fontgen OUT.cpp [--misc-dir DIR] [--dejavu-dir DIR]   write the table source
//   fontgen --show CHARS [dirs...]                        print the glyphs as text pictures
#include "ascii_raster.hpp"
#include "atomic_file.hpp"

#include <cstring>
#include <exception>
#include <iostream>

namespace {

int usage() {
  std::cerr << "usage: fontgen OUT.cpp [--misc-dir DIR] [--dejavu-dir DIR]\n"
               "       fontgen --show CHARS [--misc-dir DIR] [--dejavu-dir DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out;
  std::string show;
  std::filesystem::path misc_dir = "/usr/share/fonts/X11/misc";
  std::filesystem::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--misc-dir") == 0 && has_value)
      misc_dir = argv[++i];
    else if (std::strcmp(argv[i], "--dejavu-dir") == 0 && has_value)
      dejavu_dir = argv[++i];
    else if (std::strcmp(argv[i], "--show") == 0 && has_value)
      show = argv[++i];
    else if (argv[i][0] != '-' && out.empty())
      out = argv[i];
    else
      return usage();
  }
  if (out.empty() == show.empty()) return usage();

  try {
    const auto fonts = fontgen::standard_fonts(misc_dir, dejavu_dir);
    std::vector<std::vector<std::uint8_t>> tables;
    for (const auto& font : fonts) tables.push_back(fontgen::rasterise_ascii(font));

    if (!show.empty()) {
      for (std::size_t f = 0; f < fonts.size(); ++f)
        for (char c : show) {
          if (c < fontgen::kFirstChar || c > fontgen::kLastChar) continue;
          std::cout << fonts[f].table_name << " '" << c << "'\n" << fontgen::ascii_art(fonts[f], tables[f], c);
        }
      return 0;
    }

    hostfile::write_atomically(out.string(), fontgen::emit_tables_source(fonts, tables));
  } catch (const std::exception& e) {
    std::cerr << "fontgen: " << e.what() << '\n';
    return 2;  // a bad input or an unwritable output: nothing was written
  }
  return 0;
}
