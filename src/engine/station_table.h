#pragma once
// The station table: one entry per subsidy terminal of the roster, in ascending
// station number. Entry i, row i of the station list and slot i of the thread's
// record addresses belong to the same terminal.
#include <cstdint>
#include <string>
#include <vector>

struct TSubStations {
    uint16_t StationNo = 0;
    uint16_t PhysicalNo = 0;  // bus address on the serial line
    uint32_t LoadTick = 0;
    uint16_t Com485 = 0;    // port index 0..8 (0 = COM1)
    uint32_t BaudRate = 0;  // 32 bits so that 115200 fits
    std::string GroupName;
    uint8_t Status = 0;
    uint8_t FailCount = 0;
};

// Terminal status codes.
enum : uint8_t {
    ssStandby = 0,
    ssUpload = 2,
    ssCardFound = 4,
    ssPortError = 10,
    ssNoConnect = 11,
    ssAlarm = 12,
    ssParamError = 13,
    ssLossError = 14,
    ssUnknownError = 16,
};
constexpr int kStatusCount = 17;

// Card status values.
enum : uint8_t {
    csSubsidised = 0x33,
    csLost = 0x55,
    csLookupFailed = 0xAA,
    csNormal = 0xEE,
};

constexpr int kMaxStations = 256;

// Sized once when the roster is loaded, never resized afterwards.
extern std::vector<TSubStations> SubStations;
