// A Value Change Dump (IEEE 1364-2005, 18.2) of one-bit wires: the header with one
// variable per wire, every wire's value at time 0, then the changes in time order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vboard {

class VcdWriter {
 public:
  struct Wire {
    std::string name;  // the variable's name, e.g. "PD6"
    bool initial;      // its level at time 0
  };
  // Writes the header and the values at time 0 to `out`; times are counted in steps of
  // `timescale` ("1 ns", "10 ns", "100 ns", "1 us").
  VcdWriter(std::FILE* out, const std::vector<Wire>& wires, const std::string& comment,
            const std::string& timescale = "1 ns");

  // Wire `index` carries `level` from step `at` on. Times never go back (an earlier time
  // counts as the latest one seen); of several levels set at one time the last holds (a
  // pulse shorter than a step is lost), and a wire set to the level it has adds nothing.
  void set(std::uint64_t at, unsigned index, bool level);
  // The trace runs until step `at`: the changes still held and a last time stamp.
  void end(std::uint64_t at);

 private:
  void write_held();
  static char code(unsigned index) { return static_cast<char>('!' + index); }

  std::FILE* out_;
  std::vector<bool> level_;        // as written
  std::vector<signed char> held_;  // set at held_ns_, not written yet: -1 none, else the level
  std::uint64_t held_at_ = 0;
  std::uint64_t written_at_ = 0;
};

}  // namespace vboard
