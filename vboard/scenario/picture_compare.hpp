// compare-screenshot: the panel's picture against a reference PNG, pixel for pixel.
#pragma once

#include <string>

#include "models/screen.hpp"

namespace vboard::scenario {

struct PictureDifference {
  bool same = false;
  std::string summary;  // "1234 pixels differ, the first at (10, 20)", or why it could not compare
};

// On a difference writes REFERENCE.actual.png (the panel) and REFERENCE.diff.png (the
// differing pixels red over a dimmed panel) beside the reference.
PictureDifference compare_with_reference(const Frame& frame, const std::string& reference);

}  // namespace vboard::scenario
