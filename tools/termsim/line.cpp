/*
 * Opens, configures and serves the one descriptor that termsim talks through, either a serial
 * device or the master of a new pseudo-terminal. Plug sets fd_ and path_ and Unplug gives the
 * descriptors back; fd_ being -1 is what marks the line as unplugged, and the other methods test
 * it. For a pseudo-terminal the client side is held open as well, and the symbolic link is moved
 * to each new name.
 */
#include "line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace termsim {
namespace {

const std::pair<uint32_t, speed_t> kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool SpeedOf(uint32_t baud, speed_t& out) {
    for (auto& [b, s] : kSpeeds)
        if (b == baud) {
            out = s;
            return true;
        }
    return false;
}

// Eight-bit bytes with no translation or echo. CLOCAL ignores the modem control lines and clearing
// CRTSCTS turns off hardware flow control. A baud that is not in kSpeeds leaves the speed as it
// was.
bool MakeRaw(int fd, uint32_t baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t s;
    if (SpeedOf(baud, s)) {
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

bool IsLineSpeed(uint32_t baud) {
    speed_t s;
    return SpeedOf(baud, s);
}

Line::Line(std::string device, std::string link, uint32_t baud)
    : device_(std::move(device)), link_(std::move(link)), baud_(baud) {}

bool Line::Plug() {
    // Plugging a line that is already open changes nothing, so no second pseudo-terminal is made.
    if (fd_ >= 0) return true;
    if (!device_.empty()) {
        int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        MakeRaw(fd, baud_);
        fd_ = fd;
        path_ = device_;
        return true;
    }
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        if (m >= 0) close(m);
        return false;
    }
    const char* name = ptsname(m);
    if (!name) {
        close(m);
        return false;
    }
    path_ = name;
    // With this side held open, the master does not get a hang-up error each time a client closes.
    holder_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw from the start: a client that writes before it has set the line up must
    // not have its bytes cooked or echoed.
    if (holder_ >= 0) MakeRaw(holder_, baud_);
    fd_ = m;
    PointLink();
    return true;
}

void Line::PointLink() {
    if (link_.empty()) return;
    // symlink cannot replace an existing name, so the link is made under a temporary one and
    // renamed over the old, and a client finds either the old target or the new. The process id
    // keeps two simulators from using the same temporary name.
    std::string tmp = link_ + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(path_.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0) {
        std::fprintf(stderr, "termsim: cannot point %s at %s: %s\n", link_.c_str(), path_.c_str(),
                     std::strerror(errno));
        unlink(tmp.c_str());
    }
}

void Line::Unplug() {
    if (fd_ < 0) return;
    // Removed before the descriptor is closed, so that the link does not outlive the
    // pseudo-terminal it names. A device's link is left alone.
    if (device_.empty() && !link_.empty()) unlink(link_.c_str());
    close(fd_);
    fd_ = -1;
    if (holder_ >= 0) close(holder_);
    holder_ = -1;
}

void Line::Close() {
    Unplug();
    // Unplug returns early when the line is already unplugged, so the link is removed here in that
    // case too.
    if (device_.empty() && !link_.empty()) unlink(link_.c_str());
}

uint32_t Line::Speed() const {
    // The pseudo-terminal's settings are those of its client side, which we hold too.
    const int fd = holder_ >= 0 ? holder_ : fd_;
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return 0;
    // This is a speed_t constant, not necessarily a number of baud, so the table is searched
    // backwards.
    const speed_t s = cfgetospeed(&t);
    for (auto& [b, c] : kSpeeds)
        if (c == s) return b;
    return 0;
}

ssize_t Line::Read(uint8_t* buffer, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return read(fd_, buffer, size);
}

void Line::Write(const uint8_t* bytes, size_t n) {
    if (fd_ < 0 || n == 0) return;
    // One attempt without a retry: when the descriptor takes only part of the bytes, the rest is
    // dropped.
    ssize_t w = write(fd_, bytes, n);
    (void)w;
}

}  // namespace termsim
