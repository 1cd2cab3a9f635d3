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

void EnableRs485(int fd) {
    // Native UARTs with an RS-485 transceiver need the kernel to drive RTS round the
    // frame. Drivers without the mode (USB adapters, ptys) refuse: they need nothing.
    serial_rs485 rs{};
    if (ioctl(fd, TIOCGRS485, &rs) != 0) return;
    rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
    (void)ioctl(fd, TIOCSRS485, &rs);
}

}  // namespace

bool IsSupportedSpeed(uint32_t baud) {
    speed_t s;
    return SpeedConstant(baud, s);
}

bool IsGoneErrno(int e) { return e == EIO || e == ENODEV || e == ENXIO; }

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

OpenResult OpenLine(const std::string& path, uint32_t baud) {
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
    EnableRs485(fd);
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

void WaitQuiet(int fd, unsigned quietMs, unsigned limitMs) {
    const auto limit = Clock::now() + std::chrono::milliseconds(limitMs);
    uint8_t sink[256];
    for (;;) {
        auto quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
        if (quietUntil > limit) quietUntil = limit;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, MsUntil(quietUntil));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !(p.revents & POLLIN)) return;  // quiet, or the device went away
        if (read(fd, sink, sizeof sink) <= 0 && errno != EINTR && errno != EAGAIN) return;
        if (Clock::now() >= limit) return;
    }
}

IoResult WriteAll(int fd, const uint8_t* data, size_t length, unsigned timeoutMs) {
    IoResult r;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (r.count < length) {
        ssize_t w = write(fd, data + r.count, length - r.count);
        if (w > 0) {
            r.count += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return TransferFailed(r);
        // The driver's queue is full: wait until it takes more.
        short revents = 0;
        const int n = PollUntil(fd, POLLOUT, deadline, revents);
        if (n < 0) return PollFailed(r);
        if (n == 0) {
            r.status = Io::timeout;
            return r;
        }
        if (revents & (POLLHUP | POLLNVAL)) {
            r.status = Io::gone;
            return r;
        }
    }
    // The reply time-out must run from the end of the request, not from when it was
    // queued in the driver. An error here (a pty has nothing to drain) changes nothing.
    while (tcdrain(fd) != 0 && errno == EINTR) {
    }
    return r;
}

IoResult ReadExact(int fd, uint8_t* buffer, size_t wanted, const ReadTiming& t) {
    // The wait for the rest of a reply is a few milliseconds; the thread's default timer
    // slack of 50 us would add to every one. Set once for the thread that reads.
    static thread_local const bool slackSet = prctl(PR_SET_TIMERSLACK, 1000UL) == 0;
    (void)slackSet;
    IoResult r;
    auto deadline = Clock::now() + std::chrono::milliseconds(t.firstMs);
    const auto byteTimeout = std::chrono::milliseconds(t.byteMs);
    bool slept = false;
    while (r.count < wanted) {
        // The line is raw with VMIN and VTIME 0, so a read returns at once with what has
        // come: after a pause before the call, or after the wait for the rest below, the
        // bytes are taken without waiting in poll first.
        ssize_t got = read(fd, buffer + r.count, wanted - r.count);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return TransferFailed(r);
        if (got <= 0) {
            short revents = 0;
            const int n = PollUntil(fd, POLLIN, deadline, revents);
            if (n < 0) return PollFailed(r);
            if (n == 0) {
                r.status = r.count == 0 ? Io::timeout : Io::partial;
                return r;
            }
            if (!(revents & POLLIN)) {
                r.status = Io::gone;  // POLLHUP, POLLERR or POLLNVAL without data
                return r;
            }
            got = read(fd, buffer + r.count, wanted - r.count);
            if (got < 0) {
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

bool QuietUntil(int fd, Clock::time_point until) {
    for (;;) {
        const auto ns = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
        timespec left{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
        pollfd p{fd, POLLIN, 0};
        const int n = ppoll(&p, 1, &left, nullptr);
        if (n < 0 && errno == EINTR) continue;
        // A hang-up without data brings no byte: the line stayed quiet, and the next call
        // finds the device gone.
        return !(n > 0 && (p.revents & POLLIN));
    }
}

}  // namespace kmline
