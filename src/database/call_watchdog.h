#pragma once
// Holds a SQL Server call to its command time-out when the server does not answer at
// all. FreeTDS cancels a call at its own time-out and then waits as long again for the
// server to confirm the cancel: a live server confirms at once, a silent one never does.
// So FreeTDS is given the whole command time-out, and the watchdog shuts the
// connection's socket down a second after it, which ends that second wait: the call
// fails as a time-out, and the connection is opened again by the next call.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sql {

// The TCP sockets of this process that are connected to a peer: descriptor and inode.
struct SocketId {
    int fd = -1;
    ino_t inode = 0;
    int peerPort = 0;
    bool operator==(const SocketId& o) const { return fd == o.fd && inode == o.inode; }
};
std::vector<SocketId> ConnectedTcpSockets();

// The one socket in after that is not in before (and goes to port, when port is not 0);
// fd -1 when there is none or more than one.
SocketId NewSocket(const std::vector<SocketId>& before, const std::vector<SocketId>& after,
                   int port);

class CallWatchdog {
  public:
    // The slack after the command time-out before the socket is shut down.
    static constexpr std::chrono::milliseconds kSlack{1000};

    CallWatchdog() = default;
    ~CallWatchdog();
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    // The connection's socket; fd -1: none known, the watchdog does nothing.
    void Watch(SocketId socket);
    bool Watching() const;
    // Around one call: Arm with the command time-out in seconds (0: no limit), Disarm
    // when the call is over. Disarm tells whether the watchdog shut the socket down.
    void Arm(int seconds);
    bool Disarm();
    // During a call: whether the watchdog has shut the socket down.
    bool Fired() const;

  private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
    bool stop_ = false;
    bool armed_ = false;
    bool fired_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    SocketId socket_;
};

// Arms the watchdog for one call and disarms it at the end of the scope.
class WatchedCall {
  public:
    WatchedCall(CallWatchdog& dog, int seconds) : dog_(dog) { dog_.Arm(seconds); }
    ~WatchedCall() { dog_.Disarm(); }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

  private:
    CallWatchdog& dog_;
};

}  // namespace sql
