/*
 * Finds the socket a database connection has opened and shuts it down when a call overruns its
 * deadline. Comparing the ConnectedTcpSockets lists from before and after connecting lets
 * NewSocket name the socket, which is then handed to Watch. Arm and Disarm enclose each call,
 * while one background thread sleeps until the deadline. The mutex guards the flags, deadline and
 * socket that this thread shares with the callers.
 */
#include "database/call_watchdog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace sql {

std::vector<SocketId> ConnectedTcpSockets() {
    std::vector<SocketId> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this listing itself
        // holds open.
        if (end == e->d_name || *end != '\0' || fd == own) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
            type != SOCK_STREAM)
            continue;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
            continue;
        int port = 0;
        if (peer.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
        else if (peer.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
        else
            continue;
        out.push_back({static_cast<int>(fd), st.st_ino, port});
    }
    closedir(dir);
    return out;
}

// Gives no socket rather than a guess when several are new, since the watchdog might otherwise cut
// a connection that belongs to something else.
SocketId NewSocket(const std::vector<SocketId>& before, const std::vector<SocketId>& after,
                   int port) {
    SocketId found;
    int count = 0;
    for (const SocketId& s : after) {
        bool old = false;
        for (const SocketId& b : before) old = old || b == s;
        if (old || (port != 0 && s.peerPort != port)) continue;
        found = s;
        ++count;
    }
    return count == 1 ? found : SocketId{};
}

CallWatchdog::~CallWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joined after the lock is released, because Run needs the mutex to wake up and see stop_.
    if (thread_.joinable()) thread_.join();
}

void CallWatchdog::Watch(SocketId socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    // A deadline set for the previous socket must not strike the new one.
    armed_ = false;
    if (socket_.fd >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

bool CallWatchdog::Watching() const {
    std::lock_guard lock(mutex_);
    return socket_.fd >= 0;
}

void CallWatchdog::Arm(int seconds) {
    std::lock_guard lock(mutex_);
    // Cleared before the early return, so that a call without a limit does not report the shutdown
    // of an earlier call.
    fired_ = false;
    if (seconds <= 0 || socket_.fd < 0) return;
    armed_ = true;
    // With a time-out of 30 seconds the socket is shut down after 31. The steady clock keeps
    // changes of the system time out of this.
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + kSlack;
    cv_.notify_all();
}

bool CallWatchdog::Disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    return fired_;
}

bool CallWatchdog::Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void CallWatchdog::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!armed_) {
            cv_.wait(lock);
            continue;
        }
        if (cv_.wait_until(lock, deadline_) != std::cv_status::timeout) continue;
        // The call may have ended, or another Arm may have moved the deadline, while this thread
        // was waiting to get the mutex back.
        if (!armed_ || stop_ || std::chrono::steady_clock::now() < deadline_) continue;
        // Only the socket it was given: the descriptor may have been closed and taken by
        // another file since, which its inode tells.
        struct stat st {};
        if (fstat(socket_.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket_.inode) {
            // Shut down but not closed: the descriptor still belongs to the connection's library,
            // whose blocked read now ends. As the mutex is held, Disarm cannot return between the
            // shutdown and the setting of fired_.
            shutdown(socket_.fd, SHUT_RDWR);
            fired_ = true;
        }
        armed_ = false;
    }
}

}  // namespace sql
