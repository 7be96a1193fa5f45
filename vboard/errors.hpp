// What went wrong in a run: the first thing the firmware did that the hardware would not
// do what it meant by (it ends the run), and the faults the core took (the firmware's
// handlers run on). The CPU, the bus and the models report here; the board reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scheduler.hpp"

namespace vboard {

class Errors {
 public:
  // `scheduler` dates the reports.
  explicit Errors(const Scheduler& scheduler) : scheduler_(scheduler) {}

  // Reported on stderr; the first one wins and ends the run with a non-zero status.
  void fail(const std::string& message);
  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }
  // A fault the core took (UsageFault, or HardFault escalated from one): reported on
  // stderr, and the run's exit status is 1.
  void report_fault(const std::string& report);
  const std::vector<std::string>& faults() const { return faults_; }

  // While a debugger's access is under way, what goes wrong is its own, not the
  // firmware's: from divert() on, the first message is kept apart (diverted(), empty
  // while nothing went wrong) until undivert() hands it over.
  void divert() { diverted_.emplace(); }
  const std::string& diverted() const { return *diverted_; }
  std::string undivert();

 private:
  const Scheduler& scheduler_;
  std::optional<std::string> failure_;
  std::vector<std::string> faults_;
  std::optional<std::string> diverted_;
};

}  // namespace vboard
