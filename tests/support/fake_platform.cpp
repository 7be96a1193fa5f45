/*
 * Stands in for the vendor peripheral library when firmware is built on the host. Each extern "C"
 * function formats its call as a text line such as NAME(ARG, ARG), naming known constants, and
 * hands it to the current Platform, which stores it only while recording is on. Several functions
 * also keep state on the Platform or answer from it: backup registers, the RTC counter, LSE and
 * RTC clock source, scripted flag answers and sent USART bytes. These answers let tests drive the
 * firmware's wait loops. CycleCounter attaches to a Bus as the device behind the DWT registers,
 * and SysTick_Config writes registers through mmio, so it also needs a live Bus.
 */
#include "support/fake_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "platform/registers.hpp"
#include "stm32f10x.h"

namespace fake {
namespace {

// Innermost live Platform, restored on destruction like the fake Bus; it is null when none exists,
// and current_platform() turns that into an abort.
Platform* g_current = nullptr;

using Names = std::initializer_list<std::pair<std::uint32_t, const char*>>;

// Uppercase hex with a 0x prefix, so 255 gives 0xFF; 16 characters fit any 32-bit value plus the
// prefix and terminator.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The one name whose value matches, or the number.
std::string named(std::uint32_t value, Names names) {
  // The first match wins, so the table order decides which name is printed if two entries share a
  // value.
  for (const auto& [v, name] : names)
    if (v == value) return name;
  return hex(value);
}

// Bit masks as NAME|NAME, with any unknown rest in hex.
std::string bits(std::uint32_t value, Names names) {
  std::string text;
  // Walks the table in order and takes each entry whose bits are all set, clearing them from value
  // so that no later entry can claim them. Zero-valued entries are skipped, since every value
  // contains them. For example, 0x5 with {0x1 A, 0x4 B} gives A|B, 0x12 with {0x2 A} gives A|0x10,
  // and 0 gives 0x0.
  for (const auto& [v, name] : names) {
    if (v != 0 && (value & v) == v) {
      text += text.empty() ? "" : "|";
      text += name;
      value &= ~v;
    }
  }
  if (value != 0 || text.empty()) text += (text.empty() ? "" : "|") + hex(value);
  return text;
}

// A value that is neither ENABLE nor DISABLE prints as its raw number in hex.
std::string state(FunctionalState s) { return s == ENABLE ? "ENABLE" : s == DISABLE ? "DISABLE" : hex(s); }

// Handles are compared by address, truncated to 32 bits, so a port pointer equal to a listed base
// prints its name and any other pointer prints in hex.
std::string address(const void* handle, Names names) {
  return named(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)), names);
}

// One table per argument kind, passed to named() or bits(); in both, table order decides which
// entry matches first.
const Names kRccFlags = {{RCC_FLAG_HSIRDY, "RCC_FLAG_HSIRDY"}, {RCC_FLAG_HSERDY, "RCC_FLAG_HSERDY"},
                         {RCC_FLAG_PLLRDY, "RCC_FLAG_PLLRDY"}, {RCC_FLAG_LSEON, "RCC_FLAG_LSEON"},
                         {RCC_FLAG_LSERDY, "RCC_FLAG_LSERDY"}, {RCC_FLAG_LSIRDY, "RCC_FLAG_LSIRDY"}};
const Names kApb1 = {{RCC_APB1Periph_PWR, "RCC_APB1Periph_PWR"}, {RCC_APB1Periph_BKP, "RCC_APB1Periph_BKP"}};
const Names kApb2 = {{RCC_APB2Periph_AFIO, "RCC_APB2Periph_AFIO"},   {RCC_APB2Periph_GPIOA, "RCC_APB2Periph_GPIOA"},
                     {RCC_APB2Periph_GPIOB, "RCC_APB2Periph_GPIOB"}, {RCC_APB2Periph_GPIOC, "RCC_APB2Periph_GPIOC"},
                     {RCC_APB2Periph_GPIOD, "RCC_APB2Periph_GPIOD"}, {RCC_APB2Periph_GPIOE, "RCC_APB2Periph_GPIOE"},
                     {RCC_APB2Periph_GPIOF, "RCC_APB2Periph_GPIOF"}, {RCC_APB2Periph_GPIOG, "RCC_APB2Periph_GPIOG"},
                     {RCC_APB2Periph_SPI1, "RCC_APB2Periph_SPI1"},   {RCC_APB2Periph_USART1, "RCC_APB2Periph_USART1"}};
