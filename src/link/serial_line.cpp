#include "link/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kmline {
namespace {

struct SpeedEntry {
    uint32_t baud;
    speed_t constant;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedConstant(uint32_t baud, speed_t& out) {
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            out = s.constant;
            return true;
        }
    }
    return false;
}

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // poll() rounds down; one more ms keeps us from waking just before the deadline.
    return static_cast<int>(left.count()) + 1;
}

// poll() for one descriptor until the deadline, retried when a signal interrupts it.
int PollUntil(int fd, short events, Clock::time_point deadline, short& revents) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, MsUntil(deadline));
        if (n < 0 && errno == EINTR) continue;
        revents = p.revents;
        return n;
    }
}

// A failed poll ends the call with its errno; a failed read or write says whether
// the device went away.
IoResult& PollFailed(IoResult& r) {
    r.status = Io::error;
    r.errnoValue = errno;
    return r;
}

IoResult& TransferFailed(IoResult& r) {
    r.errnoValue = errno;
    r.status = IsGoneErrno(errno) ? Io::gone : Io::error;
    return r;
}

// Sets RS-485 mode as asked; 0, or the errno of the driver's refusal, after which the
// driver's setting is as it was (nothing is sent half-switched).
int SetRs485(int fd, const Rs485Settings& settings) {
    if (settings.mode == Rs485Settings::Mode::off) return 0;
    serial_rs485 rs{};
    if (ioctl(fd, TIOCGRS485, &rs) != 0) return errno;
    const Rs485Config c = BuildRs485Config(settings, rs.flags);
    rs.flags = c.flags;
    rs.delay_rts_before_send = c.delayBeforeMs;
    rs.delay_rts_after_send = c.delayAfterMs;
    if (ioctl(fd, TIOCSRS485, &rs) != 0) return errno;
    return 0;
}

long SerialRead(Line& line, uint8_t* buffer, size_t size) {
    return static_cast<long>(read(line.fd, buffer, size));
}
long SerialWrite(Line& line, const uint8_t* data, size_t length) {
    return static_cast<long>(write(line.fd, data, length));
}
long SerialPending(Line& line) {
    int n = 0;
    if (ioctl(line.fd, FIONREAD, &n) != 0) return -1;
    return n;
}
void SerialDrain(Line& line) {
    // An error here (a pty has nothing to drain) changes nothing.
    while (tcdrain(line.fd) != 0 && errno == EINTR) {
    }
}
void SerialDiscard(Line& line) { tcflush(line.fd, TCIFLUSH); }
bool SerialConfigure(Line& line, uint32_t baud) { return ConfigureLine(line.fd, baud); }
void SerialClose(Line& line) { CloseLine(line.fd); }

}  // namespace

const Transport kSerialTransport = {"serial",    SerialRead,    SerialWrite,     SerialPending,
                                    SerialDrain, SerialDiscard, SerialConfigure, SerialClose};

Line SerialLine(int fd) { return Line(fd, &kSerialTransport); }

Line::~Line() { Close(); }

Line::Line(Line&& other) noexcept
    : fd(other.fd), transport(other.transport), telnet(std::move(other.telnet)) {
    other.fd = -1;
}

Line& Line::operator=(Line&& other) noexcept {
    if (this != &other) {
        Close();
        fd = other.fd;
        transport = other.transport;
        telnet = std::move(other.telnet);
        other.fd = -1;
    }
    return *this;
}

void Line::Close() {
    if (fd >= 0 && transport) transport->close(*this);
    fd = -1;
    telnet.reset();
}

Rs485Config BuildRs485Config(const Rs485Settings& s, uint32_t currentFlags) {
    Rs485Config c;
    // Whatever else the driver has switched on (termination, bus receiving) stays.
    c.flags = currentFlags | SER_RS485_ENABLED;
    c.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                                      SER_RS485_RX_DURING_TX);
    // The two modes are the two RTS levels while sending: high (on send) or low.
    if (s.mode == Rs485Settings::Mode::rtsAfterSend)
        c.flags |= SER_RS485_RTS_AFTER_SEND;
    else
        c.flags |= SER_RS485_RTS_ON_SEND;
    c.delayBeforeMs = std::min(s.delayBeforeMs, kMaxRs485DelayMs);
    c.delayAfterMs = std::min(s.delayAfterMs, kMaxRs485DelayMs);
    return c;
}

