#pragma once
// Clocks for tests, so that no test ever changes this machine's clock: each keeps a
// record of every attempt to set it.
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

// A settable "now".
class TestClock : public Clock {
  public:
    explicit TestClock(DateTime now = {}, bool allowSet = true) : now_(now), allowSet_(allowSet) {}

    DateTime Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool SetLocalTime(const DateTime& dt) override {
        std::lock_guard lock(mutex_);
        setCalls_.push_back(dt);
        if (!allowSet_) return false;
        now_ = dt;
        return true;
    }
    void SetNow(const DateTime& now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    void AllowSet(bool allow) {
        std::lock_guard lock(mutex_);
        allowSet_ = allow;
    }
    std::vector<DateTime> SetCalls() {
        std::lock_guard lock(mutex_);
        return setCalls_;
    }

  private:
    std::mutex mutex_;
    DateTime now_;
    bool allowSet_;
    std::vector<DateTime> setCalls_;
};

// A clock that moves on by one millisecond each time it is read, from a chosen start,
// so that event-log entries written in one real millisecond keep their own keys.
// Attempts to set it are recorded and, when allowed, move it.
class SteppingClock : public Clock {
  public:
    explicit SteppingClock(DateTime start) : base_(ToUnixLocal(start) * 1000 + start.Millisecond) {}
    DateTime Now() override {
        std::lock_guard lock(mutex_);
        int64_t ms = base_ + step_++;
        return FromUnixLocal(ms / 1000, static_cast<int>(ms % 1000));
    }
    bool SetLocalTime(const DateTime& dt) override {
        std::lock_guard lock(mutex_);
        sets_.push_back(dt);
        if (!allowSet_) return false;
        base_ = ToUnixLocal(dt) * 1000 + dt.Millisecond;
        step_ = 0;
        return true;
    }
    void AllowSet(bool allow) {
        std::lock_guard lock(mutex_);
        allowSet_ = allow;
    }
    std::vector<DateTime> SetCalls() {
        std::lock_guard lock(mutex_);
        return sets_;
    }

  private:
    std::mutex mutex_;
    int64_t base_;
    int64_t step_ = 0;
    bool allowSet_ = true;
    std::vector<DateTime> sets_;
};
