#pragma once
// What a row of the terminal roster must hold to be served. The service's roster load
// refuses a row that breaks one (and names it in the event log); the setup command
// refuses to write one.
#include <cstdint>

#include "link/port_objects.h"

// The polling thread keeps a record-address slot for each terminal it serves.
inline constexpr int kMaxRosterTerminals = 256;

// slCom485: an index into the port table, 0 = COM1.
inline bool IsPortIndex(int64_t com485) { return com485 >= 0 && com485 < kPortCount; }

// A station number travels in 16 bits of every request, a bus address in the 16 bits
// before it.
inline bool IsStationNumber(int64_t station) { return station >= 0 && station <= 0xFFFF; }
inline bool IsBusAddress(int64_t address) { return address >= 0 && address <= 0xFFFF; }

// The line speed: IsLineSpeed (link/terminal_library.h).
