#pragma once
// The termios side of the terminal library: open, set up, read and write one serial
// device. Knows nothing of ports, the store or result texts; terminal_library.cpp does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kmline {

enum class Io {
    ok,
    timeout,  // nothing came in time
    partial,  // some bytes came, then the line went quiet
    gone,     // the device vanished or hung up: close it and reopen later
    error,    // any other failure; errnoValue says which
};

struct IoResult {
    Io status = Io::ok;
    size_t count = 0;  // bytes moved before the call ended
    int errnoValue = 0;
};

enum class OpenStatus { ok, noDevice, busy, setupFailed, otherFailure };

struct OpenResult {
    OpenStatus status = OpenStatus::ok;
    int fd = -1;
    int errnoValue = 0;
};

// True when the speed is one that termios can set.
bool IsSupportedSpeed(uint32_t baud);

// Opens path for exclusive use and sets it to raw 8N1 at baud without flow control.
OpenResult OpenLine(const std::string& path, uint32_t baud);
// Sets raw 8N1 at baud; false with errno set when the driver refuses.
bool ConfigureLine(int fd, uint32_t baud);
void CloseLine(int fd);

// Drops bytes that came in unasked.
void DiscardInput(int fd);
// Reads and drops input until none has come for quietMs, or until limitMs have
// passed in all (a terminal that never stops talking must not hold the line).
void WaitQuiet(int fd, unsigned quietMs, unsigned limitMs);
// Writes all bytes and waits until they have left (as far as the driver can tell).
IoResult WriteAll(int fd, const uint8_t* data, size_t length, unsigned timeoutMs);
// How a reply is read: the first byte must come within firstMs, each further one
// within byteMs of the last read that brought bytes. charTime is one byte's time on
// the line: after the first bytes the call waits for the time all but the last of
// the rest need (at most byteMs) and takes what has come in one read, instead of
// waking for every byte; poll then wakes for the last bytes as they come.
struct ReadTiming {
    unsigned firstMs = 0;
    unsigned byteMs = 0;
    std::chrono::nanoseconds charTime{0};
};
// Reads exactly wanted bytes; what came after them stays unread.
IoResult ReadExact(int fd, uint8_t* buffer, size_t wanted, const ReadTiming& timing);
// True when no byte is waiting and none comes before until; a time already past
// only looks at what is waiting. Nothing is read.
bool QuietUntil(int fd, std::chrono::steady_clock::time_point until);

// True when errno value e from a read or write means the device went away.
bool IsGoneErrno(int e);

}  // namespace kmline