bool IsSupportedSpeed(uint32_t baud) {
    speed_t s;
    return SpeedConstant(baud, s);
}

bool IsGoneErrno(int e) {
    // A device unplugged, or a connection to a device server that ended.
    return e == EIO || e == ENODEV || e == ENXIO || e == ECONNRESET || e == EPIPE ||
           e == ETIMEDOUT || e == ECONNABORTED || e == ENOTCONN || e == EHOSTUNREACH ||
           e == ENETUNREACH;
}

bool ConfigureLine(int fd, uint32_t baud) {
    speed_t speed;
    if (!SpeedConstant(baud, speed)) {
        errno = EINVAL;
        return false;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

OpenResult OpenLine(const std::string& path, uint32_t baud, const Rs485Settings& rs485) {
    OpenResult r;
    if (!IsSupportedSpeed(baud)) {
        r.status = OpenStatus::setupFailed;
        r.errnoValue = EINVAL;
        return r;
    }
    // Non-blocking so that a modem line without carrier cannot hold the open.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.errnoValue = errno;
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR)
            r.status = OpenStatus::noDevice;
        else if (errno == EBUSY)
            r.status = OpenStatus::busy;  // TIOCEXCL of another program
        else
            r.status = OpenStatus::otherFailure;
        return r;
    }
    auto fail = [&](OpenStatus s) {
        r.status = s;
        r.errnoValue = errno;
        close(fd);
        return r;
    };
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) return fail(OpenStatus::otherFailure);  // not a terminal
    // TIOCEXCL does not stop a privileged opener; the lock stops every cooperating one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(OpenStatus::busy);
        return fail(OpenStatus::otherFailure);
    }
    (void)ioctl(fd, TIOCEXCL);
    // The descriptor stays non-blocking: a request that fits the driver's queue goes
    // out in one write, and only a full queue waits in poll (with the write time-out).
    if (!ConfigureLine(fd, baud)) return fail(OpenStatus::setupFailed);
    r.rs485Errno = SetRs485(fd, rs485);
    tcflush(fd, TCIOFLUSH);
    r.fd = fd;
    return r;
}

void CloseLine(int fd) {
    if (fd < 0) return;
    // Leave the exclusive mode behind so that the next opener is not refused by it.
    (void)ioctl(fd, TIOCNXCL);
    close(fd);  // drops the lock too
}

void DiscardInput(int fd) { tcflush(fd, TCIFLUSH); }

void DiscardInput(Line& line) { line.transport->discardInput(line); }

namespace {

// poll() for a line until the deadline: 1 with POLLIN in revents at once when the line
// holds data it has already taken off its descriptor.
int PollLine(Line& line, short events, Clock::time_point deadline, short& revents) {
    if ((events & POLLIN) && line.transport->pending(line) > 0) {
        revents = POLLIN;
        return 1;
    }
    return PollUntil(line.fd, events, deadline, revents);
}

}  // namespace

