// A device's interrupt line into the NVIC: a level the device raises and lowers.
#pragma once

#include "core/nvic.hpp"

namespace vboard {

class IrqLine {
 public:
  IrqLine(Nvic& nvic, unsigned irq) : nvic_(&nvic), irq_(irq) {}
  void set(bool level) const { nvic_->set_line(irq_, level); }
  unsigned irq() const { return irq_; }

 private:
  Nvic* nvic_;
  unsigned irq_;
};

}  // namespace vboard
