/*
 * Hands out one process-wide clock, an installed one or else the system clock, which reads and
 * sets the machine's local time.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

DateTime SystemClock::Now() { return LocalNow(); }

bool SystemClock::SetLocalTime(const DateTime& dt) {
    if (!IsValidDate(dt.Year, dt.Month, dt.Day) || dt.Hour < 0 || dt.Hour > 23 || dt.Minute < 0 ||
        dt.Minute > 59 || dt.Second < 0 || dt.Second > 59 || dt.Millisecond < 0 ||
        dt.Millisecond > 999)
        return false;
    const int64_t seconds = ToUnixLocal(dt);
    // Refuses a failed conversion as well as times before 1970.
    if (seconds < 0) return false;
    timespec ts{static_cast<time_t>(seconds), static_cast<long>(dt.Millisecond) * 1000000L};
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

namespace {
SystemClock& TheSystemClock() {
    static SystemClock clock;
    return clock;
}
std::atomic<Clock*> g_current{nullptr};
}  // namespace

Clock& CurrentClock() {
    // Acquire pairs with the release in SetCurrentClock, so a newly installed clock is seen fully
    // constructed.
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : TheSystemClock();
}

void SetCurrentClock(Clock* clock) { g_current.store(clock, std::memory_order_release); }
