#pragma once
// The frame trace: for commissioning and fault finding, every request a port sends
// and every reply it gets (or misses), one line each, in a text file beside the event
// log. Off for every port until its store value "COM<n>Trace" (key kPortsKeyPath) reads
// "on"; the trace's writer thread looks at the store file twice a second and reads the
// values again when the file has changed, so a port is switched while the service runs.
//
// One line (local time, the port, its terminal, the direction, the outcome, the bytes):
//   2026-12-25 11:20:33.123 COM1 station=5 address=5 -> sent | 05 00 | 5A 01 0F 00 ...
//   2026-12-25 11:20:33.141 COM1 station=5 address=5 <- taken | A5 01 1E 00 ...
//   2026-12-25 11:20:34.250 COM1 station=5 address=5 <- failed km7 time-out
//   2026-12-25 11:20:35.002 COM1 station=5 address=5 <- refused strict check sum | A5 ...
// A request shows the two address bytes, then the frame, as they go on the line.
//
// The poller's side costs one relaxed atomic load per exchange while its port is off.
// While on, it hands each record to the writer through a queue of kTraceQueueRecords
// at most and never waits for the file; records that find the queue full are dropped,
// counted and said in the trace. The file is kept within a bound: past its size it is
// renamed to "<file>.1" (the older ones to ".2" and so on, the oldest dropped) and a new
// one begun.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/terminal_library.h"
#include "link/wire_format.h"

inline constexpr size_t kTraceQueueRecords = 4096;
inline constexpr uint64_t kTraceFileBytes = 4u << 20;  // 4 MiB a file
inline constexpr unsigned kTraceOldFiles = 4;          // and four older ones: 20 MiB in all

struct TraceBound {
    uint64_t fileBytes = kTraceFileBytes;
    unsigned oldFiles = kTraceOldFiles;
};

// Starts the writer on the trace file at path, reads the switches from the store at
// once, and watches them from then on. A second start restarts it on the new path.
void StartFrameTrace(const std::string& path, TraceBound bound = {});
// Writes what is queued and stops the writer; every port is off afterwards.
void StopFrameTrace();
// Waits until every record queued before the call is in the file (or was dropped).
void FlushFrameTrace();
// Records dropped since the start because the queue was full.
uint64_t FrameTraceDropped();

// "on" and "off" (in any case) are switch values; anything else is none. A store value
// that is none leaves its port off.
bool IsTraceSwitchValue(const std::string& value);

// Switches a port directly, as a store value would (for measurements): the store's
// next change switches it again.
void SetFrameTrace(uint16_t port, bool on);

namespace frame_trace_detail {
extern std::atomic<bool> portOn[kPortCount];
}

inline bool FrameTraceOn(uint16_t port) {
    return port < kPortCount && frame_trace_detail::portOn[port].load(std::memory_order_relaxed);
}

// How one exchange of a port went, as it is written.
enum class TraceOutcome : uint8_t {
    sent,            // request on the line
    sendFailed,      // request not sent (code)
    taken,           // reply taken (fault: what the strict check found, counted only)
    failed,          // reply not had: missed, short, overrun, echo (code)
    refusedHead,     // its first byte is not the reply's
    refusedStrict,   // the strict check refused it (fault)
    refusedOverrun,  // bytes came after a reply that carries money (code)
};

// One exchange of a port object, traced only when its port was on as it began.
class ExchangeTrace {
  public:
    ExchangeTrace(uint16_t port, uint16_t station, uint16_t busAddress)
        : on_(FrameTraceOn(port)), port_(port), station_(station), address_(busAddress) {}
    bool On() const { return on_; }
    void Request(const uint8_t* address2, const uint8_t* frame, size_t n, uint16_t code) {
        if (on_)
            Add(true, code ? TraceOutcome::sendFailed : TraceOutcome::sent, code, ReplyFault::none,
                address2, frame, n);
    }
    void Reply(TraceOutcome outcome, uint16_t code, const uint8_t* reply, size_t n,
               ReplyFault fault = ReplyFault::none) {
        if (on_) Add(false, outcome, code, fault, nullptr, reply, n);
    }

  private:
    void Add(bool request, TraceOutcome outcome, uint16_t code, ReplyFault fault,
             const uint8_t* address2, const uint8_t* bytes, size_t n);
    bool on_;
    uint16_t port_, station_, address_;
};
