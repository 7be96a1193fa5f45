// Pieces of objdump's text: blanks, operand lists, numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stackbound {

std::string_view trim(std::string_view s);
// Operands split at the commas outside {...} and [...].
std::vector<std::string_view> split_operands(std::string_view ops);
// Leading hex digits, no prefix: "8000130 <RTC_Config>" -> 0x8000130.
std::optional<std::uint32_t> parse_hex(std::string_view s);
// "#280", "#-4", "#0x118"
std::optional<std::int64_t> parse_immediate(std::string_view s);
// "0x8000130"
std::string hex(std::uint32_t v);

}  // namespace stackbound
