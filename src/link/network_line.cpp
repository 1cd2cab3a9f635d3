#include "link/network_line.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kmline {

// The Telnet side of an RFC 2217 line: what came in and is decoded but not yet read,
// what must go out ahead of the next data, and what the server agreed to.
struct TelnetState {
    enum class In { data, iac, option, sub, subIac };
    In in = In::data;
    uint8_t verb = 0;
    std::vector<uint8_t> sub;  // a subnegotiation being read
    std::vector<uint8_t> pending;
    size_t pendingHead = 0;
    std::vector<uint8_t> out;      // commands waiting to go out
    std::vector<uint8_t> sending;  // one write's bytes, escaped, partly sent
    size_t sendingDone = 0;
    bool usBinary = false, himBinary = false;
    bool comPort = false;  // the server agreed to the COM-PORT-OPTION
    bool comPortRefused = false;
    bool lastWasCr = false;  // without binary mode a CR comes as CR NUL
    bool eof = false;
    uint32_t confirmedBaud = 0;
    bool baudConfirmed = false;

    size_t Pending() const { return pending.size() - pendingHead; }
};

void TelnetDeleter::operator()(TelnetState* t) const { delete t; }

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;
// COM-PORT-OPTION commands of the client; the server answers each with its code + 100.
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                  kSetControl = 5, kPurgeData = 12;
constexpr uint8_t kParityNone = 1, kStopOne = 1, kNoFlowControl = 1;
// Purge the server's receive buffer: what came from the line and is not yet sent on.
constexpr uint8_t kPurgeReceive = 1;
constexpr size_t kReadChunk = 4096;

