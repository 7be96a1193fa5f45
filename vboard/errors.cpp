/*
 * Records the run's first firmware failure and every core fault, each printed on stderr with the
 * simulated time; a diverted failure is only held, never printed.
 */
#include "errors.hpp"

#include <cstdio>
#include <utility>

namespace vboard {

void Errors::fail(const std::string& message) {
  if (diverted_) {
    // Only the first diverted message is kept; later ones are dropped.
    if (diverted_->empty()) *diverted_ = message;
    return;
  }
  if (failure_) return;
  failure_ = message;
  std::fprintf(stderr, "vboard: error at %.6f s: %s\n", scheduler_.seconds(), message.c_str());
  std::fflush(stderr);
}

std::string Errors::undivert() {
  std::string message = std::move(*diverted_);
  diverted_.reset();
  return message;
}

void Errors::report_fault(const std::string& report) {
  faults_.push_back(report);
  std::fprintf(stderr, "vboard: fault at %.6f s: %s\n", scheduler_.seconds(), report.c_str());
  std::fflush(stderr);
}

}  // namespace vboard
