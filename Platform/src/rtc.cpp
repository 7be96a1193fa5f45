// Real-time clock. Its registers live behind the 32 kHz domain: writes only take effect
// in configuration mode and complete asynchronously (RTOFF), and reads are valid only
// once the APB interface has resynchronised (RSF). Every wait is bounded so a dead LSE
// crystal slows the firmware down instead of hanging it.
#include "platform/registers.hpp"
#include "stm32f10x.h"

using namespace stm32;

namespace {

// Polls of a flag before giving up: several LSE periods even at 72 MHz.
constexpr u32 kRtcPollBudget = 0x40000;

bool wait_for_crl(u16 flag) {
  for (u32 polls = 0; polls < kRtcPollBudget; ++polls)
    if (rtc::CRL::any(flag)) return true;
  return false;
}

}  // namespace

extern "C" {

void RTC_ITConfig(uint16_t RTC_IT, FunctionalState NewState) {
  const u16 mask = RTC_IT & (rtc::crh::SECIE | rtc::crh::ALRIE | rtc::crh::OWIE);
  if (NewState != DISABLE)
    rtc::CRH::set(mask);
  else
    rtc::CRH::clear(mask);
}

void RTC_EnterConfigMode(void) {
  wait_for_crl(rtc::crl::RTOFF);
  rtc::CRL::set(rtc::crl::CNF);
}

void RTC_ExitConfigMode(void) { rtc::CRL::clear(rtc::crl::CNF); }

uint32_t RTC_GetCounter(void) {
  const u16 high = rtc::CNTH::read();
  u16 low = rtc::CNTL::read();
  const u16 again = rtc::CNTH::read();
  // The low half wrapped between the reads: the second high half belongs to a fresh low half.
  if (again != high) low = rtc::CNTL::read();
  return (static_cast<u32>(again) << 16) | low;
}

void RTC_SetCounter(uint32_t CounterValue) {
  RTC_EnterConfigMode();
  rtc::CNTH::write(static_cast<u16>(CounterValue >> 16));
  rtc::CNTL::write(static_cast<u16>(CounterValue));
  RTC_ExitConfigMode();
}

void RTC_SetPrescaler(uint32_t PrescalerValue) {
  RTC_EnterConfigMode();
  rtc::PRLH::write(static_cast<u16>((PrescalerValue >> 16) & 0xF));  // 20-bit reload
  rtc::PRLL::write(static_cast<u16>(PrescalerValue));
  RTC_ExitConfigMode();
}

void RTC_WaitForLastTask(void) { wait_for_crl(rtc::crl::RTOFF); }

void RTC_WaitForSynchro(void) {
  rtc::CRL::clear(rtc::crl::RSF);
  wait_for_crl(rtc::crl::RSF);
}

FlagStatus RTC_GetFlagStatus(uint16_t RTC_FLAG) { return rtc::CRL::any(RTC_FLAG) ? SET : RESET; }

ITStatus RTC_GetITStatus(uint16_t RTC_IT) { return (rtc::CRH::any(RTC_IT) && rtc::CRL::any(RTC_IT)) ? SET : RESET; }

void RTC_ClearITPendingBit(uint16_t RTC_IT) {
  // The flags clear on writing 0; CNF is written back as read so configuration mode holds.
  rtc::CRL::clear(RTC_IT & (rtc::crl::SECF | rtc::crl::ALRF | rtc::crl::OWF));
}

}  // extern "C"
