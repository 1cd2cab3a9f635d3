#pragma once
#include <cstdint>

// Milliseconds of CLOCK_MONOTONIC as an unsigned 32-bit value that wraps, like the
// system tick count that the poll timing was designed around. Differences are
// always taken as unsigned 32-bit subtraction.
uint32_t GetTickCount();

// Sleeps the calling thread.
void SleepMs(uint32_t ms);
