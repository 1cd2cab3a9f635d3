#pragma once
// The station table: one entry per subsidy terminal of the roster, in ascending
// station number. Entry i, row i of the station list and slot i of the thread's
// record addresses belong to the same terminal.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A byte that one poller writes while the window, or a display hook on another
// poller's thread, reads it. Only the latest value matters to a reader, so relaxed
// loads and stores do; copying takes a snapshot, so that the table can be built and
// moved as plain values before any poller runs.
class SharedByte {
  public:
    SharedByte(uint8_t v = 0) : v_(v) {}
    SharedByte(const SharedByte& other) : v_(other.Load()) {}
    SharedByte& operator=(const SharedByte& other) { return *this = other.Load(); }
    SharedByte& operator=(uint8_t v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator uint8_t() const { return Load(); }
    uint8_t Load() const { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint8_t> v_;
};

struct TSubStations {
    uint16_t StationNo = 0;
    uint16_t PhysicalNo = 0;  // bus address on the serial line
    uint32_t LoadTick = 0;
    uint16_t Com485 = 0;    // port index 0..8 (0 = COM1)
    uint32_t BaudRate = 0;  // 32 bits so that 115200 fits
    std::string GroupName;
    // Written by the poller of the terminal's line, read by the window at any time.
    SharedByte Status = 0;
    uint8_t FailCount = 0;  // the poller's own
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
