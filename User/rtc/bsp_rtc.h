// RTC and backup-domain set-up: the one-second interrupt that drives the calendar tick,
// and a seconds counter that survives resets while the backup domain stays powered.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stm32f10x.h"

// In BKP_DR1 once the RTC has been set up on the crystal; a backup-domain reset clears
// the register to 0, so any other content means "not configured".
#define RTC_BKP_MARKER ((uint16_t)0xA5A5)

// BKP_DR2 (low half) and BKP_DR3 (high half): the seconds counted on the core clock while
// the crystal starts, so that a reset meanwhile does not take the clock back to its base.
#define RTC_BKP_COUNTED_LO BKP_DR2
#define RTC_BKP_COUNTED_HI BKP_DR3

// One counter step per second from the 32.768 kHz crystal.
#define RTC_LSE_PRESCALER ((uint32_t)32767)

// The crystal's longest start-up in the datasheet (at -40 degrees C); a crystal still
// not running after this long is reported.
#define RTC_LSE_STARTUP_MAX_S 60u

// The RTC set-up's fault report, in the flash module's style. The console carries faults
// only: a crystal that starts, however slowly, is not one.
#define RTC_ERROR(fmt, ...) printf("<<-RTC-ERROR->> " fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

extern "C" {

// Tessaly: the full set-up when the marker is missing or the crystal is not running,
// otherwise a warm start that leaves the running counter alone.
void RTC_Init(void);

// The first-time set-up (each image has its own): RTC_StartClock with the interface
// clocks and backup access on.
void RTC_Config(void);

// Priority grouping 1, and the RTC line at pre-emption priority 1, sub-priority 0, enabled.
void RTC_NVIC_Init(void);

// 1 when the backup domain holds a crystal switched on for an RTC that has no clock yet
// (a set-up that waited for it, before a reset or power-off): the crystal is starting or
// has started since, and the set-up keeps it rather than reset the domain, which would
// stop it and start its start-up over.
uint8_t RTC_CrystalKept(void);

// Starts the crystal (resetting the backup domain first unless RTC_CrystalKept) and sets
// the RTC up on it with RTC_ConfigOnCrystal(RTC_SecondsCounted()) if it runs already. Otherwise the RTC
// waits for it without a clock, the calendar counts on the core clock, and RTC_Service
// finishes the set-up once the crystal runs. Never waits for the crystal itself.
void RTC_StartClock(void);

// Each image's keeping of the seconds counted on the core clock while the crystal starts:
// RTC_StartClock goes on from RTC_CountedKept(), and RTC_Service hands every new count to
// RTC_KeepCounted.
void RTC_KeepCounted(uint32_t ulSeconds);
uint32_t RTC_CountedKept(void);

// Each image's set-up of the RTC on the running crystal: Tessaly's counter goes on from
// ulCounter; Brinmor never writes the counter (its clock is the calendar alone).
void RTC_ConfigOnCrystal(uint32_t ulCounter);

// Each image's words on what a crystal still not running after RTC_LSE_STARTUP_MAX_S
// counted seconds means for its clock: the end of the report (a console line is 80 bytes).
const char* RTC_CrystalLateWords(void);

// 1 while the RTC waits for its crystal: it counts nothing yet, so its counter must not
// be read (there is nothing to synchronise with).
uint8_t RTC_AwaitingCrystal(void);

// The seconds counted on the core clock while the RTC waits for its crystal, since the
// crystal was switched on (across resets: they are kept in the backup registers).
uint32_t RTC_SecondsCounted(void);

// Called once per pass of the main loop. While the RTC waits for its crystal: moves the
// whole seconds counted on SysTick into the calendar, and once the crystal runs sets the
// RTC up on it (RTC_ConfigOnCrystal with the seconds counted so far); a crystal still not
// running when the count reaches RTC_LSE_STARTUP_MAX_S is reported then (a count kept
// from an earlier start beyond it is not reported again), and still taken when it
// starts later. Otherwise does nothing.
void RTC_Service(void);

}  // extern "C"
