/*
 * Collects each ModelRegistration's spec in one process-wide list and hands out pointers to them
 * sorted into attach order.
 */
#include "registry.hpp"

#include <algorithm>
#include <memory>

namespace vboard {

namespace {
// A function-local static is built on first use, so registrations made by other files' static
// initializers find it ready whatever order those files initialize in.
std::vector<std::unique_ptr<ModelSpec>>& specs() {
  static std::vector<std::unique_ptr<ModelSpec>> all;
  return all;
}
}  // namespace

ModelRegistration::ModelRegistration(ModelSpec spec) {
  specs().push_back(std::make_unique<ModelSpec>(std::move(spec)));
}

std::vector<const ModelSpec*> registered_models() {
  std::vector<const ModelSpec*> out;
  for (const auto& s : specs()) out.push_back(s.get());
  // Sorted by stage first, then by name, so Core precedes Peripheral precedes External.
  std::sort(out.begin(), out.end(), [](const ModelSpec* a, const ModelSpec* b) {
    return a->stage != b->stage ? a->stage < b->stage : a->name < b->name;
  });
  return out;
}

}  // namespace vboard
