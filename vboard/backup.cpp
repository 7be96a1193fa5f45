#include "backup.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vboard {

namespace {

std::uint32_t parse_number(const std::string& text, const std::string& where) {
  try {
    std::size_t used = 0;
    const unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(text);
    return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    throw std::runtime_error(where + ": bad number '" + text + "'");
  }
}

}  // namespace

BackupDomain BackupDomain::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read backup file " + path);
  BackupDomain d;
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
    const std::uint32_t v = parse_number(value, where);
    if (key.size() > 2 && key.starts_with("dr")) {
      const std::uint32_t n = parse_number(key.substr(2), where);
      if (n < 1 || n > 42 || v > 0xFFFF) throw std::runtime_error(where + ": bad backup register " + key);
      d.dr[n - 1] = static_cast<std::uint16_t>(v);
    } else if (key == "rtccr") {
      d.rtccr = static_cast<std::uint16_t>(v & 0x3FF);
    } else if (key == "lseon") {
      d.lseon = v != 0;
    } else if (key == "lsebyp") {
      d.lsebyp = v != 0;
    } else if (key == "rtcsel") {
      d.rtcsel = v & 3;
    } else if (key == "rtcen") {
      d.rtcen = v != 0;
    } else if (key == "rtc_prl") {
      d.rtc_prl = v & 0xFFFFF;
    } else if (key == "rtc_div") {
      d.rtc_div = v & 0xFFFFF;
    } else if (key == "rtc_cnt") {
      d.rtc_cnt = v;
    } else if (key == "rtc_alr") {
      d.rtc_alr = v;
    } else {
      throw std::runtime_error(where + ": unknown key " + key);
    }
  }
  return d;
}

void BackupDomain::save(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write backup file " + path);
  out << "# vboard battery-backed domain: BKP data registers, RCC_BDCR bits, RTC core\n";
  for (unsigned n = 1; n <= dr.size(); ++n)
    if (dr[n - 1] != 0) out << "dr" << n << " 0x" << std::hex << dr[n - 1] << std::dec << "\n";
  out << "rtccr " << rtccr << "\n"
      << "lseon " << lseon << "\nlsebyp " << lsebyp << "\nrtcsel " << rtcsel << "\nrtcen " << rtcen << "\n"
      << "rtc_prl " << rtc_prl << "\nrtc_div " << rtc_div << "\nrtc_cnt " << rtc_cnt << "\nrtc_alr 0x"
      << std::hex << rtc_alr << std::dec << "\n";
  if (!out) throw std::runtime_error("cannot write backup file " + path);
}

void BackupDomain::advance_rtc(std::uint64_t edges) {
  // one counter tick each time the divider passes 0 and reloads from PRL
  const std::uint64_t period = std::uint64_t{rtc_prl} + 1;
  if (edges <= rtc_div) {
    rtc_div -= static_cast<std::uint32_t>(edges);
    return;
  }
  edges -= std::uint64_t{rtc_div} + 1;
  const std::uint64_t ticks = 1 + edges / period;
  rtc_div = static_cast<std::uint32_t>(rtc_prl - edges % period);
  rtc_cnt = static_cast<std::uint32_t>(rtc_cnt + ticks);
}

}  // namespace vboard
