#pragma once
// The line termsim serves: a serial device, or the master side of a pseudo-terminal
// that it creates (and creates anew after an unplug), with an optional symbolic link
// that always names the current one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace termsim {

// True for the speeds a serial device can be set to here.
bool IsLineSpeed(uint32_t baud);

class Line {
  public:
    // device empty: a pseudo-terminal. link empty: no link.
    Line(std::string device, std::string link, uint32_t baud);
    ~Line() { Unplug(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Opens the device, or a new pseudo-terminal (and points the link at it). False
    // with errno set when that fails.
    bool Plug();
    // Closes it; a pseudo-terminal disappears, and so does its link.
    void Unplug();
    // Ends the program's use: Unplug, and the link goes too.
    void Close();

    bool Plugged() const { return fd_ >= 0; }
    bool IsDevice() const { return !device_.empty(); }
    int Fd() const { return fd_; }
    // What a client opens: the link when there is one, else the device or the pty.
    std::string ClientPath() const { return link_.empty() ? path_ : link_; }
    // The device or pty open now; empty while unplugged.
    std::string CurrentPath() const { return fd_ >= 0 ? path_ : std::string(); }
    const std::string& LinkPath() const { return link_; }

    // The speed the line is set to now: what the client set on the pseudo-terminal (a
    // device server's RFC 2217 client among them), or the device's; 0 when unplugged
    // or not one of the speeds here.
    uint32_t Speed() const;

    // Non-blocking; what read(2) returns.
    ssize_t Read(uint8_t* buffer, size_t size);
    // What the far end does not read is lost, as on a real wire.
    void Write(const uint8_t* bytes, size_t n);

  private:
    void PointLink();

    std::string device_;
    std::string link_;
    uint32_t baud_;
    int fd_ = -1;      // master side, or the device
    int holder_ = -1;  // our own slave descriptor, so that the master never sees a hang-up
    std::string path_;
};

}  // namespace termsim