bool WaitQuiet(Line& line, unsigned quietMs, unsigned limitMs) {
    // A line quiet from the start always settles.
    auto from = Clock::now();
    const auto limit = from + std::chrono::milliseconds(std::max(limitMs, quietMs));
    uint8_t sink[256];
    for (;;) {
        auto quietUntil = from + std::chrono::milliseconds(quietMs);
        const bool cut = quietUntil > limit;
        if (cut) quietUntil = limit;
        short revents = 0;
        const int n = PollLine(line, POLLIN, quietUntil, revents);
        if (n < 0) return true;  // the next call on the line finds out what went wrong
        if (n == 0) return !cut;
        if (!(revents & POLLIN)) return true;  // the device went away
        const long got = line.transport->read(line, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
        from = Clock::now();
        if (from >= limit) return false;
    }
}

IoResult WriteAll(Line& line, const uint8_t* data, size_t length, unsigned timeoutMs) {
    IoResult r;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (r.count < length) {
        const long w = line.transport->write(line, data + r.count, length - r.count);
        if (w > 0) {
            r.count += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return TransferFailed(r);
        // The driver's queue is full: wait until it takes more.
        short revents = 0;
        const int n = PollUntil(line.fd, POLLOUT, deadline, revents);
        if (n < 0) return PollFailed(r);
        if (n == 0) {
            r.status = Io::timeout;
            return r;
        }
        if (revents & (POLLHUP | POLLNVAL | POLLERR)) {
            r.status = Io::gone;
            return r;
        }
    }
    // The reply time-out must run from the end of the request, not from when it was
    // queued in the driver.
    line.transport->drain(line);
    return r;
}

IoResult ReadExact(Line& line, uint8_t* buffer, size_t wanted, const ReadTiming& t) {
    // The wait for the rest of a reply is a few milliseconds; the thread's default timer
    // slack of 50 us would add to every one. Set once for the thread that reads.
    static thread_local const bool slackSet = prctl(PR_SET_TIMERSLACK, 1000UL) == 0;
    (void)slackSet;
    IoResult r;
    auto deadline = Clock::now() + std::chrono::milliseconds(t.firstMs);
    const auto byteTimeout = std::chrono::milliseconds(t.byteMs);
    bool slept = false;
    const Transport& io = *line.transport;
    while (r.count < wanted) {
        // The line is raw with VMIN and VTIME 0 (a socket is non-blocking), so a read
        // returns at once with what has come: after a pause before the call, or after
        // the wait for the rest below, the bytes are taken without waiting in poll first.
        long got = io.read(line, buffer + r.count, wanted - r.count);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return TransferFailed(r);
        if (got <= 0) {
            short revents = 0;
            const int n = PollLine(line, POLLIN, deadline, revents);
            if (n < 0) return PollFailed(r);
            if (n == 0) {
                r.status = r.count == 0 ? Io::timeout : Io::partial;
                return r;
            }
            if (!(revents & POLLIN)) {
                r.status = Io::gone;  // POLLHUP, POLLERR or POLLNVAL without data
                return r;
            }
            got = io.read(line, buffer + r.count, wanted - r.count);
            if (got < 0) {
                // Readable, yet no data: a signal, or only Telnet commands came.
                if (errno == EINTR || errno == EAGAIN) continue;
                return TransferFailed(r);
            }
            if (got == 0) {
                // Readable yet empty: the line hung up.
                r.status = Io::gone;
                return r;
            }
        }
        r.count += static_cast<size_t>(got);
        deadline = Clock::now() + byteTimeout;
        if (r.count < wanted && !slept) {
            // The rest cannot be here before the line has carried it. Waiting no longer
            // than the byte time-out keeps a reply that stops short from failing much
            // later than it would byte by byte. The bytes just read came some time before
            // this read woke, so the wait stops a character short of the rest and poll
            // wakes for the last bytes as they come, instead of a wake-up late for
            // every reply; and it is waited once, so that a byte late by a little is
            // taken when it comes, not a character time later.
            auto rest = t.charTime * static_cast<long>(wanted - r.count - 1);
            std::this_thread::sleep_for(std::min<Clock::duration>(rest, byteTimeout));
            slept = true;
        }
    }
    return r;
}

bool QuietUntil(Line& line, Clock::time_point until) {
    for (;;) {
        const long waiting = line.transport->pending(line);
        if (waiting > 0) return false;
        // A hang-up brings no byte: the line stayed quiet, and the next call finds the
        // device gone.
        if (waiting < 0) return true;
        const auto ns = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
        timespec left{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
        pollfd p{line.fd, POLLIN, 0};
        const int n = ppoll(&p, 1, &left, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        if (!(p.revents & POLLIN)) return true;
        // Something came: data, a hang-up or (RFC 2217) a Telnet command. pending tells
        // which; a command alone leaves the line quiet, and the wait goes on.
        const long now = line.transport->pending(line);
        if (now != 0) return now < 0;
        if (ns == 0) return true;
    }
}

}  // namespace kmline
