/*
 * Walks the call graph of a linked program from its vector-table entries to find, for each kind of
 * root, the call chain whose summed frames are largest. bound_stack first checks that every
 * address-taken function is covered by a library rule or is a constructor. It then asks one Walker
 * for the thread chain from the reset vector, the deepest configurable-priority handler, the
 * deepest fault handler and the NMI. The Walker memoises chains across these roots, and its
 * visited set, errors and notes build up over all of them; finish copies them into the result and
 * so must come last.
 */
#include "bound.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "library_rules.hpp"
#include "text.hpp"

namespace stackbound {

namespace {

class Walker {
 public:
  // reset_ is vector 1, the reset handler's address, or 0 when the table has fewer than two
  // entries; visit uses it to excuse the reset handler's own sp load.
  explicit Walker(const Program& p) : program_(p), reset_(p.vectors.size() > 1 ? p.vectors[1] : 0) {}

  // Returns the deepest chain starting at start: its own frame plus the deepest chain among its
  // children, with steps listed from the entry down. A start with no function records an error and
  // yields an empty zero-byte chain, so it adds nothing to the bound but is reported.
  Chain depth(std::uint32_t start) {
    const auto it = program_.functions.find(start);
    if (it == program_.functions.end()) {
      errors_.insert("no function at " + hex(start));
      return {};
    }
    const Function& f = it->second;
    const unsigned limit = entries_allowed(f);
    unsigned& active = active_[start];
    // active counts how often start is already on the current chain. With limit 1 any re-entry is
    // unguarded recursion and becomes an error. With a limit of 2, a third entry is cut with an
    // empty chain and no error.
    if (active >= limit) {
      if (limit == 1) refuse_recursion(f);  // above 1: a deeper nesting the library's guard rules out
      return {};
    }
    // a result depends on the chain above only through the guarded recursions on it
    const std::string key = std::to_string(start) + context();
    // The key joins start with the counts of the guarded recursions now active, such as
    // "<start>;<addr>x1". A function reached inside and outside such a recursion is therefore
    // computed separately.
    if (const auto done = memo_.find(key); done != memo_.end()) return done->second;

    // The count and stack_ must be raised before the children are walked so that a cycle back to
    // start is caught, and lowered before the result is stored.
    ++active;
    stack_.push_back(start);
    visit(f);
    Chain deepest;
    for (const auto callee : children(f)) {
      Chain c = depth(callee);
      // Ties keep the earlier child. The empty-steps test lets any child replace a chain still
      // empty, so a zero-byte callee still shows in the path.
      if (c.bytes > deepest.bytes || deepest.steps.empty()) deepest = std::move(c);
    }
    Chain mine;
    // For example, a frame of 24 bytes over a deepest callee chain of 56 bytes gives 80.
    mine.bytes = f.frame() + deepest.bytes;
    mine.steps.push_back({f.name(), f.frame()});
    mine.steps.insert(mine.steps.end(), deepest.steps.begin(), deepest.steps.end());
    stack_.pop_back();
    --active_[start];

    memo_[key] = mine;
    return mine;
  }

  // Slots past the table or holding 0 are skipped; if no slot remains, the result is an empty
  // zero-byte chain.
  Chain deepest_of(const std::vector<std::size_t>& vector_numbers) {
    Chain best;
    for (const auto n : vector_numbers) {
      if (n >= program_.vectors.size() || program_.vectors[n] == 0) continue;
      Chain c = depth(program_.vectors[n]);
      if (c.bytes > best.bytes || best.steps.empty()) best = std::move(c);
    }
    return best;
  }

  // Counts each function visited under any root once, by the source of its frame, and appends the
  // sorted, deduplicated errors and notes after those already in out.
  void finish(StackBound& out) {
    out.functions = static_cast<std::uint32_t>(visited_.size());
    for (const auto s : visited_) {
      const Function& f = program_.functions.at(s);
      if (f.compiler_frame)
        ++out.compiler_frames;
      else
        ++out.disassembly_frames;
    }
    out.indirect_sites = indirect_sites_;
    out.errors.insert(out.errors.end(), errors_.begin(), errors_.end());
    out.notes.insert(out.notes.end(), notes_.begin(), notes_.end());
  }

 private:
  // The cycle text runs from f's first place on stack_ to the top and then repeats f, e.g. "a > b
  // > a".
  void refuse_recursion(const Function& f) {
    std::string cycle;
    bool in = false;
    for (const auto s : stack_) {
      if (s == f.start) in = true;
      if (in) cycle += program_.functions.at(s).name() + " > ";
    }
    errors_.insert("recursion, no bound: " + cycle + f.name());
  }

  void visit(const Function& f) {
    // Errors, notes and indirect-site counts are recorded only on the first visit, however many
    // chains reach the function.
    if (!visited_.insert(f.start).second) return;
    for (const auto& e : f.errors) errors_.insert(f.name() + ": " + e);
    if (f.compiler_unbounded) errors_.insert(f.name() + ": the compiler found no static bound for its frame");
    for (const auto& u : f.unknown_stack) {
      // Only in the reset handler does an unbounded "mov sp, ..." become a note; every other
      // unbounded sp write is an error.
      if (f.start == reset_ && u.find(": mov sp, ") != std::string::npos) {
        // the reset handler starts the stack afresh from its top before the run-time start
        notes_.insert(f.name() + " sets sp to the stack top (" + u + ")");
        continue;
      }
      errors_.insert(f.name() + ": stack pointer set without a bound (" + u + ")");
    }
    indirect_sites_ += static_cast<std::uint32_t>(f.indirect_sites.size());
  }

