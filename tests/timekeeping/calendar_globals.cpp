// The calendar globals, as an image's application file defines them (Tessaly's values).
#include "calendar.h"

extern "C" {
volatile uint16_t year = 2021;
volatile uint8_t month = 10;
volatile uint8_t day = 16;
volatile uint8_t hour = 0;
volatile uint8_t minute = 0;
volatile uint8_t sec = 0;
}
