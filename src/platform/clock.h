#pragma once
// The PC's calendar clock behind an interface, so that the engine's clock check is
// tested with a double and no test ever changes this machine's clock.
#include "platform/datetime.h"

class Clock {
  public:
    virtual ~Clock() = default;
    virtual DateTime Now() = 0;
    // Sets the local date and time; false when the process may not (or the call fails).
    virtual bool SetLocalTime(const DateTime& dt) = 0;
};

// localtime() and clock_settime(CLOCK_REALTIME).
class SystemClock : public Clock {
  public:
    DateTime Now() override;
    bool SetLocalTime(const DateTime& dt) override;
};

// The process-wide clock; SystemClock unless a test installs another. Not owned.
Clock& CurrentClock();
void SetCurrentClock(Clock* clock);  // nullptr restores the system clock
