// The battery-backed domain: what survives a reset and, with --backup FILE, a run.
// The BKP, RTC and RCC (BDCR) models keep their backup-domain state here.
//
// File format: text, one "key value" pair a line, '#' starts a comment; numbers in
// decimal or 0x-hex. Keys: dr1..dr42, rtccr, lseon, lsebyp, rtcsel, rtcen, bdrst,
// rtc_prl, rtc_div, rtc_cnt, rtc_alr, and for a 32.768 kHz crystal still starting
// lse_startup_us (how long its start-up takes) and lse_started_us (how long it has
// been starting); each at most once, each value within its register field. Missing
// keys keep their reset values.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace vboard {

struct BackupDomain {
  std::array<std::uint16_t, 42> dr{};  // BKP_DR1..DR42
  std::uint16_t rtccr = 0;
  // RCC_BDCR bits kept by the battery
  bool lseon = false, lsebyp = false, rtcen = false;
  bool bdrst = false;   // the domain held in reset
  unsigned rtcsel = 0;  // 0 none, 1 LSE, 2 LSI, 3 HSE/128
  // A crystal that is still starting goes on starting on the battery, across resets
  // and off-time: its start-up time and how much of it has passed (microseconds).
  // lse_startup_us = 0: not starting (running when LSEON, or off).
  std::uint32_t lse_startup_us = 0, lse_started_us = 0;
  bool lse_starting() const { return lse_startup_us != 0; }
  // RTC core (RM0008 18.3: reset only by a backup-domain reset)
  std::uint32_t rtc_prl = 0x8000;
  std::uint32_t rtc_div = 0x8000;
  std::uint32_t rtc_cnt = 0;
  std::uint32_t rtc_alr = 0xFFFFFFFF;

  void reset() { *this = BackupDomain{}; }

  // Throws std::runtime_error, naming the file, the line and the fault, on an
  // unreadable or malformed file: an unknown or repeated key, a value wider than its
  // register field.
  static BackupDomain load(const std::string& path);
  static BackupDomain parse(std::istream& in, const std::string& path);
  // --backup FILE at the start of a run: the domain FILE holds, or the reset values
  // when there is no FILE yet; throws as load() does, or when FILE cannot be saved.
  static BackupDomain open(const std::string& path);
  void save(const std::string& path) const;
  std::string text() const;  // what save() writes
  bool operator==(const BackupDomain&) const = default;

  // The RTC counting on the battery for `rtc_clock_edges` edges of its clock.
  void advance_rtc(std::uint64_t rtc_clock_edges);
  // The board unpowered for `seconds`: a starting crystal goes on starting, and an
  // RTC on a running crystal counts (an LSI or HSE clock stops without power).
  void power_off(double seconds, bool lse_crystal_ok);
};

}  // namespace vboard
