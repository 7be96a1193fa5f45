// What the disassembly alone cannot tell about the C library (newlib-nano) and the start-up:
// where their indirect calls go, how deep their guarded recursion nests, which calls cannot
// run. Each rule and the argument for it: README.md.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace stackbound {

// Which functions an indirect call in `caller` can reach, by the C library's conventions;
// nullopt when no rule covers the caller.
std::optional<std::vector<std::string_view>> indirect_targets(std::string_view caller);
// Whether some rule says how an address-taken function is called.
bool has_indirect_rule_for_target(std::string_view function);
// The start-up's constructor loops, whose indirect calls run the constructor tables.
bool runs_constructor_tables(std::string_view function);
// How often a function may be on one call chain: 1 unless a rule bounds its recursion.
unsigned max_entries(std::string_view function);

// The string sink of the printf core, which grows its buffer only for the callers in
// `growing_callers()`; the growth is the calls of `is_buffer_growth` functions.
bool is_string_sink(std::string_view function);
bool is_buffer_growth(std::string_view function);
std::span<const std::string_view> growing_callers();

}  // namespace stackbound
