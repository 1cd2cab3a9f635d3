#pragma once
// The floor of every engine figure: the bare poller. It visits the same terminals on
// the same pseudo-terminal and simulator as the engine, one after another, and does
// only what a visit cannot do without: write the two address bytes and the 15-byte
// poll request in one call, and read the 33-byte reply as it comes. No framing check,
// no decoding, no delays, no display, no database.
//
//   BarePollerRun r = RunBarePoller(sim.DevicePath(), 115200, terminals, 10.0);
//   r.visitsPerSecond, r.cpuUsPerVisit
//
// Header-only, shared by the engine's and the window's benchmarks.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "link/serial_line.h"
#include "link/wire_format.h"

struct BareTerminal {
    uint16_t busAddress;
    uint16_t stationNo;
};

struct BarePollerRun {
    bool opened = false;
    long visits = 0;    // replies read whole
    long timeouts = 0;  // replies that did not come whole in time
    double seconds = 0;
    double cpuSeconds = 0;  // of the calling thread
    double visitsPerSecond() const { return seconds > 0 ? visits / seconds : 0; }
    double cpuUsPerVisit() const { return visits > 0 ? cpuSeconds / visits * 1e6 : 0; }
};

// Polls the terminals in turn for about seconds, after warmUp seconds of the same
// that are not counted.
inline BarePollerRun RunBarePoller(const std::string& device, uint32_t baud,
                                   const std::vector<BareTerminal>& terminals, double seconds,
                                   double warmUp = 0.5) {
    using Clock = std::chrono::steady_clock;
    BarePollerRun run;
    const kmline::OpenResult line = kmline::OpenLine(device, baud);
    if (line.fd < 0 || terminals.empty()) {
        kmline::CloseLine(line.fd);
        return run;
    }
    run.opened = true;
    constexpr size_t kRequest = kHeadLen + 5;
    constexpr size_t kReply = ReplyLength(kHeadLen, 21);
    // A reply that has not come whole within this is given up, as a time-out.
    constexpr int kReplyLimitMs = 200;

    size_t next = 0;
    auto visit = [&]() -> bool {
        const BareTerminal& t = terminals[next];
        next = (next + 1) % terminals.size();
        uint8_t out[2 + kRequest];
        PutBusAddress(out, t.busAddress);
        const RequestRandoms r = DrawRequestRandoms();
        PutRequestHeader(out + 2, kSendHead, cmdPoll, kRequest, t.stationNo, r.Byte8, r.Byte9);
        BuildPollPayload(out + 2 + kHeadLen, kNoRecord, 0);
        if (write(line.fd, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return false;
        uint8_t in[kReply];
        size_t got = 0;
        const auto limit = Clock::now() + std::chrono::milliseconds(kReplyLimitMs);
        while (got < kReply) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{line.fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = read(line.fd, in + got, kReply - got);
            if (n > 0) got += static_cast<size_t>(n);
        }
        return true;
    };

    const auto warmEnd = Clock::now() + std::chrono::duration<double>(warmUp);
    while (Clock::now() < warmEnd) visit();
    const double cpu0 = ThreadCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (visit()) {
            ++run.visits;
        } else {
            ++run.timeouts;
            kmline::DiscardInput(line.fd);
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.cpuSeconds = ThreadCpuSeconds() - cpu0;
    kmline::CloseLine(line.fd);
    return run;
}
