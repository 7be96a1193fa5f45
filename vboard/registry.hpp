// Models that plug into the board on their own: a model's .cpp declares one
// ModelRegistration at namespace scope, with the options it adds to the command line
// and the function that attaches it to a new board. vboard/CMakeLists.txt picks up
// every .cpp in vboard/models, so no other file needs to change.
//
//   namespace {
//   const vboard::ModelRegistration reg{{
//       .name = "dht11", .stage = vboard::Stage::External,
//       .options = {{"sensor", "SPEC", "DHT11 readings (e.g. 45,23)", "45,23"}},
//       .attach = [](vboard::Board& b, const vboard::Options& o) { b.add<Dht11>(o.get("sensor")); }}};
//   }
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vboard {

class Board;
struct Options;

// Attach order: core and on-chip peripherals first, then the parts outside the chip,
// which may look up the peripherals they hang on. Equal stages attach by name.
enum class Stage { Core = 0, Peripheral = 1, External = 2 };

struct OptionSpec {
  std::string name;        // without the leading dashes
  std::string value_name;  // empty: a flag without value
  std::string help;
  std::string default_value;
};

struct ModelSpec {
  std::string name;
  Stage stage = Stage::Peripheral;
  std::vector<OptionSpec> options;
  std::function<void(Board&, const Options&)> attach;
};

struct ModelRegistration {
  explicit ModelRegistration(ModelSpec spec);
};

// In attach order.
std::vector<const ModelSpec*> registered_models();

}  // namespace vboard
