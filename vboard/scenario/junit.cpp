/*
 * Builds the whole JUnit document in memory and writes it in one atomic step. Each suite's counts
 * are kept apart for its own <testsuite>, while `all` and `total` sum every suite for the
 * <testsuites> root. The timestamp and host name are taken once and shared by every suite.
 */
#include "scenario/junit.hpp"

#include <unistd.h>

#include <array>
#include <ctime>
#include <sstream>

#include "atomic_file.hpp"

namespace vboard::scenario {

namespace {

// Text as XML character data: markup escaped, and the control characters XML 1.0 does
// not allow (a firmware may print any byte) shown as '?'.
std::string xml(const std::string& text) {
  // Escapes all five XML markup characters. Bytes below 0x20 other than newline, tab and carriage
  // return become '?', while bytes from 0x80 up pass through because the test is on the unsigned
  // value. "a<b" gives "a&lt;b".
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') ? '?' : c;
    }
  }
  return out;
}

std::string number(double v) {
  std::array<char, 32> buffer{};
  // Three decimals: 1.23456 gives "1.235".
  std::snprintf(buffer.data(), buffer.size(), "%.3f", v);
  return buffer.data();
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  // UTC from gmtime_r, written without a zone suffix, to the second.
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  return buffer.data();
}

std::string hostname() {
  std::array<char, 256> buffer{};
  // Leaves the last byte zero, since a truncated name may come back unterminated. On an error the
  // report says "localhost".
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "localhost";
  return buffer.data();
}

struct Counts {
  std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
  // Each bool comparison adds 0 or 1, so every case counts once in `tests` and at most once in one
  // other count.
  void add(const JunitCase& c) {
    ++tests;
    failures += c.result == JunitCase::Result::Failed;
    errors += c.result == JunitCase::Result::Error;
    skipped += c.result == JunitCase::Result::Skipped;
  }
  std::string attributes() const {
    return "tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
           std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) + "\"";
  }
};

void write_case(std::ostringstream& s, const JunitCase& c) {
  s << "    <testcase name=\"" << xml(c.name) << "\" classname=\"" << xml(c.classname) << "\" time=\"" << number(c.time)
    << "\"";
  // A pass closes the element at once. A skip gets <skipped/>, and a failure or error gets a
  // one-line message attribute with the full report as its body.
  switch (c.result) {
    case JunitCase::Result::Passed: s << "/>\n"; return;
    case JunitCase::Result::Skipped: s << ">\n      <skipped/>\n"; break;
    case JunitCase::Result::Failed:
    case JunitCase::Result::Error: {
      const char* tag = c.result == JunitCase::Result::Failed ? "failure" : "error";
      s << ">\n      <" << tag << " message=\"" << xml(c.message) << "\" type=\""
        << (c.result == JunitCase::Result::Failed ? "step failed" : "firmware failed") << "\">" << xml(c.text) << "</"
        << tag << ">\n";
      break;
    }
  }
  s << "    </testcase>\n";
}

}  // namespace

void write_junit(const std::string& path, const std::vector<JunitSuite>& suites) {
  std::ostringstream body;
  Counts all;
  double total = 0;
  const std::string when = timestamp(), host = hostname();
  // The suite's position serves as its id, starting at 0.
  for (std::size_t i = 0; i < suites.size(); ++i) {
    const JunitSuite& suite = suites[i];
    Counts counts;
    for (const JunitCase& c : suite.cases) {
      counts.add(c);
      all.add(c);
    }
    total += suite.time;
    body << "  <testsuite name=\"" << xml(suite.name) << "\" " << counts.attributes() << " time=\""
         << number(suite.time) << "\" timestamp=\"" << when << "\" hostname=\"" << xml(host) << "\" id=\"" << i
         << "\" package=\"vboard\">\n    <properties>\n";
    for (const auto& [name, value] : suite.properties)
      body << "      <property name=\"" << xml(name) << "\" value=\"" << xml(value) << "\"/>\n";
    body << "    </properties>\n";
    for (const JunitCase& c : suite.cases) write_case(body, c);
    body << "    <system-out/>\n    <system-err/>\n  </testsuite>\n";
  }
  std::ostringstream s;
  s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vboard\" " << all.attributes() << " time=\""
    << number(total) << "\">\n"
    << body.str() << "</testsuites>\n";
  // Throws std::runtime_error when the file cannot be written, so no partial report is left
  // behind.
  hostfile::write_atomically(path, s.str());
}

}  // namespace vboard::scenario