const Names kRtcClock = {{RCC_RTCCLKSource_LSE, "RCC_RTCCLKSource_LSE"},
                         {RCC_RTCCLKSource_LSI, "RCC_RTCCLKSource_LSI"},
                         {RCC_RTCCLKSource_HSE_Div128, "RCC_RTCCLKSource_HSE_Div128"}};
const Names kRtcIt = {{RTC_IT_SEC, "RTC_IT_SEC"}, {RTC_IT_ALR, "RTC_IT_ALR"}, {RTC_IT_OW, "RTC_IT_OW"}};
const Names kRtcFlags = {{RTC_FLAG_SEC, "RTC_FLAG_SEC"},
                         {RTC_FLAG_ALR, "RTC_FLAG_ALR"},
                         {RTC_FLAG_OW, "RTC_FLAG_OW"},
                         {RTC_FLAG_RSF, "RTC_FLAG_RSF"},
                         {RTC_FLAG_RTOFF, "RTC_FLAG_RTOFF"}};
const Names kBkp = {
    {BKP_DR1, "BKP_DR1"}, {BKP_DR2, "BKP_DR2"}, {BKP_DR3, "BKP_DR3"}, {BKP_DR10, "BKP_DR10"}, {BKP_DR42, "BKP_DR42"}};
const Names kGroups = {{NVIC_PriorityGroup_0, "NVIC_PriorityGroup_0"},
                       {NVIC_PriorityGroup_1, "NVIC_PriorityGroup_1"},
                       {NVIC_PriorityGroup_2, "NVIC_PriorityGroup_2"},
                       {NVIC_PriorityGroup_3, "NVIC_PriorityGroup_3"},
                       {NVIC_PriorityGroup_4, "NVIC_PriorityGroup_4"}};
const Names kIrqs = {{RTC_IRQn, "RTC_IRQn"},
                     {USART1_IRQn, "USART1_IRQn"},
                     {SPI1_IRQn, "SPI1_IRQn"},
                     {RTCAlarm_IRQn, "RTCAlarm_IRQn"},
                     {FSMC_IRQn, "FSMC_IRQn"}};
// Base addresses paired with names for address(), so GPIO_Init and the USART calls print the port
// or USART name rather than a pointer.
const Names kPorts = {{0x40010800u, "GPIOA"}, {0x40010C00u, "GPIOB"}, {0x40011000u, "GPIOC"}, {0x40011400u, "GPIOD"},
                      {0x40011800u, "GPIOE"}, {0x40011C00u, "GPIOF"}, {0x40012000u, "GPIOG"}};
const Names kUsarts = {{0x40013800u, "USART1"}};
const Names kPins = {{GPIO_Pin_0, "GPIO_Pin_0"},   {GPIO_Pin_1, "GPIO_Pin_1"},   {GPIO_Pin_2, "GPIO_Pin_2"},
                     {GPIO_Pin_3, "GPIO_Pin_3"},   {GPIO_Pin_4, "GPIO_Pin_4"},   {GPIO_Pin_5, "GPIO_Pin_5"},
                     {GPIO_Pin_6, "GPIO_Pin_6"},   {GPIO_Pin_7, "GPIO_Pin_7"},   {GPIO_Pin_8, "GPIO_Pin_8"},
                     {GPIO_Pin_9, "GPIO_Pin_9"},   {GPIO_Pin_10, "GPIO_Pin_10"}, {GPIO_Pin_11, "GPIO_Pin_11"},
                     {GPIO_Pin_12, "GPIO_Pin_12"}, {GPIO_Pin_13, "GPIO_Pin_13"}, {GPIO_Pin_14, "GPIO_Pin_14"},
                     {GPIO_Pin_15, "GPIO_Pin_15"}};