// Lower-case letters of s.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A host name as RFC 1123 allows it: labels of letters, digits and hyphens, not
// beginning or ending with a hyphen, separated by dots.
bool IsHostName(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    size_t label = 0;
    for (size_t i = 0; i <= h.size(); ++i) {
        if (i == h.size() || h[i] == '.') {
            if (label == 0 || label > 63 || h[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(h[i]);
        if (!std::isalnum(c) && c != '-') return false;
        if (c == '-' && label == 0) return false;
        ++label;
    }
    return true;
}

void PutCommand(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
    out.insert(out.end(), {kIac, verb, option});
}

// IAC SB COM-PORT-OPTION command value... IAC SE, with 255 in the value doubled.
void PutComPort(std::vector<uint8_t>& out, uint8_t command, const std::vector<uint8_t>& value) {
    out.insert(out.end(), {kIac, kSb, kOptComPort, command});
    for (uint8_t b : value) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    out.insert(out.end(), {kIac, kSe});
}

void PutBaud(std::vector<uint8_t>& out, uint32_t baud) {
    PutComPort(out, kSetBaudRate,
               {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
}

void PutLineSettings(std::vector<uint8_t>& out, uint32_t baud) {
    PutBaud(out, baud);
    PutComPort(out, kSetDataSize, {8});
    PutComPort(out, kSetParity, {kParityNone});
    PutComPort(out, kSetStopSize, {kStopOne});
    PutComPort(out, kSetControl, {kNoFlowControl});
}

void HandleOption(TelnetState& t, uint8_t verb, uint8_t option) {
    switch (verb) {
        case kDo:
            if (option == kOptComPort) {
                t.comPort = true;  // our WILL went out at the start
            } else if (option == kOptBinary) {
                if (!t.usBinary) {
                    t.usBinary = true;
                    PutCommand(t.out, kWill, option);
                }
            } else if (option != kOptSga) {  // SGA: our WILL went out at the start
                PutCommand(t.out, kWont, option);
            }
            break;
        case kDont:
            if (option == kOptComPort) t.comPortRefused = true;
            if (option == kOptBinary && t.usBinary) {
                t.usBinary = false;
                PutCommand(t.out, kWont, option);
            }
            break;
        case kWill:
            if (option == kOptBinary) {
                if (!t.himBinary) {
                    t.himBinary = true;
                    PutCommand(t.out, kDo, option);
                }
            } else if (option != kOptSga) {
                // Above all ECHO: the terminals' replies must come as they are.
                PutCommand(t.out, kDont, option);
            }
            break;
        case kWont:
            if (option == kOptBinary && t.himBinary) {
                t.himBinary = false;
                PutCommand(t.out, kDont, option);
            }
            break;
        default:
            break;
    }
}

void HandleSub(TelnetState& t) {
    // The server's answers: SET-BAUDRATE's tells the speed it set.
    if (t.sub.size() >= 6 && t.sub[0] == kOptComPort && t.sub[1] == kSetBaudRate + 100) {
        t.confirmedBaud = uint32_t{t.sub[2]} << 24 | uint32_t{t.sub[3]} << 16 |
                          uint32_t{t.sub[4]} << 8 | uint32_t{t.sub[5]};
        t.baudConfirmed = true;
    }
}

// Decodes bytes from the connection: data into pending, commands handled.
void Decode(TelnetState& t, const uint8_t* raw, size_t n) {
    if (t.pendingHead == t.pending.size()) {
        t.pending.clear();
        t.pendingHead = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = raw[i];
        switch (t.in) {
            case TelnetState::In::data:
                if (b == kIac) {
                    t.in = TelnetState::In::iac;
                } else if (b == 0 && t.lastWasCr && !t.himBinary) {
                    t.lastWasCr = false;  // CR NUL is a CR
                } else {
                    t.pending.push_back(b);
                    t.lastWasCr = b == '\r';
                }
                break;
            case TelnetState::In::iac:
                if (b == kIac) {
                    t.pending.push_back(kIac);
                    t.in = TelnetState::In::data;
                } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
                    t.verb = b;
                    t.in = TelnetState::In::option;
                } else if (b == kSb) {
                    t.sub.clear();
                    t.in = TelnetState::In::sub;
                } else {
                    t.in = TelnetState::In::data;  // NOP, GA, DM and the like
                }
                break;
            case TelnetState::In::option:
                HandleOption(t, t.verb, b);
                t.in = TelnetState::In::data;
                break;
            case TelnetState::In::sub:
                if (b == kIac)
                    t.in = TelnetState::In::subIac;
                else if (t.sub.size() < 64)
                    t.sub.push_back(b);
                break;
            case TelnetState::In::subIac:
                if (b == kSe) {
                    HandleSub(t);
                    t.in = TelnetState::In::data;
                } else {
                    if (t.sub.size() < 64) t.sub.push_back(b);  // IAC IAC inside
                    t.in = TelnetState::In::sub;
                }
                break;
        }
    }
}

// Acknowledges what came at once. A server that sends a reply in several segments
// (or a Telnet answer before it) holds each next one until the last is acknowledged
// (Nagle's rule), and a delayed acknowledgement would hold it 40 ms; the kernel turns
// quick acknowledgement off again by itself, so it is asked for after every read.
void AckNow(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Takes what the connection holds (without waiting) into the line: > 0 raw bytes
// read, 0 the server closed the connection, -1 with errno (EAGAIN: nothing).
long Fill(Line& line) {
    TelnetState& t = *line.telnet;
    if (t.eof) return 0;
    uint8_t raw[kReadChunk];
    const ssize_t n = recv(line.fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n == 0) t.eof = true;
    if (n <= 0) return static_cast<long>(n);
    AckNow(line.fd);
    Decode(t, raw, static_cast<size_t>(n));
    return static_cast<long>(n);
}

// Sends what is queued to go out and an escaped write; -1 with errno when not all of
// it could go (EAGAIN: the rest goes with the next call).
long SendQueued(Line& line) {
    TelnetState& t = *line.telnet;
    while (t.sendingDone < t.sending.size()) {
        const ssize_t n = send(line.fd, t.sending.data() + t.sendingDone,
                               t.sending.size() - t.sendingDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        t.sendingDone += static_cast<size_t>(n);
    }
    t.sending.clear();
    t.sendingDone = 0;
    return 0;
}

long TcpRead(Line& line, uint8_t* buffer, size_t size) {
    const ssize_t n = recv(line.fd, buffer, size, MSG_DONTWAIT);
    if (n > 0) AckNow(line.fd);
    return static_cast<long>(n);
}
long TcpWrite(Line& line, const uint8_t* data, size_t length) {
    return static_cast<long>(send(line.fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}
long TcpPending(Line& line) {
    int n = 0;
    if (ioctl(line.fd, FIONREAD, &n) == 0 && n > 0) return n;
    uint8_t b;
    const ssize_t r = recv(line.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return 1;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;  // the server closed the connection, or it failed
}
void NoDrain(Line&) {}
void TcpDiscard(Line& line) {
    uint8_t sink[kReadChunk];
    while (recv(line.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}
// The speed of a raw TCP line is the server's own setting.
bool TcpConfigure(Line&, uint32_t) { return true; }
void SocketClose(Line& line) { close(line.fd); }

long Rfc2217Read(Line& line, uint8_t* buffer, size_t size) {
    TelnetState& t = *line.telnet;
    if (t.Pending() == 0) {
        const long n = Fill(line);
        if (n <= 0 && t.Pending() == 0) return n;
    }
    const size_t take = std::min(size, t.Pending());
    if (take == 0) {
        errno = EAGAIN;  // only commands came
        return -1;
    }
    std::memcpy(buffer, t.pending.data() + t.pendingHead, take);
    t.pendingHead += take;
    return static_cast<long>(take);
}

long Rfc2217Write(Line& line, const uint8_t* data, size_t length) {
    TelnetState& t = *line.telnet;
    // A write that could not go whole is sent on from where it stopped: WriteAll
    // calls again with the same bytes.
    if (t.sending.empty()) {
        t.sending.swap(t.out);
        for (size_t i = 0; i < length; ++i) {
            t.sending.push_back(data[i]);
            if (data[i] == kIac) t.sending.push_back(kIac);
            if (data[i] == '\r' && !t.usBinary) t.sending.push_back(0);
        }
        t.sendingDone = 0;
    }
    if (SendQueued(line) != 0) return -1;
    return static_cast<long>(length);
}

long Rfc2217Pending(Line& line) {
    TelnetState& t = *line.telnet;
    if (t.Pending() == 0) {
        const long n = Fill(line);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
    }
    return static_cast<long>(t.Pending());
}

void Rfc2217Discard(Line& line) {
    TelnetState& t = *line.telnet;
    for (;;) {
        t.pending.clear();
        t.pendingHead = 0;
        if (Fill(line) <= 0) break;
    }
    t.pending.clear();
    t.pendingHead = 0;
    // It goes out ahead of the request that follows, in the same segment.
    PutComPort(t.out, kPurgeData, {kPurgeReceive});
}

bool Rfc2217Configure(Line& line, uint32_t baud) {
    PutBaud(line.telnet->out, baud);
    return true;
}

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// Waits for events on fd, or for wakeFd: 1 ready, 0 the time is up, -1 woken or failed.
int WaitFor(int fd, short events, int wakeFd, Clock::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = poll(p, wakeFd >= 0 ? 2 : 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (wakeFd >= 0 && p[1].revents) return -1;
        return 1;
    }
}

std::string Why(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// A connection that notices a server gone without a word (power cut, cable pulled):
// keep-alive probes after 5 s of silence, and written bytes unacknowledged for 10 s
// end it; so does a reply to a request that never comes back at TCP level.
void TuneSocket(int fd) {
    const int one = 1, idle = 5, interval = 2, count = 3;
    const unsigned userTimeoutMs = 10000;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

// One TCP connection to host:port, trying each address the name has in turn.
int ConnectTcp(const LineAddress& a, Clock::time_point deadline, int wakeFd, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(a.port);
    const int rc = getaddrinfo(a.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + a.host + ": " +
                (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        const int s =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            error = Why("cannot make a socket", errno);
            continue;
        }
        TuneSocket(s);
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno != EINPROGRESS) {
            error = Why("cannot connect to " + a.host + " port " + service, errno);
            close(s);
            continue;
        }
        const int w = WaitFor(s, POLLOUT, wakeFd, deadline);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
            fd = s;
            break;
        }
        if (w == 0)
            error = "no answer from " + a.host + " port " + service + " (connect time-out)";
        else if (w < 0)
            error = "connecting to " + a.host + " port " + service + " was stopped";
        else
            error =
                Why("cannot connect to " + a.host + " port " + service, soError ? soError : errno);
        close(s);
        if (w <= 0) break;
    }
    freeaddrinfo(found);
    return fd;
}

// The COM-PORT-OPTION taken up and the line set: false with error when the server does
// not take it up, or does not confirm the speed, by the deadline.
bool Negotiate(Line& line, uint32_t baud, Clock::time_point deadline, int wakeFd,
               std::string& error) {
    TelnetState& t = *line.telnet;
    // Binary both ways, so that the bytes go as they are; no go-ahead.
    PutCommand(t.out, kWill, kOptBinary);
    PutCommand(t.out, kDo, kOptBinary);
    PutCommand(t.out, kWill, kOptSga);
    PutCommand(t.out, kDo, kOptSga);
    PutCommand(t.out, kWill, kOptComPort);
    t.usBinary = t.himBinary = true;
    bool settingsSent = false;
    for (;;) {
        if (!t.out.empty() || !t.sending.empty()) {
            if (t.sending.empty()) t.sending.swap(t.out);
            if (SendQueued(line) != 0 && errno != EAGAIN) {
                error = Why("the connection failed while the line was set up", errno);
                return false;
            }
        }
        if (t.comPortRefused) {
            error =
                "the server refuses RFC 2217 (COM-PORT-OPTION): is the port set up for "
                "rfc2217, or is it raw TCP (tcp://)?";
            return false;
        }
        if (t.comPort && !settingsSent) {
            PutLineSettings(t.out, baud);
            settingsSent = true;
            continue;
        }
        if (t.baudConfirmed) break;
        const int w = WaitFor(line.fd, POLLIN, wakeFd, deadline);
        if (w == 0) {
            error = t.comPort ? "the server did not confirm the line speed"
                              : "the server did not take up RFC 2217 (COM-PORT-OPTION): is "
                                "it raw TCP (tcp://)?";
            return false;
        }
        if (w < 0) {
            error = "setting up the line was stopped";
            return false;
        }
        const long n = Fill(line);
        if (n == 0) {
            error = "the server closed the connection while the line was set up";
            return false;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = Why("the connection failed while the line was set up", errno);
            return false;
        }
    }
    // Bytes that came before the line was set up were not asked for.
    t.pending.clear();
    t.pendingHead = 0;
    return true;
}

}  // namespace

const Transport kTcpTransport = {"tcp",   TcpRead,    TcpWrite,     TcpPending,
                                 NoDrain, TcpDiscard, TcpConfigure, SocketClose};
const Transport kRfc2217Transport = {"rfc2217", Rfc2217Read,    Rfc2217Write,     Rfc2217Pending,
                                     NoDrain,   Rfc2217Discard, Rfc2217Configure, SocketClose};

bool IsNetworkAddress(const std::string& text) { return text.find("://") != std::string::npos; }

bool ParseLineAddress(const std::string& text, LineAddress& out, std::string& why) {
    out = LineAddress{};
    out.text = text;
    const size_t sep = text.find("://");
    if (sep == std::string::npos) return true;  // a device path
    const std::string scheme = Lower(text.substr(0, sep));
    if (scheme == "tcp")
        out.kind = LineKind::tcp;
    else if (scheme == "rfc2217")
        out.kind = LineKind::rfc2217;
    else {
        why = "unknown kind of line \"" + text.substr(0, sep) +
              "://\" (tcp://HOST:PORT or rfc2217://HOST:PORT)";
        return false;
    }
    const std::string rest = text.substr(sep + 3);
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "no closing bracket after the IPv6 address";
            return false;
        }
        host = rest.substr(1, close - 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
            why = "\"" + host + "\" is no IPv6 address";
            return false;
        }
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "no port after the address (HOST:PORT)";
            return false;
        }
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            why = "no port after the host (HOST:PORT)";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            why = "an IPv6 address goes in brackets ([ADDRESS]:PORT)";
            return false;
        }
        if (host.empty()) {
            why = "no host before the port";
            return false;
        }
        const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
        in_addr a4;
        if (numeric && inet_pton(AF_INET, host.c_str(), &a4) != 1) {
            why = "\"" + host + "\" is no IPv4 address";
            return false;
        }
        if (!numeric && !IsHostName(host)) {
            why = "\"" + host + "\" is no host name";
            return false;
        }
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
        std::stoul(port) > 65535) {
        why = "the port \"" + port + "\" is not a number from 1 to 65535";
        return false;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(std::stoul(port));
    return true;
}

ConnectResult ConnectLine(const LineAddress& address, uint32_t baud, unsigned timeoutMs,
                          int wakeFd) {
    ConnectResult r;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = ConnectTcp(address, deadline, wakeFd, r.error);
    if (fd < 0) return r;
    if (address.kind != LineKind::rfc2217) {
        r.line = Line(fd, &kTcpTransport);
        return r;
    }
    Line line(fd, &kRfc2217Transport);
    line.telnet.reset(new TelnetState);
    if (!Negotiate(line, baud, deadline, wakeFd, r.error)) return r;
    r.confirmedBaud = line.telnet->confirmedBaud;
    r.line = std::move(line);
    return r;
}

uint32_t ConfirmedBaud(const Line& line) {
    return line.telnet && line.telnet->baudConfirmed ? line.telnet->confirmedBaud : 0;
}

}  // namespace kmline
