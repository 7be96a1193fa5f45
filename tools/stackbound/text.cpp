/*
 * Small parsers for objdump's operand and number text. trim and split_operands return views into
 * their argument, so the results must not outlive the string they came from.
 */
#include "text.hpp"

#include <sstream>

namespace stackbound {

// Leading spaces and tabs are dropped, and at the end a carriage return too, left by CRLF line
// ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Example: "r0, [r1, #4]" gives "r0" and "[r1, #4]". A comma that ends the text adds no empty
// operand, and empty input gives none.
std::vector<std::string_view> split_operands(std::string_view ops) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const char c = ops[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(ops.substr(from, i - from)));
      from = i + 1;
    }
  }
  if (from < ops.size()) out.push_back(trim(ops.substr(from)));
  return out;
}

// Reads until the first non-hex character and returns nullopt only when the trimmed text does not
// start with a hex digit.
std::optional<std::uint32_t> parse_hex(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  if (i == 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_immediate(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.front() != '#') return std::nullopt;
  s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  // Hex needs at least one character after 0x, so "#0x" falls to the decimal loop and fails on the
  // x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    const auto h = parse_hex(s.substr(2));
    if (!h) return std::nullopt;
    v = *h;
  } else {
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
  }
  return negative ? -v : v;
}

std::string hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

}  // namespace stackbound
