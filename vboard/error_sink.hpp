// Where a model reports the firmware's misuse of its part, and what it asks about the
// access under way when it does.
#pragma once

#include <string>

namespace vboard {

class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  // The firmware did something the hardware would not do what it meant by: reported
  // on stderr (the first report wins), and the run ends with a non-zero status.
  virtual void fail(const std::string& message) = 0;
  virtual bool failed() const = 0;
  // "PC 0x... in function" of the access under way, for reports.
  virtual std::string where_access() const = 0;
  // A debugger's read is under way: models skip their checks of the firmware's use and
  // the read side effects the part lets a debug probe avoid (vboard/README.md).
  virtual bool debugger_reading() const = 0;
};

}  // namespace vboard