const Names kSpeeds = {{GPIO_Speed_10MHz, "GPIO_Speed_10MHz"},
                       {GPIO_Speed_2MHz, "GPIO_Speed_2MHz"},
                       {GPIO_Speed_50MHz, "GPIO_Speed_50MHz"}};
const Names kModes = {{GPIO_Mode_AIN, "GPIO_Mode_AIN"},       {GPIO_Mode_IN_FLOATING, "GPIO_Mode_IN_FLOATING"},
                      {GPIO_Mode_IPD, "GPIO_Mode_IPD"},       {GPIO_Mode_IPU, "GPIO_Mode_IPU"},
                      {GPIO_Mode_Out_OD, "GPIO_Mode_Out_OD"}, {GPIO_Mode_Out_PP, "GPIO_Mode_Out_PP"},
                      {GPIO_Mode_AF_OD, "GPIO_Mode_AF_OD"},   {GPIO_Mode_AF_PP, "GPIO_Mode_AF_PP"}};
const Names kUsartFlags = {
    {USART_FLAG_TXE, "USART_FLAG_TXE"}, {USART_FLAG_TC, "USART_FLAG_TC"}, {USART_FLAG_RXNE, "USART_FLAG_RXNE"}};

// Appends each part in order after the name, separated by ", "; every part must be appendable to
// std::string. call("F", "A", "B") gives F(A, B), and call("F") gives F().
template <typename... Parts>
std::string call(const char* name, const Parts&... parts) {
  std::string text = name;
  text += '(';
  bool first = true;
  ((text += (first ? "" : ", "), text += parts, first = false), ...);
  return text + ')';
}

// Short accessor used by the extern "C" functions; it aborts through current_platform() when no
// Platform is alive.
Platform& P() { return current_platform(); }

}  // namespace

Platform::Platform() : previous_(g_current) { g_current = this; }
Platform::~Platform() { g_current = previous_; }

// The caller has already built the line, so only the storing is skipped when recording is off.
void Platform::record(std::string line) {
  if (recording) calls.push_back(std::move(line));
}

// Counts exact whole-line matches, for example how many times one call with one set of arguments
// was recorded.
long Platform::count(const std::string& line) const {
  long n = 0;
  for (const auto& c : calls) n += c == line;
  return n;
}

// rfind with position 0 only tests for the prefix at the start, so this returns every recorded
// call of one function in order.
std::vector<std::string> Platform::startingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

Platform& current_platform() {
  if (!g_current) {
    std::fprintf(stderr, "firmware called the platform layer with no fake::Platform alive\n");
    std::abort();
  }
  return *g_current;
}

// Claims eight bytes from the DWT base; every address in that range other than CYCCNT reads and
// writes ctrl.
CycleCounter::CycleCounter(Bus& bus) { bus.attach(stm32::dwt::base, stm32::dwt::base + 7, *this); }

// Each CYCCNT read first takes the next scripted value. Once the script is empty, it returns the
// current value and advances it by step, so value 100 with step 10 reads 100, 110, 120. A scripted
// value also becomes the base for later stepping.
std::uint32_t CycleCounter::read(std::uintptr_t address, unsigned) {
  if (address != stm32::dwt::CYCCNT::address) return ctrl;
  ++reads;
  if (!script.empty()) {
    value_ = script.front();
    script.pop_front();
    return value_;
  }
  const std::uint32_t now = value_;
  value_ += step;
  return now;
}

// Every CYCCNT write counts in zeroWrites. A written zero loads afterZero instead, and any other
// value is stored as is.
void CycleCounter::write(std::uintptr_t address, std::uint32_t value, unsigned) {
  if (address != stm32::dwt::CYCCNT::address) {
    ctrl = value;
    return;
  }
  ++zeroWrites;
  value_ = value == 0 ? afterZero : value;
}

}  // namespace fake

