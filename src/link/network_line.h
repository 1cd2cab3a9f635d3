#pragma once
// Lines behind a serial device server on the network: the port's store value names
// "tcp://HOST:PORT" (raw TCP: the bytes as they are; the line speed is the server's own
// setting) or "rfc2217://HOST:PORT" (Telnet with the COM-PORT-OPTION of RFC 2217: the
// speed, 8N1 and no flow control are set through the connection, and the server is
// asked to purge its receive buffer wherever a local line drops its input). HOST is a
// name, an IPv4 address or an IPv6 address in brackets. Each kind is one transport of
// serial_line.h, so that every rule of the link holds on it as on a local line.
//
// The connection is made here in one blocking call with a time-out; the terminal
// library makes it off the poll cycle (terminal_library.cpp). Knows nothing of ports
// or the store.
#include <cstdint>
#include <string>

#include "link/serial_line.h"

namespace kmline {

enum class LineKind { device, tcp, rfc2217 };

struct LineAddress {
    LineKind kind = LineKind::device;
    std::string text;  // as stored: the device path, or the whole address
    std::string host;  // a name or an address, without the brackets of IPv6
    uint16_t port = 0;
};

// True for a value that names a network line ("SCHEME://..."), well formed or not; a
// device path never has "://" in it.
bool IsNetworkAddress(const std::string& text);
// Reads a port's store value into out: a device path as it is, or a network address.
// False with why for a network address that is malformed (unknown scheme, no host or
// port, a port outside 1..65535, an IPv6 address without brackets, a host that is no
// name, a path or anything after the port).
bool ParseLineAddress(const std::string& text, LineAddress& out, std::string& why);

extern const Transport kTcpTransport;
extern const Transport kRfc2217Transport;

struct ConnectResult {
    Line line;                   // open when the connection is made and set up
    std::string error;           // why not, for the log and for check
    uint32_t confirmedBaud = 0;  // RFC 2217: the speed the server reported it set
};
// Resolves the host, connects and, for RFC 2217, sets the line to baud 8N1 without
// flow control and waits for the server to confirm the speed: all within timeoutMs.
// The wait ends early, with an error, when wakeFd (if not -1) becomes readable.
ConnectResult ConnectLine(const LineAddress& address, uint32_t baud, unsigned timeoutMs,
                          int wakeFd);

// RFC 2217 lines: the speed the server last confirmed (0 for none, or another kind).
uint32_t ConfirmedBaud(const Line& line);

}  // namespace kmline
