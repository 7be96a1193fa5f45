// USART1 (RM0008 27), transmit side: DR/SR/BRR/CR1..3 with TXE and TC timed from BRR
// and PCLK2, so a byte takes its frame's bit times; finished bytes go to the console.
// The console's end of the line takes 115200 baud 8N1, within 2 %: a byte sent in any
// other format or off that rate is misuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device.hpp"
#include "irq_line.hpp"
#include "options.hpp"
#include "pins.hpp"
#include "scheduler.hpp"

namespace vboard {

class Console;
class Rcc;

class Usart : public Device {
 public:
  static constexpr unsigned kIrq = 37;
  static constexpr PinId kTx{'A', 9};

  static const std::vector<OptionSpec>& options();
  static std::string raw_file_option(const Options& options);  // --console-raw FILE, or empty

  // Finished bytes go to `console`; with a `raw_file`, also there as sent.
  Usart(ErrorSink& errors, Scheduler& scheduler, Pins& pins, const Rcc& rcc, IrqLine irq, Console& console,
        std::string raw_file)
      : Device(errors, "USART1", 0x40013800, 0x400),
        sched_(scheduler),
        pins_(pins),
        rcc_(rcc),
        irq_(irq),
        console_(console),
        raw_file_(std::move(raw_file)) {}
  std::uint32_t read(std::uint32_t offset, unsigned bytes) override;
  bool steady_read(std::uint32_t offset) const override;  // every register (TXE, TC change in events)
  void write(std::uint32_t offset, std::uint32_t value, unsigned bytes) override;
  void reset() override;
  void start() override;
  void finish() override;  // --console-raw FILE

  static constexpr double kConsoleBaud = 115200, kBaudTolerance = 0.02;

  Tick frame_ticks() const;  // one frame at the present BRR, CR1.M, CR2.STOP and PCLK2
  double baud() const;       // PCLK2 / BRR
  std::uint64_t bytes_sent() const { return sent_; }

 private:
  bool line_fits(std::uint32_t offset);
  void start_frame();
  void frame_done();
  void update_irq();

  Scheduler& sched_;
  Pins& pins_;
  const Rcc& rcc_;
  IrqLine irq_;
  Console& console_;
  std::string raw_file_;
  std::uint16_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  bool txe_ = true, tc_ = true;
  std::optional<std::uint8_t> tdr_;    // waiting in the data register
  std::optional<std::uint8_t> shift_;  // on the wire
  Scheduler::EventId event_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace vboard