using fake::P;

extern "C" {

// Fixed core clock, in Hz, seen by firmware that reads this global.
uint32_t SystemCoreClock = 72000000;

// ------------------------------------------------------------------ RCC
void RCC_APB1PeriphClockCmd(uint32_t periph, FunctionalState s) {
  P().record(fake::call("RCC_APB1PeriphClockCmd", fake::bits(periph, fake::kApb1), fake::state(s)));
}
void RCC_APB2PeriphClockCmd(uint32_t periph, FunctionalState s) {
  P().record(fake::call("RCC_APB2PeriphClockCmd", fake::bits(periph, fake::kApb2), fake::state(s)));
}
void RCC_LSEConfig(uint8_t lse) {
  P().record(fake::call("RCC_LSEConfig", fake::named(lse, {{RCC_LSE_OFF, "RCC_LSE_OFF"},
                                                           {RCC_LSE_ON, "RCC_LSE_ON"},
                                                           {RCC_LSE_Bypass, "RCC_LSE_Bypass"}})));
  // Any setting other than RCC_LSE_OFF, including bypass, counts as on; RCC_GetFlagStatus answers
  // RCC_FLAG_LSEON from this.
  P().lseOn = lse != RCC_LSE_OFF;
}
void RCC_LSICmd(FunctionalState s) { P().record(fake::call("RCC_LSICmd", fake::state(s))); }
void RCC_RTCCLKConfig(uint32_t source) {
  P().record(fake::call("RCC_RTCCLKConfig", fake::named(source, fake::kRtcClock)));
  // RCC_GetRTCCLKSource returns the last value configured here, or RCC_RTCCLKSource_None after
  // BKP_DeInit.
  P().rtcClockSource = source;
}
uint32_t RCC_GetRTCCLKSource(void) {
  P().record("RCC_GetRTCCLKSource()");
  return P().rtcClockSource;
}
void RCC_RTCCLKCmd(FunctionalState s) { P().record(fake::call("RCC_RTCCLKCmd", fake::state(s))); }
void RCC_BackupResetCmd(FunctionalState s) { P().record(fake::call("RCC_BackupResetCmd", fake::state(s))); }
FlagStatus RCC_GetFlagStatus(uint8_t flag) {
  auto& p = P();
  p.record(fake::call("RCC_GetFlagStatus", fake::named(flag, fake::kRccFlags)));
  if (flag == RCC_FLAG_LSEON) return p.lseOn ? SET : RESET;  // state, not a wait
  // Polls are counted per flag. With rccReadyAfter[flag] = n, the first n polls read RESET and
  // later ones read SET, so n = 2 gives RESET, RESET, SET. A flag with no entry is ready at once,
  // and kNever keeps it RESET.
  const long polls = p.rccPolls[flag]++;
  const auto it = p.rccReadyAfter.find(flag);
  if (it == p.rccReadyAfter.end()) return SET;
  return it->second != fake::kNever && polls >= it->second ? SET : RESET;
}

// ------------------------------------------------------------------ PWR, BKP
void PWR_BackupAccessCmd(FunctionalState s) { P().record(fake::call("PWR_BackupAccessCmd", fake::state(s))); }
void BKP_DeInit(void) {
  P().record("BKP_DeInit()");
  // Resets the backup domain model: registers then read 0, LSE reads as off, and the RTC clock
  // source returns to none.
  P().backup.clear();
  P().lseOn = false;
  P().rtcClockSource = RCC_RTCCLKSource_None;
}
void BKP_WriteBackupRegister(uint16_t reg, uint16_t data) {
  P().record(fake::call("BKP_WriteBackupRegister", fake::named(reg, fake::kBkp), fake::hex(data)));
  P().backup[reg] = data;
}
uint16_t BKP_ReadBackupRegister(uint16_t reg) {
  P().record(fake::call("BKP_ReadBackupRegister", fake::named(reg, fake::kBkp)));
  const auto it = P().backup.find(reg);
  // A register that was never written, or was cleared by BKP_DeInit, reads as 0.
  return it == P().backup.end() ? 0 : it->second;
}

// ------------------------------------------------------------------ RTC
void RTC_ITConfig(uint16_t it, FunctionalState s) {
  P().record(fake::call("RTC_ITConfig", fake::bits(it, fake::kRtcIt), fake::state(s)));
}
void RTC_EnterConfigMode(void) { P().record("RTC_EnterConfigMode()"); }
void RTC_ExitConfigMode(void) { P().record("RTC_ExitConfigMode()"); }
uint32_t RTC_GetCounter(void) {
  P().record("RTC_GetCounter()");
  return P().counter;
}
void RTC_SetCounter(uint32_t value) {
  P().record(fake::call("RTC_SetCounter", std::to_string(value)));
  P().counter = value;
}
void RTC_SetPrescaler(uint32_t value) { P().record(fake::call("RTC_SetPrescaler", std::to_string(value))); }
void RTC_WaitForLastTask(void) { P().record("RTC_WaitForLastTask()"); }
void RTC_WaitForSynchro(void) { P().record("RTC_WaitForSynchro()"); }
FlagStatus RTC_GetFlagStatus(uint16_t flag) {
  auto& p = P();
  p.record(fake::call("RTC_GetFlagStatus", fake::bits(flag, fake::kRtcFlags)));
  // Only RTC_FLAG_SEC is scripted, and each poll consumes one queued answer. Other flags, or an
  // empty queue, read RESET.
  if (flag != RTC_FLAG_SEC || p.rtcSecFlag.empty()) return RESET;
  const auto answer = p.rtcSecFlag.front();
  p.rtcSecFlag.pop_front();
  return answer;
}
// The tick's two calls stay cheap with recording off: tests tick millions of times.
ITStatus RTC_GetITStatus(uint16_t it) {
  auto& p = P();
  if (p.recording) p.record(fake::call("RTC_GetITStatus", fake::bits(it, fake::kRtcIt)));
  // Answers the fixed rtcSecIt for the second interrupt and consumes nothing;
  // RTC_ClearITPendingBit below only records, so the answer stays until a test changes it.
  return it == RTC_IT_SEC ? p.rtcSecIt : RESET;
}
void RTC_ClearITPendingBit(uint16_t it) {
  auto& p = P();
  if (p.recording) p.record(fake::call("RTC_ClearITPendingBit", fake::bits(it, fake::kRtcIt)));
}

// ------------------------------------------------------------------ NVIC, SysTick
void NVIC_PriorityGroupConfig(uint32_t group) {
  P().record(fake::call("NVIC_PriorityGroupConfig", fake::named(group, fake::kGroups)));
}
void NVIC_Init(NVIC_InitTypeDef* init) {
  P().record(fake::call("NVIC_Init", fake::named(init->NVIC_IRQChannel, fake::kIrqs),
                        std::to_string(init->NVIC_IRQChannelPreemptionPriority),
                        std::to_string(init->NVIC_IRQChannelSubPriority), fake::state(init->NVIC_IRQChannelCmd)));
}
void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  P().record(fake::call("NVIC_SetPriority", std::to_string(irq), std::to_string(priority)));
}
void NVIC_DisableIRQ(IRQn_Type irq) {
  P().record(fake::call("NVIC_DisableIRQ", fake::named(static_cast<std::uint32_t>(irq), fake::kIrqs)));
}
void NVIC_EnableIRQ(IRQn_Type irq) {
  P().record(fake::call("NVIC_EnableIRQ", fake::named(static_cast<std::uint32_t>(irq), fake::kIrqs)));
}

