/*
 * Loads, saves and advances the battery-backed domain. Parsing is table-driven: keys() maps each
 * file key to its field width and a setter, so parse checks every key the same way. text() writes
 * a form that parse reads back. power_off lets a starting crystal use up its start-up time first,
 * then passes the remaining off-time to advance_rtc at 32768 edges a second.
 */
#include "backup.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "atomic_file.hpp"

namespace vboard {

namespace {

// stoull with base 0 takes decimal, 0x hex and, after a leading 0, octal: "0x1F" gives 31 and
// "010" gives 8. Signs are refused first because stoull would accept a minus and negate. Any
// failure, trailing text included, becomes one error naming the place.
std::uint32_t parse_number(const std::string& text, const std::string& where) {
  try {
    std::size_t used = 0;
    if (text.empty() || text[0] == '-' || text[0] == '+') throw std::invalid_argument(text);
    const unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(text);
    return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    throw std::runtime_error(where + ": bad number '" + text + "'");
  }
}

// One key of the file: the register field's width and where its value goes.
struct Key {
  unsigned bits;
  std::function<void(BackupDomain&, std::uint32_t)> store;
};

// The table is built once, on first use. dr1..dr42 come from the loop, and each setter captures
// its n to write dr[n - 1].
const std::map<std::string, Key>& keys() {
  static const std::map<std::string, Key> table = [] {
    std::map<std::string, Key> t{
        {"rtccr", {10, [](BackupDomain& d, std::uint32_t v) { d.rtccr = static_cast<std::uint16_t>(v); }}},
        {"lseon", {1, [](BackupDomain& d, std::uint32_t v) { d.lseon = v != 0; }}},
        {"lsebyp", {1, [](BackupDomain& d, std::uint32_t v) { d.lsebyp = v != 0; }}},
        {"rtcsel", {2, [](BackupDomain& d, std::uint32_t v) { d.rtcsel = v; }}},
        {"rtcen", {1, [](BackupDomain& d, std::uint32_t v) { d.rtcen = v != 0; }}},
        {"bdrst", {1, [](BackupDomain& d, std::uint32_t v) { d.bdrst = v != 0; }}},
        {"lse_startup_us", {32, [](BackupDomain& d, std::uint32_t v) { d.lse_startup_us = v; }}},
        {"lse_started_us", {32, [](BackupDomain& d, std::uint32_t v) { d.lse_started_us = v; }}},
        {"rtc_prl", {20, [](BackupDomain& d, std::uint32_t v) { d.rtc_prl = v; }}},
        {"rtc_div", {20, [](BackupDomain& d, std::uint32_t v) { d.rtc_div = v; }}},
        {"rtc_cnt", {32, [](BackupDomain& d, std::uint32_t v) { d.rtc_cnt = v; }}},
        {"rtc_alr", {32, [](BackupDomain& d, std::uint32_t v) { d.rtc_alr = v; }}},
    };
    for (unsigned n = 1; n <= 42; ++n)
      t["dr" + std::to_string(n)] = {
          16, [n](BackupDomain& d, std::uint32_t v) { d.dr[n - 1] = static_cast<std::uint16_t>(v); }};
    return t;
  }();
  return table;
}

}  // namespace

BackupDomain BackupDomain::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read backup file " + path);
  return parse(in, path);
}

// The writability check comes first, so it applies whether or not FILE exists yet.
BackupDomain BackupDomain::open(const std::string& path) {
  hostfile::check_writable(path);
  return std::filesystem::exists(path) ? load(path) : BackupDomain{};
}

