#pragma once
// What a poll leaves in the terminal's station entry: the status that an idle
// reply's sub-code stands for, and the count of failed exchanges.
#include <cstdint>

#include "engine/station_table.h"

// Terminal status for an idle reply's sub-code.
uint8_t IdleStatus(uint8_t subCode);

// A failed exchange: counted, and every fourth one marks the terminal as not
// answering. A port that never opened keeps showing that instead.
void CountFailedExchange(TSubStations& entry);
