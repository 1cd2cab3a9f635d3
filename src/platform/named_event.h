#pragma once
// A named manual-reset event open to other processes: a process-shared mutex,
// condition variable and flag in a POSIX shared-memory object.
#include <cstdint>
#include <string>

enum class WaitResult { Signaled, Timeout, Failed };

class NamedEvent {
  public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the event or opens an existing one of that name. A new event is not
    // signalled. False (with errno kept) when the shared memory cannot be had.
    bool Create(const std::string& name);
    // Opens an existing event only.
    bool Open(const std::string& name);
    void Close();
    bool IsOpen() const;

    bool Set();
    bool Reset();
    bool IsSet() const;
    // Returns at once when signalled; otherwise waits up to ms milliseconds.
    WaitResult Wait(uint32_t ms) const;

  private:
    struct Shared;
    Shared* shared_ = nullptr;
};

// The event's name: "subEvent", or $CORVANE_SUBEVENT_NAME when set (tests use their
// own name so that they never disturb one another or a running service). The name
// is read once per process.
const std::string& SubEventName();
// The shared-memory object name for an event name ("/" + name).
std::string SharedMemoryName(const std::string& eventName);
// Removes the shared-memory object of an event name (processes that have it open keep
// using it). Tests clean up their own events with it; the service never calls it.
bool RemoveNamedEvent(const std::string& eventName);
