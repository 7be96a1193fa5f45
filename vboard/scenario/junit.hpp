// The JUnit XML report CI services read (--junit FILE.xml): <testsuites> with a
// <testsuite> per scenario and a <testcase> per step (or, in a sweep, per seed), with
// the attributes and elements the schema requires.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vboard::scenario {

struct JunitCase {
  enum class Result { Passed, Failed, Error, Skipped };
  std::string name, classname;
  double time = 0;  // wall seconds
  Result result = Result::Passed;
  std::string message;  // failed or error: one line
  std::string text;     // failed or error: the whole report
};

struct JunitSuite {
  std::string name;
  double time = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // e.g. {"timing", "random:7"}
  std::vector<JunitCase> cases;
};

// Throws std::runtime_error when the file cannot be written.
void write_junit(const std::string& path, const std::vector<JunitSuite>& suites);

}  // namespace vboard::scenario
