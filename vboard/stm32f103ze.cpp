/*
 * Builds the simulated board by adding each part to the PartList in the order they reset and
 * start, giving each the board services and the parts it depends on. The system control space
 * comes first, then the clock tree and flash interface, the on-chip peripherals, and the devices
 * on the board around the chip. AFIO, GPIO, PWR, BKP, SPI1 and USART1 are also registered on an
 * Rcc reset line under their enable bit. Links that run backwards, to a part added later, are made
 * with connect or set calls once both parts exist. part_options gathers the options of the parts
 * that take them, in one fixed order.
 */
#include "stm32f103ze.hpp"

#include "models/dht11.hpp"
#include "models/flash_interface.hpp"
#include "models/fsmc.hpp"
#include "models/gpio.hpp"
#include "models/nor_flash.hpp"
#include "models/panel.hpp"
#include "models/power.hpp"
#include "models/rcc.hpp"
#include "models/rtc.hpp"
#include "models/spi.hpp"
#include "models/usart.hpp"
#include "trace/vcd_trace.hpp"

namespace vboard {

namespace {

// The Cortex-M3's system control space, in its address order.
CoreDevices add_system_control_space(PartList& parts, const BoardServices& s) {
  parts.add<ScnScb>(s.errors);
  auto& systick = parts.add<SysTick>(s.errors, s.scheduler, s.nvic);
  parts.add<NvicRegs>(s.errors, s.nvic);
  auto& scb = parts.add<Scb>(s.errors, s.nvic, s.core);
  auto& debug = parts.add<CoreDebug>(s.errors);
  auto& dwt = parts.add<Dwt>(s.errors, s.core);
  // Debug and Dwt each hold the other, so the two are linked only after both have been added.
  debug.set_dwt(&dwt);
  dwt.set_debug(&debug);
  parts.add<Stir>(s.errors, s.nvic);
  return {scb, systick, dwt};
}

}  // namespace

BoardParts build_board(PartList& parts, const BoardServices& s) {
  const Options& o = s.options;
  ErrorSink& e = s.errors;
  const CoreDevices core = add_system_control_space(parts, s);

  // The clock tree and the flash interface whose wait states it checks.
  auto& rcc =
      parts.add<Rcc>(e, s.scheduler, s.backup, s.timing, Rcc::Crystals{!o.no_hse, !o.no_lse}, Rcc::startup_options(o));
  auto& flash = parts.add<FlashInterface>(e, s.scheduler, rcc);

  // The on-chip peripherals the firmware uses, each behind its clock gate.
  auto& fsmc = parts.add<Fsmc>(e, rcc);
  auto& fsmc_ne4 = parts.add<FsmcRegion4>(e, s.scheduler, s.bus, s.pins, fsmc, o.stats);
  auto& afio = parts.add<Afio>(e, rcc);
  rcc.add_reset_line(Rcc::Bus::Apb2, rcc::apb2::AFIOEN.mask(), afio);
  // Seven ports, A to G, each on the APB2 reset line whose bit rcc::apb2::iop gives for its
  // letter.
  for (char port = 'A'; port <= 'G'; ++port) {
    auto& gpio = parts.add<GpioPort>(e, rcc, s.pins, port);
    rcc.add_reset_line(Rcc::Bus::Apb2, rcc::apb2::iop(port).mask(), gpio);
  }
  auto& pwr = parts.add<Pwr>(e, rcc);
  auto& bkp = parts.add<Bkp>(e, rcc, pwr, s.backup);
  // Rcc is built before Pwr, so it gets its link to Pwr here instead of in its constructor.
  rcc.connect(pwr);
  rcc.add_reset_line(Rcc::Bus::Apb1, rcc::apb1::PWREN.mask(), pwr);
  rcc.add_reset_line(Rcc::Bus::Apb1, rcc::apb1::BKPEN.mask(), bkp);
  auto& rtc = parts.add<Rtc>(e, s.scheduler, rcc, pwr, s.backup, IrqLine{s.nvic, Rtc::kIrq}, Rtc::lse_ppm(o));
  auto& spi1 = parts.add<Spi>(e, s.scheduler, s.pins, rcc, Spi::health_option(o));
  rcc.add_reset_line(Rcc::Bus::Apb2, rcc::apb2::SPI1EN.mask(), spi1);
  auto& usart1 =
      parts.add<Usart>(e, s.scheduler, s.pins, rcc, IrqLine{s.nvic, Usart::kIrq}, s.console, Usart::raw_file_option(o));
  rcc.add_reset_line(Rcc::Bus::Apb2, rcc::apb2::USART1EN.mask(), usart1);

  // The board around the chip.
  auto& sensor = parts.add<Dht11>(e, s.scheduler, s.pins, s.timing, o.stats, Dht11::config_option(o));
  auto& nor = parts.add<NorFlash>(e, s.scheduler, s.pins, s.timing, spi1, NorFlash::config_option(o));
  // The NOR flash is built with spi1, so SPI1 gets its link back to the flash only afterwards.
  spi1.connect(&nor);
  auto& panel = parts.add<Panel>(e, s.scheduler, s.pins, s.timing, Panel::config_option(o));
  // A panel that does not answer is left off NE4, so region 4 has no device behind it.
  if (panel.answers()) fsmc_ne4.connect(&panel);
  VcdTrace* trace = nullptr;
  // The trace exists only when VcdTrace::config_option finds its options, and only then do the
  // pins report wire changes to it.
  if (auto config = VcdTrace::config_option(o)) {
    trace = &parts.add<VcdTrace>(s.scheduler, o.image, *config);
    s.pins.set_wires(trace);
  }
  return {core, rcc, flash, fsmc_ne4, rtc, spi1, usart1, sensor, nor, panel, trace};
}

const std::vector<OptionSpec>& part_options() {
  // Built once, on the first call; every later call returns the same list, in the order of the
  // parts named below.
  static const std::vector<OptionSpec> all = [] {
    std::vector<OptionSpec> list;
    for (const auto* part : {&Rcc::options(), &Rtc::options(), &Spi::options(), &Usart::options(), &Dht11::options(),
                             &NorFlash::options(), &Panel::options(), &VcdTrace::options()})
      list.insert(list.end(), part->begin(), part->end());
    return list;
  }();
  return all;
}

}  // namespace vboard
