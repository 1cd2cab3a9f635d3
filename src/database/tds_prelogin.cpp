/*
 * Opens a TCP connection, sends one hand-built PRELOGIN packet and picks the encryption byte out
 * of the answer. ServerEncryptionOffer fixes one deadline up front; the connection attempts in
 * Connect and the waits for reply bytes share it through MsLeft. A failure on the way leaves the
 * result at -1.
 */
#include "database/tds_prelogin.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace sql {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll return at once; a negative timeout would make it
    // wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

int Connect(const std::string& host, const std::string& port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and the poll below limits the wait; the
        // caller must close the descriptor it gets.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // poll also reports a socket whose connection failed, so SO_ERROR decides whether the
            // connection stands. Later addresses get only the time that is left.
            if (poll(&p, 1, MsLeft(deadline)) != 1 ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    freeaddrinfo(list);
    return fd;
}

}  // namespace

int ServerEncryptionOffer(const std::string& host, const std::string& port, int timeoutSeconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 5);
    const int fd = Connect(host, port, deadline);
    if (fd < 0) return -1;
    // A PRELOGIN packet with two options, VERSION and ENCRYPTION (ENCRYPT_ON), as a
    // client that requires encryption sends it.
    const uint8_t request[] = {
        0x12, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00,  // header: PRELOGIN, last, 26 bytes
        0x00, 0x00, 0x0B, 0x00, 0x06,                    // VERSION at 11, 6 bytes
        0x01, 0x00, 0x11, 0x00, 0x01,                    // ENCRYPTION at 17, 1 byte
        0xFF,                                            // end of the options
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // version 0.0.0, sub-build 0
        0x01,                                            // ENCRYPT_ON
    };
    int offer = -1;
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
        std::vector<uint8_t> reply;
        size_t wanted = 8;
        uint8_t buf[512];
        while (reply.size() < wanted) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, MsLeft(deadline)) != 1) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.insert(reply.end(), buf, buf + n);
            // The reply may come in pieces: once the 8 header bytes are in, the packet length
            // replaces the first goal, high byte first (0x00 0x2B gives 43).
            if (reply.size() >= 8) wanted = (size_t{reply[2]} << 8) | reply[3];
            if (wanted < 8 || wanted > 4096) break;
        }
        if (reply.size() >= wanted && wanted >= 8 && reply[0] == 0x04) {
            const uint8_t* payload = reply.data() + 8;
            const size_t size = wanted - 8;
            // Option entries take 5 bytes: type, offset, length. Offsets count from the start of
            // the payload, so at is checked against size before it is used as an index.
            for (size_t i = 0; i + 5 <= size && payload[i] != 0xFF; i += 5) {
                const size_t at = (size_t{payload[i + 1]} << 8) | payload[i + 2];
                const size_t len = (size_t{payload[i + 3]} << 8) | payload[i + 4];
                if (payload[i] == 0x01 && len >= 1 && at < size) offer = payload[at];
            }
        }
    }
    close(fd);
    return offer;
}

}  // namespace sql
