// RTC and backup-domain set-up: the one-second interrupt that drives the calendar tick,
// and a seconds counter that survives resets while the backup domain stays powered.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stm32f10x.h"

// In BKP_DR1 once the RTC has been set up on the crystal; a backup-domain reset clears
// the register to 0, so any other content means "not configured".
#define RTC_BKP_MARKER ((uint16_t)0xA5A5)

// One counter step per second from the 32.768 kHz crystal, or from the nominal 40 kHz
// internal oscillator that stands in when the crystal does not start.
#define RTC_LSE_PRESCALER ((uint32_t)32767)
#define RTC_LSI_PRESCALER ((uint32_t)39999)

// Polls of the oscillator-ready flag, one millisecond apart.
#define RTC_LSE_READY_POLLS 3000u
#define RTC_LSI_READY_POLLS 100u

// Console messages of the RTC set-up, in the flash module's style.
#define RTC_ERROR(fmt, ...) printf("<<-RTC-ERROR->> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

// Tessaly: the full set-up when the marker is missing or the crystal is not running,
// otherwise a warm start that leaves the running counter alone.
void RTC_Init(void);

// The first-time set-up (each image has its own).
void RTC_Config(void);

// Priority grouping 1, and the RTC line at pre-emption priority 1, sub-priority 0, enabled.
void RTC_NVIC_Init(void);

// Turns the LSE on and waits for it, about 3 s at most. If it never runs, starts the
// LSI instead and says so on the console. Returns the RTC clock source to select:
// RCC_RTCCLKSource_LSE or RCC_RTCCLKSource_LSI.
uint32_t RTC_StartClockSource(void);

}  // extern "C"