  // Direct callees come first, then the targets of indirect calls. A constructor loop gets the
  // constructor table. Otherwise the first of f's names with a library rule supplies the
  // candidates, and with no rule each indirect site is an error and only the direct callees are
  // returned.
  std::vector<std::uint32_t> children(const Function& f) {
    std::vector<std::uint32_t> out(f.callees.begin(), f.callees.end());
    drop_unreachable_growth(f, out);
    if (f.indirect_sites.empty()) return out;

    const bool constructor_loop =
        std::any_of(f.names.begin(), f.names.end(), [](const std::string& n) { return runs_constructor_tables(n); });
    if (constructor_loop) {
      const auto targets = constructors();
      if (targets.empty())
        notes_.insert(f.name() + ": " + std::to_string(f.indirect_sites.size()) +
                      " indirect calls run the constructor tables, which are empty");
      out.insert(out.end(), targets.begin(), targets.end());
      return out;
    }
    std::optional<std::vector<std::string_view>> rule;
    for (const auto& n : f.names)
      if (!rule) rule = indirect_targets(n);
    if (!rule) {
      for (const auto site : f.indirect_sites)
        errors_.insert(f.name() + ": indirect call at " + hex(site) + " that no rule resolves");
      return out;
    }
    // only functions whose address the image takes can be in a pointer
    std::string reached;
    // A rule member is added only if it is linked and its address is taken; with just __sread and
    // __swrite address-taken, the note lists those two.
    for (const auto name : *rule) {
      if (const Function* t = program_.find(name); t && program_.address_taken.count(t->start)) {
        out.push_back(t->start);
        reached += (reached.empty() ? "" : ", ") + std::string(name);
      }
    }
    notes_.insert(f.name() + ": " + std::to_string(f.indirect_sites.size()) + " indirect calls, reaching " +
                  (reached.empty() ? std::string("nothing linked") : reached));
    return out;
  }

  const std::vector<std::uint32_t>& constructors() const { return program_.constructors; }

  // A fixed buffer never grows: without a caller that hands the string sink a growable one,
  // its calls of realloc/malloc/free cannot run (README.md: calls that cannot run).
  void drop_unreachable_growth(const Function& f, std::vector<std::uint32_t>& out) {
    const bool sink =
        std::any_of(f.names.begin(), f.names.end(), [](const std::string& n) { return is_string_sink(n); });
    if (!sink) return;
    for (const auto name : growing_callers())
      if (program_.find(name)) return;
    std::erase_if(out, [&](std::uint32_t start) {
      const Function& callee = program_.functions.at(start);
      const bool growth = std::any_of(callee.names.begin(), callee.names.end(),
                                      [](const std::string& n) { return is_buffer_growth(n); });
      if (growth)
        notes_.insert(f.name() + " > " + callee.name() + ": not charged, no caller gives it a growable buffer");
      return growth;
    });
  }

  // The largest bound over all of f's names, or 1 when no rule matches any of them.
  static unsigned entries_allowed(const Function& f) {
    unsigned n = 1;
    for (const auto& name : f.names) n = std::max(n, max_entries(name));
    return n;
  }

  // The guarded recursions active on the current chain.
  std::string context() const {
    // active_ is an ordered map, so the same set of counts always gives the same text and the same
    // memo key.
    std::string out;
    for (const auto& [start, count] : active_)
      if (count && entries_allowed(program_.functions.at(start)) > 1)
        out += ";" + std::to_string(start) + "x" + std::to_string(count);
    return out;
  }

  const Program& program_;
  std::uint32_t reset_ = 0;
  std::map<std::string, Chain> memo_;
  std::map<std::uint32_t, unsigned> active_;
  std::set<std::uint32_t> visited_;
  std::vector<std::uint32_t> stack_;
  std::set<std::string> errors_, notes_;
  std::uint32_t indirect_sites_ = 0;
};

}  // namespace

StackBound bound_stack(const Program& program) {
  StackBound out;
  // The program's own errors come first in the result.
  out.errors = program.errors;
  Walker walk(program);

  // every function whose address is taken must belong to a rule, or an indirect call could
  // reach it unaccounted
  for (const auto& [start, where] : program.address_taken) {
    const Function& f = program.functions.at(start);
    const bool known =
        std::any_of(f.names.begin(), f.names.end(),
                    [](const std::string& n) { return has_indirect_rule_for_target(n); }) ||
        std::find(program.constructors.begin(), program.constructors.end(), start) != program.constructors.end();
    if (!known)
      out.errors.push_back("the address of " + f.name() + " is taken (at " + hex(where) +
                           ") and no rule says which indirect calls reach it");
  }

  // Slots 2 to 15 are read below, so a shorter table returns with only the errors found so far.
  if (program.vectors.size() < 16) {
    out.errors.push_back("vector table too short");
    return out;
  }
  // Slot 1 is the reset handler, the start of the main flow.
  out.thread = walk.depth(program.vectors[1]);
  // configurable priorities: SVCall, DebugMonitor, PendSV, SysTick and the device lines.
  // Only RTC and SysTick are enabled, both at pre-emption priority 1: they never nest.
  std::vector<std::size_t> configurable = {11, 12, 14, 15};
  // Device interrupt lines occupy the slots from 16 up.
  for (std::size_t n = 16; n < program.vectors.size(); ++n) configurable.push_back(n);
  out.interrupt = walk.deepest_of(configurable);
  // Slots 3 to 6 are HardFault, MemManage, BusFault and UsageFault; slot 2 is the NMI.
  out.fault = walk.deepest_of({3, 4, 5, 6});
  out.nmi = walk.deepest_of({2});
  walk.finish(out);
  return out;
}

}  // namespace stackbound
