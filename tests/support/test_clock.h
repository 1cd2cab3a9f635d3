#pragma once
// A clock for tests: a settable "now" and a record of every attempt to set it, so
// that no test ever changes this machine's clock.
#include <mutex>
#include <vector>

#include "platform/clock.h"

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
