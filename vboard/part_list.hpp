// The parts a board holds, in the order they were added (the order they reset and
// start in); each Device also goes on the system bus.
#pragma once

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "device.hpp"

namespace vboard {

class PartList {
 public:
  explicit PartList(SystemBus& bus) : bus_(bus) {}

  template <typename D, typename... Args>
  D& add(Args&&... args) {
    auto part = std::make_unique<D>(std::forward<Args>(args)...);
    D& ref = *part;
    for (const auto& p : parts_)
      if (p->name() == ref.name()) throw std::logic_error("two parts named " + ref.name());
    parts_.push_back(std::move(part));
    if constexpr (std::is_base_of_v<Device, D>) bus_.attach(ref);
    return ref;
  }

  auto begin() const { return parts_.begin(); }
  auto end() const { return parts_.end(); }

 private:
  SystemBus& bus_;
  std::vector<std::unique_ptr<Component>> parts_;
};

}  // namespace vboard
