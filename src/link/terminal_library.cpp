#include "link/terminal_library.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_line.h"
#include "platform/store.h"

namespace {

constexpr int kPorts = 9;
// A write that cannot even be queued in this long is a stuck line, not a slow one.
constexpr unsigned kWriteTimeoutMs = 2000;
// How long the line must stay quiet after a reply, in character times. A terminal
// sends its reply in one go, so a byte within that time means the bytes read were part
// of something longer (noise on the line, or a frame that began earlier), not a reply.
constexpr int kQuietChars = 2;

struct PortState {
    std::mutex mutex;
    bool configured = false;  // Open_Com was called: the path and settings are known
    int fd = -1;
    std::string path;
    uint32_t baud = 0;  // speed the device is set to now
    bool echo = false;
    bool strictCheck = false;
    unsigned replyTimeoutMs = 0;  // 0: derive from the speed
    unsigned byteTimeoutMs = 0;
    // The last reply did not come whole: its terminal may still be talking.
    bool replyMissed = false;
    // The last reply did not end: whatever kept talking may not have finished.
    bool replyOverrun = false;
    // The last reply was taken by Receive_Reply and its quiet window is not yet known
    // to have passed quietly: Confirm_Reply or the next Send_String find out.
    bool replyUnconfirmed = false;
    std::chrono::steady_clock::time_point quietUntil;  // when that window closes
    size_t unconfirmedLength = 0;                      // its bytes, for the text
};

std::array<PortState, kPorts> g_ports;

// The most recent detailed text for each code, so that GetError(code) can name the
// device although the call only carries the code.
std::mutex g_textMutex;
std::array<std::string, 16> g_lastText;

const char* GenericText(uint16_t code) {
    switch (code) {
        case kmOk:
            return "OK";
        case kmNotOpen:
            return "port not open";
        case kmNoDevice:
            return "no such device";
        case kmBusy:
            return "device busy: held by another program";
        case kmBadPort:
            return "no such port index";
        case kmSetupFailed:
            return "line settings refused";
        case kmWriteFailed:
            return "write failed";
        case kmTimeout:
            return "reply time-out";
        case kmShortReply:
            return "short reply";
        case kmEchoMismatch:
            return "echo of the request did not match";
        case kmReadFailed:
            return "read failed";
        case kmDeviceGone:
            return "device gone";
        case kmOpenFailed:
            return "cannot open device";
        case kmReplyOverrun:
            return "reply overrun: more bytes followed the reply";
        default:
            return nullptr;
    }
}

uint16_t Fail(uint16_t code, std::string text) {
    std::lock_guard lock(g_textMutex);
    if (code < g_lastText.size()) g_lastText[code] = std::move(text);
    return code;
}

std::string ErrnoText(int e) { return e ? std::strerror(e) : "no error number"; }

unsigned CharTimeUs(uint32_t baud) {
    // 8N1: start, 8 data, stop.
    return baud ? static_cast<unsigned>((10'000'000ULL + baud - 1) / baud) : 10'000;
}

unsigned ReplyTimeoutMs(const PortState& p) {
    if (p.replyTimeoutMs) return p.replyTimeoutMs;
    return 100 + (16 * CharTimeUs(p.baud) + 999) / 1000;
}

unsigned ByteTimeoutMs(const PortState& p) {
    if (p.byteTimeoutMs) return p.byteTimeoutMs;
    return 20 + (3 * CharTimeUs(p.baud) + 999) / 1000;
}

unsigned ParseMs(const std::string& s) {
    if (s.empty() || s.size() > 7) return 0;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

std::string PortName(uint16_t port) { return "COM" + std::to_string(port + 1); }

void CloseDevice(PortState& p) {
    kmline::CloseLine(p.fd);
    p.fd = -1;
    p.replyUnconfirmed = false;  // its line is gone: the reply can no longer be confirmed
}

// Closes a device that went away, so that a later Send_String opens its path again.
uint16_t DeviceGone(PortState& p) {
    CloseDevice(p);
    return Fail(kmDeviceGone, "device gone: " + p.path);
}

uint16_t SettingsRefused(const PortState& p, uint32_t baud, int e) {
    if (!kmline::IsSupportedSpeed(baud))
        return Fail(kmSetupFailed,
                    "line speed " + std::to_string(baud) + " not supported: " + p.path);
    return Fail(kmSetupFailed, "line settings refused: " + p.path + " (" + ErrnoText(e) + ")");
}

// Opens p.path into p.fd. The caller holds p.mutex.
uint16_t OpenDevice(PortState& p, uint32_t baud) {
    kmline::OpenResult r = kmline::OpenLine(p.path, baud);
    switch (r.status) {
        case kmline::OpenStatus::ok:
            p.fd = r.fd;
            p.baud = baud;
            return kmOk;
        case kmline::OpenStatus::noDevice:
            return Fail(kmNoDevice, "no such device: " + p.path);
        case kmline::OpenStatus::busy:
            return Fail(kmBusy, "device busy: " + p.path + " is held by another program");
        case kmline::OpenStatus::setupFailed:
            return SettingsRefused(p, baud, r.errnoValue);
        case kmline::OpenStatus::otherFailure:
            break;
    }
    return Fail(kmOpenFailed, "cannot open " + p.path + ": " + ErrnoText(r.errnoValue));
}

// Brings an open device to the requested speed. The caller holds p.mutex.
uint16_t ApplySpeed(PortState& p, uint32_t baud) {
    if (p.baud == baud) return kmOk;
    if (!kmline::ConfigureLine(p.fd, baud)) {
        const int e = errno;
        if (kmline::IsSupportedSpeed(baud) && kmline::IsGoneErrno(e)) return DeviceGone(p);
        return SettingsRefused(p, baud, e);
    }
    p.baud = baud;
    return kmOk;
}

// One byte's time on the line, exactly: the read waits this long for each byte still
// to come.
std::chrono::nanoseconds CharTime(uint32_t baud) {
    return std::chrono::nanoseconds(baud ? 10'000'000'000ULL / baud : 10'000'000ULL);
}

// How a reply (or an echo) is read.
kmline::ReadTiming Timing(const PortState& p) {
    kmline::ReadTiming t;
    t.firstMs = ReplyTimeoutMs(p);
    t.byteMs = ByteTimeoutMs(p);
    t.charTime = CharTime(p.baud);
    return t;
}

uint16_t Overrun(PortState& p, size_t length) {
    p.replyOverrun = true;
    return Fail(kmReplyOverrun, "reply overrun: more bytes followed the " + std::to_string(length) +
                                    " bytes of reply on " + p.path);
}

// Reads into buffer what the line gives back, mapping the outcome to a code. reply:
// the bytes are a terminal's reply, which must end where it seems to: bytes already
// waiting behind it mean at once that it did not; else its quiet window opens now, for
// ConfirmReply or the next Send_String. An echo is no reply: the terminal's reply
// follows it at once.
uint16_t ReadReply(PortState& p, uint8_t* buffer, size_t wanted, const char* what, bool reply) {
    const kmline::ReadTiming timing = Timing(p);
    kmline::IoResult r = kmline::ReadExact(p.fd, buffer, wanted, timing);
    // A reply that did not come whole may still be on its way: the next request waits
    // for the line to settle first.
    p.replyMissed = r.status == kmline::Io::timeout || r.status == kmline::Io::partial;
    p.replyOverrun = p.replyUnconfirmed = false;
    switch (r.status) {
        case kmline::Io::ok:
            if (!reply) return kmOk;
            if (!kmline::QuietUntil(p.fd, {})) return Overrun(p, wanted);
            p.replyUnconfirmed = true;
            p.unconfirmedLength = wanted;
            p.quietUntil = std::chrono::steady_clock::now() + kQuietChars * CharTime(p.baud);
            return kmOk;
        case kmline::Io::timeout:
            return Fail(kmTimeout, std::string("reply time-out: no ") + what + " on " + p.path +
                                       " within " + std::to_string(timing.firstMs) + " ms");
        case kmline::Io::partial:
            return Fail(kmShortReply, std::string("short reply: ") + std::to_string(r.count) +
                                          " of " + std::to_string(wanted) + " bytes of " + what +
                                          " on " + p.path);
        case kmline::Io::gone:
            return DeviceGone(p);
        case kmline::Io::error:
            break;
    }
    return Fail(kmReadFailed, "read failed: " + p.path + " (" + ErrnoText(r.errnoValue) + ")");
}

// Waits out the quiet window of the reply ReadReply took last. The caller holds p.mutex.
uint16_t ConfirmReply(PortState& p, uint16_t port) {
    if (!p.configured || p.fd < 0) return Fail(kmNotOpen, "port not open: " + PortName(port));
    if (!p.replyUnconfirmed)
        return Fail(kmReadFailed, "read failed: no reply to confirm on " + PortName(port));
    p.replyUnconfirmed = false;
    if (!kmline::QuietUntil(p.fd, p.quietUntil)) return Overrun(p, p.unconfirmedLength);
    return kmOk;
}

// The common part of Receive_String and Receive_Reply. The caller holds p.mutex.
uint16_t ReceiveReply(PortState& p, uint16_t port, uint8_t* buffer, uint32_t baud,
                      uint16_t wanted) {
    if (!p.configured || p.fd < 0) return Fail(kmNotOpen, "port not open: " + PortName(port));
    if (wanted == 0) return kmOk;
    if (!buffer) return Fail(kmReadFailed, "read failed: no buffer given for " + PortName(port));
    if (uint16_t code = ApplySpeed(p, baud)) return code;
    return ReadReply(p, buffer, wanted, "reply", /*reply=*/true);
}

}  // namespace

bool IsStrictCheckValue(const std::string& value) {
    static const char kStrict[] = "strict";
    if (value.size() != sizeof kStrict - 1) return false;
    for (size_t i = 0; i < value.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != kStrict[i]) return false;
    return true;
}

bool StrictReplyCheck(uint16_t port) {
    if (port >= kPorts) return false;
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return p.strictCheck;
}

PortStoreSettings ReadPortSettings(uint16_t port) {
    PortStoreSettings s;
    s.path = "/dev/ttyS" + std::to_string(port);
    const std::string name = PortName(port);
    // A store that cannot be read leaves the defaults: the service still reaches
    // terminals on the standard device names.
    auto read = [](RegKey& key, const std::string& value) -> std::string {
        try {
            return key.ReadString(value);
        } catch (const std::exception&) {
            return {};
        }
    };
    try {
        RegKey key;
        if (!key.OpenKeyReadOnly(kPortsKeyPath)) return s;
        std::string dev = read(key, name);
        if (!dev.empty()) s.path = dev;
        s.echo = read(key, name + "Echo") == "1";
        s.check = read(key, name + "Check");
        s.strictCheck = IsStrictCheckValue(s.check);
        s.replyMs = ParseMs(read(key, "ReplyTimeout"));
        s.byteMs = ParseMs(read(key, "ByteTimeout"));
    } catch (const std::exception&) {
    }
    return s;
}

uint16_t Open_Com(uint16_t port, uint32_t baud) {
    if (port >= kPorts) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortStoreSettings s = ReadPortSettings(port);
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    p.configured = true;
    p.echo = s.echo;
    p.strictCheck = s.strictCheck;
    p.replyTimeoutMs = s.replyMs;
    p.byteTimeoutMs = s.byteMs;
    if (p.fd >= 0 && p.path == s.path) return ApplySpeed(p, baud);
    // The store now names another device (or none was open): start afresh.
    CloseDevice(p);
    p.path = s.path;
    p.baud = 0;
    return OpenDevice(p, baud);
}

uint16_t Send_String(uint16_t port, const uint8_t* address2, const uint8_t* frame, uint16_t length,
                     uint32_t baud) {
    if (port >= kPorts) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    if (!address2 || (!frame && length))
        return Fail(kmWriteFailed, "write failed: no request bytes given for " + PortName(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    if (!p.configured) return Fail(kmNotOpen, "port not open: " + PortName(port));
    if (p.fd < 0) {
        // Vanished earlier, or never opened at start: try the device again.
        if (uint16_t code = OpenDevice(p, baud)) return code;
    }
    if (uint16_t code = ApplySpeed(p, baud)) return code;

    std::vector<uint8_t> wire;
    wire.reserve(2u + length);
    wire.push_back(address2[0]);
    wire.push_back(address2[1]);
    wire.insert(wire.end(), frame, frame + length);

    // A late answer to an earlier request must not be read as the answer to this one.
    // Flushing alone does not do when the last reply was missed: the slow terminal's
    // answer may still be on its way and would be taken for this terminal's, and its
    // record saved and acknowledged under the wrong station. So the line must first
    // stay quiet for a whole reply time-out.
    if (p.replyMissed) {
        kmline::WaitQuiet(p.fd, ReplyTimeoutMs(p), 4 * ReplyTimeoutMs(p));
    } else if (p.replyOverrun || (p.replyUnconfirmed && !kmline::QuietUntil(p.fd, {}))) {
        // Bytes that kept coming after a whole reply are one burst, not a reply still to
        // start: once none has come for a byte time-out, the burst is over. A reply taken
        // without waiting for its quiet window is checked here instead: bytes that came in
        // since it mean it was part of such a burst; none cost no wait.
        kmline::WaitQuiet(p.fd, ByteTimeoutMs(p), 4 * ReplyTimeoutMs(p));
    }
    p.replyMissed = p.replyOverrun = p.replyUnconfirmed = false;
    kmline::DiscardInput(p.fd);
    kmline::IoResult w = kmline::WriteAll(p.fd, wire.data(), wire.size(), kWriteTimeoutMs);
    if (w.status == kmline::Io::gone) return DeviceGone(p);
    if (w.status != kmline::Io::ok) {
        std::string why = w.status == kmline::Io::timeout ? "line stuck" : ErrnoText(w.errnoValue);
        return Fail(kmWriteFailed, "write failed: " + p.path + " (" + why + ")");
    }
    if (p.echo) {
        // A half-duplex adapter hears its own request first; it must come back intact,
        // else the line is garbled and the reply cannot be trusted either.
        std::vector<uint8_t> heard(wire.size());
        uint16_t code =
            ReadReply(p, heard.data(), heard.size(), "echo of the request", /*reply=*/false);
        if (code) return code;
        if (heard != wire)
            return Fail(kmEchoMismatch, "echo of the request did not match on " + p.path);
    }
    return kmOk;
}

uint16_t Receive_String(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted) {
    if (port >= kPorts) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    if (uint16_t code = ReceiveReply(p, port, buffer, baud, wanted)) return code;
    if (wanted == 0) return kmOk;
    return ConfirmReply(p, port);
}

uint16_t Receive_Reply(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted) {
    if (port >= kPorts) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return ReceiveReply(p, port, buffer, baud, wanted);
}

uint16_t Confirm_Reply(uint16_t port) {
    if (port >= kPorts) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return ConfirmReply(p, port);
}

void GetError(uint16_t code, char* text100) {
    if (!text100) return;
    std::string text;
    {
        std::lock_guard lock(g_textMutex);
        if (code < g_lastText.size()) text = g_lastText[code];
    }
    if (text.empty() || code == kmOk) {
        const char* generic = GenericText(code);
        text = generic ? generic : "unknown error " + std::to_string(code);
    }
    constexpr size_t kMax = 99;
    size_t n = text.size();
    if (n > kMax) {
        n = kMax;
        // Never leave half a UTF-8 sequence: back up over continuation bytes to the
        // lead byte of the character that did not fit.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(text100, text.data(), n);
    text100[n] = '\0';
}

void Delay(uint16_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool IsLineSpeed(int64_t baud) {
    return baud > 0 && baud <= UINT32_MAX && kmline::IsSupportedSpeed(static_cast<uint32_t>(baud));
}

void Close_Com(uint16_t port) {
    if (port >= kPorts) return;
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    CloseDevice(p);
    p.configured = false;
    p.path.clear();
    p.baud = 0;
    p.echo = false;
    p.strictCheck = false;
    p.replyTimeoutMs = p.byteTimeoutMs = 0;
    p.replyMissed = p.replyOverrun = false;
}
