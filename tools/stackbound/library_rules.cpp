#include "library_rules.hpp"

#include <algorithm>
#include <array>

namespace stackbound {

namespace {

// Functions whose address the C library stores and later calls through a pointer, grouped
// by the pointer they are stored in (README.md: indirect calls).
struct Family {
  std::string_view what;
  std::vector<std::string_view> members;
  std::vector<std::string_view> callers;  // the functions that call through such a pointer
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      // FILE's _read/_write/_seek/_close slots; stdio fills them with these and nothing else
      {"stream I/O hooks",
       {"__sread", "__swrite", "__sseek", "__sclose", "__seofread"},
       {"__sflush_r", "__sfvwrite_r", "__srefill_r", "_fclose_r", "_fseek_r", "_fseeko_r", "_ftell_r", "_ftello_r"}},
      // the character sink the printf core hands to its helpers: a stream, or a string
      {"printf output sinks",
       {"__sfputs_r", "__ssputs_r", "__sprint_r", "__ssprint_r"},
       {"_printf_i", "_printf_common", "_printf_float"}},
      // what _fwalk applies to every open stream
      {"stream walkers",
       {"_fflush_r", "__fp_lock", "__fp_unlock", "_fclose_r", "lflush", "__sflushw_r"},
       {"_fwalk", "_fwalk_reent"}},
      // the reentrancy structure's clean-up hook, called on exit only
      {"exit clean-up", {"_cleanup_r"}, {"exit", "__call_exitprocs", "_reclaim_reent"}},
  };
  return table;
}

constexpr std::array<std::string_view, 2> kConstructorCallers = {"Runtime_Init", "__libc_init_array"};

// Guarded recursion of the C library, with the most times each function can be on one
// chain (README.md: recursion).
struct BoundedRecursion {
  std::array<std::string_view, 3> functions;
  unsigned entries;
};
constexpr std::array<BoundedRecursion, 1> kBoundedRecursion = {{{{"__sfp", "__sinit", "__sinit.part.0"}, 2}}};

// The string sink's buffer growth (README.md: calls that cannot run).
constexpr std::array<std::string_view, 2> kStringSinks = {"__ssputs_r", "__ssprint_r"};
constexpr std::array<std::string_view, 3> kGrowth = {"_realloc_r", "_malloc_r", "_free_r"};
constexpr std::array<std::string_view, 8> kGrowingCallers = {"_vasprintf_r",   "_asprintf_r",      "asprintf",
                                                             "vasprintf",      "_vasnprintf_r",    "asnprintf",
                                                             "open_memstream", "_open_memstream_r"};

template <typename List>
bool contains(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<std::vector<std::string_view>> indirect_targets(std::string_view caller) {
  std::optional<std::vector<std::string_view>> out;
  for (const auto& family : families()) {
    if (!contains(family.callers, caller)) continue;
    if (!out) out.emplace();
    out->insert(out->end(), family.members.begin(), family.members.end());
  }
  return out;
}

bool has_indirect_rule_for_target(std::string_view function) {
  return std::any_of(families().begin(), families().end(),
                     [&](const Family& family) { return contains(family.members, function); });
}

bool runs_constructor_tables(std::string_view function) { return contains(kConstructorCallers, function); }

unsigned max_entries(std::string_view function) {
  for (const auto& r : kBoundedRecursion)
    if (contains(r.functions, function)) return r.entries;
  return 1;
}

bool is_string_sink(std::string_view function) { return contains(kStringSinks, function); }
bool is_buffer_growth(std::string_view function) { return contains(kGrowth, function); }
std::span<const std::string_view> growing_callers() { return kGrowingCallers; }

}  // namespace stackbound