BackupDomain BackupDomain::parse(std::istream& in, const std::string& path) {
  BackupDomain d;
  std::set<std::string> seen;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string key, value, rest;
    if (!(fields >> key)) continue;
    const std::string where = path + ":" + std::to_string(number);
    if (!(fields >> value) || (fields >> rest)) throw std::runtime_error(where + ": expected 'key value'");
    const auto it = keys().find(key);
    if (it == keys().end()) throw std::runtime_error(where + ": unknown key " + key);
    if (!seen.insert(key).second) throw std::runtime_error(where + ": " + key + " given a second time");
    const std::uint32_t v = parse_number(value, where);
    const unsigned bits = it->second.bits;
    // 32-bit fields skip the test because shifting a 32-bit value by 32 is undefined. Example:
    // rtcsel 4 gives 4 >> 2 = 1, too wide for 2 bits.
    if (bits < 32 && v >> bits)
      throw std::runtime_error(where + ": " + key + " " + value + " does not fit its " + std::to_string(bits) +
                               "-bit register");
    it->second.store(d, v);
  }
  // bad() tells a read failure apart from the ordinary end of input that stops getline.
  if (in.bad()) throw std::runtime_error("cannot read backup file " + path);
  return d;
}

void BackupDomain::save(const std::string& path) const { hostfile::write_atomically(path, text()); }

std::string BackupDomain::text() const {
  std::ostringstream out;
  out << "# vboard battery-backed domain: BKP data registers, RCC_BDCR bits, RTC core\n";
  // Only non-zero data registers are written, since a missing key reads back as its reset value 0.
  for (unsigned n = 1; n <= dr.size(); ++n)
    if (dr[n - 1] != 0) out << "dr" << n << " 0x" << std::hex << dr[n - 1] << std::dec << "\n";
  out << "rtccr " << rtccr << "\n"
      << "lseon " << lseon << "\nlsebyp " << lsebyp << "\nrtcsel " << rtcsel << "\nrtcen " << rtcen << "\n"
      << "rtc_prl " << rtc_prl << "\nrtc_div " << rtc_div << "\nrtc_cnt " << rtc_cnt << "\nrtc_alr 0x" << std::hex
      << rtc_alr << std::dec << "\n";
  if (bdrst) out << "bdrst 1\n";
  if (lse_starting()) out << "lse_startup_us " << lse_startup_us << "\nlse_started_us " << lse_started_us << "\n";
  return out.str();
}

void BackupDomain::power_off(double seconds, bool lse_crystal_ok) {
  // Nothing moves without off-time, with LSE off or bypassed, with a failing crystal, or with the
  // domain held in reset.
  if (seconds <= 0 || !lseon || lsebyp || !lse_crystal_ok || bdrst) return;
  double running = seconds;
  if (lse_starting()) {
    // Clamping started keeps the unsigned difference from wrapping. Example: startup 1000000 and
    // started 400000. Off for 0.5 s, it is still starting at 900000. Off for 2 s, it uses 0.6 s,
    // is marked running, and counts round(1.4 × 32768) = 45875 edges.
    const double left = (lse_startup_us - std::min(lse_started_us, lse_startup_us)) * 1e-6;
    if (seconds < left) {
      lse_started_us += static_cast<std::uint32_t>(seconds * 1e6 + 0.5);
      return;
    }
    running = seconds - left;
    lse_startup_us = lse_started_us = 0;  // it started while the board was off
  }
  if (rtcen && rtcsel == 1) advance_rtc(static_cast<std::uint64_t>(running * 32768.0 + 0.5));
}

void BackupDomain::advance_rtc(std::uint64_t edges) {
  // one counter tick each time the divider passes 0 and reloads from PRL
  const std::uint64_t period = std::uint64_t{rtc_prl} + 1;
  if (edges <= rtc_div) {
    rtc_div -= static_cast<std::uint32_t>(edges);
    return;
  }
  // The first div + 1 edges reach the reload and give one tick; the rest are whole periods plus a
  // remainder. Example: prl 0x7FFF (period 32768), div 100 and 32768 edges leave 32667, so ticks
  // is 1 and div is 32767 - 32667 = 100 again.
  edges -= std::uint64_t{rtc_div} + 1;
  const std::uint64_t ticks = 1 + edges / period;
  rtc_div = static_cast<std::uint32_t>(rtc_prl - edges % period);
  rtc_cnt = static_cast<std::uint32_t>(rtc_cnt + ticks);
}

}  // namespace vboard
