#pragma once
// When each byte termsim sends reaches the far end. Unpaced, a reply goes out in one
// write when it is due. Paced (--line-time), the line carries 10 bits a byte at the
// line speed both ways: a byte leaves only when the line is free of what was heard
// and of what was sent before it, and arrives when its last bit is through. The
// character time is kept in nanoseconds and every byte's moment is computed from
// the start of its reply, so that no rounding adds up over a reply or a run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace termsim {

using Clock = std::chrono::steady_clock;

class Pacer {
  public:
    Pacer(bool lineTime, uint32_t baud) : lineTime_(lineTime), baud_(baud ? baud : 1) {}

    // The line time of n bytes at the line speed, paced or not.
    Clock::duration LineTime(size_t n) const {
        return std::chrono::nanoseconds(n * 10'000'000'000ULL / baud_);
    }

    // n bytes heard at now: the line is busy with them until they are through.
    void Heard(size_t n, Clock::time_point now);
    // Schedules bytes to go out from start (or as soon as the line is free).
    void Send(std::vector<uint8_t> bytes, Clock::time_point start);
    // The bytes due by now, in order; they leave the schedule.
    std::vector<uint8_t> TakeDue(Clock::time_point now);

    std::optional<Clock::time_point> NextDue() const;
    std::optional<Clock::time_point> LastDue() const;
    // Bytes scheduled but not yet taken.
    size_t Pending() const;
    void Clear() { out_.clear(); }

  private:
    struct Out {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    bool lineTime_;
    uint64_t baud_;
    std::deque<Out> out_;             // in time order
    Clock::time_point rxLineFree_{};  // when the bytes heard so far are through
    Clock::time_point txLineFree_{};  // when our last scheduled byte has left
};

}  // namespace termsim