// As the core's own: reload, lowest priority for the SysTick exception, counter cleared,
// then processor clock, tick interrupt and counter on.
uint32_t SysTick_Config(uint32_t ticks) {
  P().record(fake::call("SysTick_Config", std::to_string(ticks)));
  // A zero or a value above SysTick_LOAD_RELOAD_Msk returns 1 without touching any register.
  if (ticks == 0 || ticks > SysTick_LOAD_RELOAD_Msk) return 1;
  // The counter runs from LOAD down to 0, so a period of ticks needs ticks - 1; for example, 72000
  // loads 71999. These writes go through mmio, so without a live fake::Bus they abort.
  stm32::systick::LOAD::write(ticks - 1);
  stm32::scb::shpr(stm32::systick::EXCEPTION).write(0xF0);
  stm32::systick::VAL::write(0);
  stm32::systick::CTRL::write(stm32::systick::ctrl::CLKSOURCE | stm32::systick::ctrl::TICKINT |
                              stm32::systick::ctrl::ENABLE);
  return 0;
}

// ------------------------------------------------------------------ GPIO, USART
void GPIO_Init(GPIO_TypeDef* port, GPIO_InitTypeDef* init) {
  // Pins ORed together print as GPIO_Pin_0|GPIO_Pin_5; speed and mode print as a single name or in
  // hex.
  P().record(fake::call("GPIO_Init", fake::address(port, fake::kPorts), fake::bits(init->GPIO_Pin, fake::kPins),
                        fake::named(init->GPIO_Speed, fake::kSpeeds), fake::named(init->GPIO_Mode, fake::kModes)));
}
void USART_Init(USART_TypeDef* usart, USART_InitTypeDef* init) {
  P().record(fake::call(
      "USART_Init", fake::address(usart, fake::kUsarts), std::to_string(init->USART_BaudRate),
      fake::named(init->USART_WordLength,
                  {{USART_WordLength_8b, "USART_WordLength_8b"}, {USART_WordLength_9b, "USART_WordLength_9b"}}),
      fake::named(init->USART_StopBits,
                  {{USART_StopBits_1, "USART_StopBits_1"}, {USART_StopBits_2, "USART_StopBits_2"}}),
      fake::named(init->USART_Parity, {{USART_Parity_No, "USART_Parity_No"},
                                       {USART_Parity_Even, "USART_Parity_Even"},
                                       {USART_Parity_Odd, "USART_Parity_Odd"}}),
      fake::bits(init->USART_Mode, {{USART_Mode_Tx, "USART_Mode_Tx"}, {USART_Mode_Rx, "USART_Mode_Rx"}}),
      fake::named(init->USART_HardwareFlowControl,
                  {{USART_HardwareFlowControl_None, "USART_HardwareFlowControl_None"}})));
}
void USART_Cmd(USART_TypeDef* usart, FunctionalState s) {
  P().record(fake::call("USART_Cmd", fake::address(usart, fake::kUsarts), fake::state(s)));
}
void USART_SendData(USART_TypeDef* usart, uint16_t data) {
  auto& p = P();
  p.record(fake::call("USART_SendData", fake::address(usart, fake::kUsarts), fake::hex(data)));
  // Each sent value is kept as one char, so any bits above the low byte are dropped.
  p.usartSent += static_cast<char>(data);
  // Re-arms the TXE wait after every send, so the next usartTxeAfter TXE polls read RESET.
  p.txeWaiting = p.usartTxeAfter;
}
FlagStatus USART_GetFlagStatus(USART_TypeDef* usart, uint16_t flag) {
  auto& p = P();
  p.record(fake::call("USART_GetFlagStatus", fake::address(usart, fake::kUsarts), fake::bits(flag, fake::kUsartFlags)));
  // Only TXE is modelled, and TC, RXNE or other flags read RESET. usartPolls counts only TXE
  // polls. With txeWaiting 2, polls read RESET, RESET, then SET until the next send, and kNever
  // keeps TXE RESET.
  if (flag != USART_FLAG_TXE) return RESET;
  ++p.usartPolls;
  if (p.txeWaiting == fake::kNever) return RESET;
  if (p.txeWaiting > 0) {
    --p.txeWaiting;
    return RESET;
  }
  return SET;
}

}  // extern "C"
