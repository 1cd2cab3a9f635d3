#pragma once
// The dates that a terminal sends without their year, placed in the calendar.
#include <cstdint>

#include "platform/datetime.h"

// The record's own time: the month's minute count placed in the year of receipt, or
// the year before when the month lies ahead of the receipt's month (a record of
// December read in January). An impossible date gives the time of receipt, so that
// a terminal with a bad clock still gets its record saved.
DateTime RecordTime(uint16_t minutes, uint8_t month, const DateTime& received);

// The first day of the card's last subsidy month, in the year that puts it on or
// before today; a month outside 1..12 gives the zero date-time.
DateTime CardMonthDate(uint8_t cardMonth, const DateTime& today);
