// The backup-file parser on any text: a refusal naming the line, or a domain that
// saves to text which parses back to the same domain.
#include <sstream>
#include <stdexcept>
#include <string>

#include "backup.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  vboard::BackupDomain domain;
  try {
    domain = vboard::BackupDomain::parse(in, "fuzz.backup");
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string(e.what()).starts_with("fuzz.backup:"), "error without the file: %s", e.what());
    return 0;
  }
  std::istringstream saved(domain.text());
  FUZZ_CHECK(vboard::BackupDomain::parse(saved, "saved") == domain, "does not survive a save:\n%s",
             domain.text().c_str());
  return 0;
}
