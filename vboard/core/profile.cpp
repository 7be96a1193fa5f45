/*
 * Times calls of named functions with a stack of open calls, each recording the return address, SP
 * and IPSR at which it ends. The block hook asks watches, may_end_at and starts_at, and calls
 * ended and started around the block about to run; exception returns call exception_returned.
 * Closing pops the top open call and appends a Call with its entry and exit cycles to that
 * function, and report() sums them.
 */
#include "core/profile.hpp"

#include <algorithm>
#include <cstdio>

namespace vboard {

namespace {
constexpr std::uint32_t kNoReturnPc = ~std::uint32_t{0};
}

void Profiler::add(std::string name, std::uint32_t entry) {
  // The Thumb bit is cleared so that an entry of 0x135 matches a block at 0x134.
  functions_.push_back(Function{std::move(name), entry & ~1u, {}});
}

const Profiler::Function* Profiler::find(const std::string& name) const {
  for (const Function& f : functions_)
    if (f.name == name) return &f;
  return nullptr;
}

bool Profiler::starts_at(std::uint32_t pc) const {
  for (const Function& f : functions_)
    if (f.entry == pc) return true;
  return false;
}

// Checks every open call, not only the top, since any of them may end where the block starts.
bool Profiler::watches(std::uint32_t pc) const {
  if (starts_at(pc)) return true;
  for (const Open& o : open_)
    if (o.return_pc == pc) return true;
  return false;
}

void Profiler::close(std::uint64_t cycles) {
  // Only the top of the stack closes, so calls end in the reverse order of their start.
  const Open o = open_.back();
  open_.pop_back();
  functions_[o.function].calls.push_back(Call{o.entry_cycles, cycles});
}

void Profiler::ended(std::uint32_t sp, unsigned ipsr, std::uint64_t cycles) {
  // a tail call returns together with its caller: both end here
  const std::uint32_t pc = open_.back().return_pc;
  while (!open_.empty() && open_.back().return_pc == pc && open_.back().sp == sp && open_.back().ipsr == ipsr)
    close(cycles);
}

void Profiler::started(std::uint32_t pc, std::uint32_t sp, std::uint32_t lr, unsigned ipsr, std::uint64_t cycles) {
  // Each function whose entry is pc opens a call, so two names at one address both count.
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    if (functions_[i].entry != pc) continue;
    const bool from_handler = lr >= 0xF0000000u;  // EXC_RETURN: ends at the exception return
    const std::uint32_t return_pc = from_handler ? kNoReturnPc : (lr & ~1u);
    // a loop back to the first instruction is no new call
    if (!open_.empty() && open_.back().function == i && open_.back().sp == sp && open_.back().return_pc == return_pc)
      continue;
    open_.push_back(Open{i, return_pc, sp, ipsr, cycles});
  }
}

void Profiler::exception_returned(unsigned ipsr, std::uint64_t cycles) {
  while (!open_.empty() && open_.back().return_pc == kNoReturnPc && open_.back().ipsr == ipsr) close(cycles);
}

std::string Profiler::report() const {
  std::string out;
  for (const Function& f : functions_) {
    // low starts at the largest value so the first call replaces it; it is printed only when calls
    // exist.
    std::uint64_t total = 0, low = ~std::uint64_t{0}, high = 0;
    for (const Call& c : f.calls) {
      total += c.cycles();
      low = std::min(low, c.cycles());
      high = std::max(high, c.cycles());
    }
    // snprintf cuts the line at 255 characters; the mean is an integer division, so 100 cycles
    // over 3 calls prints 33.
    char line[256];
    if (f.calls.empty()) {
      std::snprintf(line, sizeof line, "vboard: profile %s: no finished call\n", f.name.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "vboard: profile %s: %zu calls, %llu cycles, %llu cycles per call (shortest %llu, longest %llu)\n",
                    f.name.c_str(), f.calls.size(), static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(total / f.calls.size()), static_cast<unsigned long long>(low),
                    static_cast<unsigned long long>(high));
    }
    out += line;
  }
  return out;
}

}  // namespace vboard
