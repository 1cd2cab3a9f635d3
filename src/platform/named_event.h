#pragma once
// A named manual-reset event open to the other processes of the site's operators (the
// members of the operators' group; for a user outside it, of that user alone): a flag
// in a POSIX shared-memory object, waited on with a futex.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

enum class WaitResult { Signaled, Timeout, Failed };

// Why an event could not be taken, or stopped working while open.
enum class EventProblem {
    Ok,
    System,      // the shared memory could not be had at all (err says why)
    NotOwner,    // the object belongs to another user (one who is not an operator)
    WrongGroup,  // an operator's, but of another group than the operators'
    WrongMode,   // open to others than its owner (and the operators' group)
    WrongSize,   // ours, but not of an event's size
    NotAnEvent,  // ours, of the right size, but not an event's contents
    Shrunk,      // its size changed while we used it
};

// What was found, for the messages of the service and of the subevent command.
struct EventProblemInfo {
    EventProblem problem = EventProblem::Ok;
    int err = 0;      // errno for System
    uid_t owner = 0;  // the object's owner, where it could be seen
    gid_t group = 0;  // its group
    mode_t mode = 0;  // its permission bits
    // The operators' group that shares the event; empty where the event is the
    // user's own (the process is no member of that group).
    std::string operators;
    off_t size = 0;    // its size in bytes
    std::string path;  // where it stands in the file system ("/dev/shm/<name>")
};

class NamedEvent {
  public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the event or opens an existing one of that name. A new event is not
    // signalled. An existing object is taken only when it is an event that nobody but
    // the operators can open: owned by an operator (root, or a member of the group),
    // of the operators' group and open to it only (0660); for a process outside the
    // group, this user's own and open to nobody else (0600). Otherwise false, with
    // Problem() saying why and the object left as it was. An operator's own 0600
    // event (made outside the group, or before) is handed to the group.
    bool Create(const std::string& name);
    // Opens an existing event only, with the same checks.
    bool Open(const std::string& name);
    void Close();
    // False also once the object has been damaged in use.
    bool IsOpen() const;

    bool Set();
    bool Reset();
    bool IsSet() const;
    // Returns at once when signalled; otherwise waits up to ms milliseconds. Never
    // waits longer, whatever another process does to the object.
    WaitResult Wait(uint32_t ms) const;

    // Why the last Create or Open failed, or why the open event stopped working.
    EventProblemInfo Problem() const;

  private:
    struct Shared;
    bool Attach(const std::string& name, bool create);
    // Maps an opened object that passed its checks and marks it ready; Ok, or why not
    // (the object is then left unmapped and fd open; err set for System).
    EventProblem MapObject(int fd, int& err);
    // The object still has the size it had when it was mapped; checked before every
    // touch of the memory, so that an owner who shrinks it does not end us by SIGBUS.
    bool Intact() const;

    Shared* shared_ = nullptr;
    int fd_ = -1;
    // Set by whichever thread first finds the object damaged; read by the others.
    mutable std::atomic<bool> damaged_{false};
    mutable std::atomic<off_t> damagedSize_{0};
    EventProblemInfo problem_;
};

// The group of the site's operators, who share the event: $CORVANE_OPERATORS_GROUP
// when set (tests name a group of their own), else the build's (CORVANE_OPERATORS_GROUP,
// "corvane"). Read at every Create and Open.
std::string OperatorsGroupName();

// The event's name: "subEvent", or $CORVANE_SUBEVENT_NAME when set (tests use their
// own name so that they never disturb one another or a running service). The name
// is read once per process.
const std::string& SubEventName();
// The shared-memory object name for an event name ("/" + name).
std::string SharedMemoryName(const std::string& eventName);
// Where the object of an event name stands in the file system.
std::string SharedMemoryPath(const std::string& eventName);
// Removes the shared-memory object of an event name (processes that have it open keep
// using it). Tests clean up their own events with it; the service never calls it: the
// event outlives each service, for the next operator's.
bool RemoveNamedEvent(const std::string& eventName);
