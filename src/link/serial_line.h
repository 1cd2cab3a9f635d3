#pragma once
// The line side of the terminal library: open and set up one serial device (termios),
// and read and write any line, local or on the network, through its transport. Knows
// nothing of ports, the store or result texts; terminal_library.cpp does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    int rs485Errno = 0;  // why the driver refused RS-485 mode; 0: set, or not asked for
};

// True when the speed is one that termios can set.
bool IsSupportedSpeed(uint32_t baud);

// Kernel RS-485 direction control (TIOCSRS485), for an adapter whose transmitter the
// driver must switch with RTS. off: the service leaves the driver's setting alone.
struct Rs485Settings {
    enum class Mode { off, rtsOnSend, rtsAfterSend };
    Mode mode = Mode::off;
    unsigned delayBeforeMs = 0;  // RTS switched this long before the first bit
    unsigned delayAfterMs = 0;   // and held this long after the last
};
// The longest delay the kernel takes (it clamps larger ones to this).
constexpr unsigned kMaxRs485DelayMs = 100;
// The flags and delays TIOCSRS485 is given for settings s (mode not off), built onto
// what the driver reports (current, from TIOCGRS485; zeroed when it has none).
struct Rs485Config {
    uint32_t flags = 0;
    uint32_t delayBeforeMs = 0;
    uint32_t delayAfterMs = 0;
};
Rs485Config BuildRs485Config(const Rs485Settings& s, uint32_t currentFlags);

// Opens path for exclusive use and sets it to raw 8N1 at baud without flow control.
// RS-485 mode is set as rs485 says; a driver that refuses it leaves the line as it was
// and says so in rs485Errno, and the line opens all the same.
OpenResult OpenLine(const std::string& path, uint32_t baud, const Rs485Settings& rs485 = {});
// Sets raw 8N1 at baud; false with errno set when the driver refuses.
bool ConfigureLine(int fd, uint32_t baud);
void CloseLine(int fd);

// One open line, whatever carries it: a local serial device, or a connection to a
// serial device server (network_line.h). The routines below read and write every kind
// the same way through its transport, so that every rule of the link holds on each.
struct Line;

// What one kind of line does, as a small table (one per kind, never changed).
struct Transport {
    const char* name;
    // Non-blocking: > 0 data bytes read; 0 the line hung up (when poll said readable)
    // or nothing waiting; -1 with errno (EAGAIN: nothing yet).
    long (*read)(Line& line, uint8_t* buffer, size_t size);
    // Non-blocking: > 0 data bytes taken; -1 with errno (EAGAIN: the queue is full).
    long (*write)(Line& line, const uint8_t* data, size_t length);
    // Data bytes that can be read now without waiting; -1 when the line hung up. May
    // take bytes off the descriptor into the line (a Telnet command is no data).
    long (*pending)(Line& line);
    // Waits until what was written has left, as far as the transport can tell.
    void (*drain)(Line& line);
    // Drops input that came unasked, here and, where the transport can, at the far end.
    void (*discardInput)(Line& line);
    // Sets the line speed (8N1, no flow control); false with errno set when refused.
    bool (*configure)(Line& line, uint32_t baud);
    void (*close)(Line& line);
};

struct TelnetState;  // network_line.cpp
struct TelnetDeleter {
    void operator()(TelnetState* t) const;
};

struct Line {
    Line() = default;
    Line(int descriptor, const Transport* t) : fd(descriptor), transport(t) {}
    ~Line();
    Line(Line&& other) noexcept;
    Line& operator=(Line&& other) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool IsOpen() const { return fd >= 0; }
    // Closes the descriptor through its transport; the line is then closed.
    void Close();

    int fd = -1;
    const Transport* transport = nullptr;
    // RFC 2217 lines only: the Telnet side of the connection.
    std::unique_ptr<TelnetState, TelnetDeleter> telnet;
};

// The transport of a local serial device; a Line of an OpenLine descriptor.
extern const Transport kSerialTransport;
Line SerialLine(int fd);

// Drops bytes that came in unasked (a serial descriptor).
void DiscardInput(int fd);
// The same for any line, through its transport.
void DiscardInput(Line& line);
// Reads and drops input until none has come for quietMs, or until limitMs have
// passed in all, at least quietMs (a terminal that never stops talking must not hold
// the line). True when the line stayed quiet for quietMs (or hung up, which the next
// call finds); false when bytes kept coming, or came so late that the limit cut the
// quiet short.
bool WaitQuiet(Line& line, unsigned quietMs, unsigned limitMs);
// Writes all bytes and waits until they have left (as far as the transport can tell).
IoResult WriteAll(Line& line, const uint8_t* data, size_t length, unsigned timeoutMs);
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
IoResult ReadExact(Line& line, uint8_t* buffer, size_t wanted, const ReadTiming& timing);
// True when no byte is waiting and none comes before until; a time already past
// only looks at what is waiting. No data byte is read.
bool QuietUntil(Line& line, std::chrono::steady_clock::time_point until);

// True when errno value e from a read or write means the device went away.
bool IsGoneErrno(int e);

}  // namespace kmline
