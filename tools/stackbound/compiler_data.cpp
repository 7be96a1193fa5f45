/*
 * Reads the compiler's call-graph (.ci) files into frame sizes and call edges. load_compiler_data
 * takes every .ci below a folder in sorted order, reads function sizes from the .obj beside each
 * when it exists, and hands the text to parse_callgraph. That function appends one
 * CompiledFunction per node that has a frame size and one CompiledCall per edge, with each name
 * cut to the part after its last colon.
 */
#include "compiler_data.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "elf32.hpp"

namespace stackbound {

namespace {

// The text between the quotes after `key`: `title: "f"` -> f.
std::optional<std::string_view> quoted(std::string_view line, std::string_view key) {
  // Finds key, then the first quote after it, then the next quote not preceded by a backslash;
  // nullopt if any of these is missing. Escapes are returned as they stand.
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = line.find('"', at + key.size());
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = open + 1;
  while (close < line.size() && !(line[close] == '"' && line[close - 1] != '\\')) ++close;
  if (close >= line.size()) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// Titles of file-local functions carry their source path: "/path/file.cpp:name".
std::string assembler_name(std::string_view title) {
  // "/src/x.cpp:f" gives "f"; a title with no colon is kept whole.
  const auto colon = title.rfind(':');
  return std::string(colon == std::string_view::npos ? title : title.substr(colon + 1));
}

}  // namespace

void parse_callgraph(std::string_view text, const std::string& object,
                     const std::map<std::string, std::uint32_t>& sizes, CompilerData& out) {
  // Nodes without a title, a label or a last line of "N bytes (...)" are skipped without error,
  // but a count with a non-digit throws naming the object.
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    if (line.starts_with("node:")) {
      const auto title = quoted(line, "title:");
      const auto label = quoted(line, "label:");
      if (!title || !label) continue;
      // the label's last line: "56 bytes (static)"; functions defined elsewhere have none
      const auto nl = label->rfind("\\n");
      if (nl == std::string_view::npos) continue;
      const std::string_view usage = label->substr(nl + 2);
      const auto space = usage.find(" bytes (");
      if (space == std::string_view::npos) continue;
      std::uint32_t frame = 0;
      // "56" gives 56; an empty count gives 0.
      for (char c : usage.substr(0, space)) {
        if (c < '0' || c > '9') throw std::runtime_error(object + ": bad frame size in " + std::string(line));
        frame = frame * 10 + static_cast<std::uint32_t>(c - '0');
      }
      // Skipping the 8 characters of " bytes (" leaves kind starting at, e.g., "static" or
      // "dynamic".
      const std::string_view kind = usage.substr(space + 8);
      CompiledFunction f;
      f.name = assembler_name(*title);
      f.object = object;
      const auto size = sizes.find(f.name);
      // A function missing from the object's symbols, or with no object beside the .ci, gets size
      // 0.
      f.size = size == sizes.end() ? 0 : size->second;
      f.frame = frame;
      f.bounded = kind.starts_with("static");
      out.functions.push_back(std::move(f));
    } else if (line.starts_with("edge:")) {
      const auto source = quoted(line, "sourcename:");
      const auto target = quoted(line, "targetname:");
      if (!source || !target) continue;
      out.calls.push_back({assembler_name(*source), assembler_name(*target), object});
    }
  }
}

CompilerData load_compiler_data(const std::filesystem::path& dir) {
  CompilerData data;
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error(dir.string() + ": no such folder");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".ci") files.push_back(entry.path());
  // Sorting fixes the order of functions and calls from one run to the next.
  std::sort(files.begin(), files.end());
  for (const auto& ci : files) {
    std::filesystem::path object = ci;
    object.replace_extension(".obj");  // x.cpp.ci -> x.cpp.obj
    std::map<std::string, std::uint32_t> sizes;
    if (std::filesystem::exists(object)) {
      const elf32::File elf(object.string());
      for (const auto& s : elf.symbols())
        if (s.type == elf32::STT_FUNC) sizes[s.name] = s.size;
    }
    std::ifstream in(ci);
    std::ostringstream text;
    text << in.rdbuf();
    parse_callgraph(text.str(), object.string(), sizes, data);
  }
  return data;
}

}  // namespace stackbound
