/*
 * Writes a VCD as it is fed: the header and the time-0 values in the constructor, then the
 * changes. set() collects the levels of one time step, and the next later step or end() writes
 * them. Only levels that differ from the last written ones are written.
 */
#include "trace/vcd_writer.hpp"

#include <stdexcept>

namespace vboard {

VcdWriter::VcdWriter(std::FILE* out, const std::vector<Wire>& wires, const std::string& comment,
                     const std::string& timescale)
    : out_(out), held_(wires.size(), -1) {
  // Identifier codes are single printable characters from '!' to '~', which gives 94 of them.
  if (wires.size() > 94) throw std::invalid_argument("a VCD of more than 94 wires needs longer identifier codes");
  std::fprintf(out_, "$version vboard $end\n$comment %s $end\n$timescale %s $end\n$scope module board $end\n",
               comment.c_str(), timescale.c_str());
  for (unsigned i = 0; i < wires.size(); ++i)
    std::fprintf(out_, "$var wire 1 %c %s $end\n", code(i), wires[i].name.c_str());
  std::fputs("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n", out_);
  for (unsigned i = 0; i < wires.size(); ++i) {
    level_.push_back(wires[i].initial);
    std::fprintf(out_, "%c%c\n", wires[i].initial ? '1' : '0', code(i));
  }
  std::fputs("$end\n", out_);
}

void VcdWriter::set(std::uint64_t at, unsigned index, bool level) {
  // Any time not later than held_at_ joins the step already held, so time never runs backward in
  // the file.
  if (at > held_at_) {
    write_held();
    held_at_ = at;
  }
  held_[index] = level;
}

void VcdWriter::write_held() {
  bool stamped = false;
  for (unsigned i = 0; i < held_.size(); ++i) {
    if (held_[i] < 0) continue;
    const bool level = held_[i] == 1;
    held_[i] = -1;
    // A level equal to the written one is dropped. A step whose every level is unchanged gets no
    // time stamp.
    if (level == level_[i]) continue;
    level_[i] = level;
    if (!stamped) std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(held_at_));
    stamped = true;
    std::fprintf(out_, "%c%c\n", level ? '1' : '0', code(i));
  }
  if (stamped) written_at_ = held_at_;
}

void VcdWriter::end(std::uint64_t at) {
  write_held();
  // A stamp is added only when it is later than the last one written, so the file's times keep
  // rising.
  if (at > written_at_) std::fprintf(out_, "#%llu\n", static_cast<unsigned long long>(at));
  written_at_ = std::max(at, written_at_);
}

}  // namespace vboard
