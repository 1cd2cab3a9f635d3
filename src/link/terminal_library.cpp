#include "link/terminal_library.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/network_line.h"
#include "link/serial_line.h"
#include "platform/store.h"

namespace {

// A write that cannot even be queued in this long is a stuck line, not a slow one.
constexpr unsigned kWriteTimeoutMs = 2000;
// How long the line must stay quiet after a reply, in character times. A terminal
// sends its reply in one go, so a byte within that time means the bytes read were part
// of something longer (noise on the line, or a frame that began earlier), not a reply.
constexpr int kQuietChars = 2;
// A network line's allowance for the network and the device server, when the store
// gives none: a LAN's round trip is well under a millisecond; the rest covers a
// server that packs the bytes of the line into segments for a few milliseconds.
constexpr unsigned kDefaultNetDelayMs = 30;
// One attempt to connect (the name resolved, TCP, and RFC 2217 set up) gives up after
// this long; the pauses between attempts grow from the first to the longest.
constexpr unsigned kConnectTimeoutMs = 5000;
constexpr unsigned kFirstPauseMs = 1000;
constexpr unsigned kLongestPauseMs = 30000;

std::atomic<LineEventSink> g_sink{nullptr};

void Notify(uint16_t port, LineEvent event, const std::string& line, const std::string& why) {
    if (LineEventSink sink = g_sink.load()) sink(port, event, line, why);
}

// Makes a network line's connections off the poll cycle: the name is resolved, the
// connection made and RFC 2217 set up on a thread of its own, and the poller takes the
// connection when it is there. It says once when an outage begins (a connection lost,
// or none to be had) and once when it ends.
class Keeper {
  public:
    Keeper(uint16_t port, kmline::LineAddress address, uint32_t baud)
        : port_(port), address_(std::move(address)), baud_(baud) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Keeper() { Stop(); }

    // A connection made and not yet taken (closed when none), with the speed it was
    // set up at.
    kmline::Line Take(uint32_t& baud) {
        std::lock_guard lock(m_);
        baud = readyBaud_;
        if (ready_.IsOpen()) wanted_ = false;
        return std::move(ready_);
    }
    // The connection taken last has ended: another is wanted. The first of an outage
    // is told.
    void Dropped(const std::string& why) {
        bool tell = false;
        {
            std::lock_guard lock(m_);
            wanted_ = true;
            lastError_ = why;
            if (!alive_) pauseMs_ = NextPause(pauseMs_);  // it never carried an exchange
            alive_ = false;
            if (!outage_) tell = outage_ = true;
        }
        cv_.notify_all();
        if (tell) Notify(port_, LineEvent::lost, address_.text, why);
    }
    // An exchange over the connection taken last was carried to its end: the line is
    // there. Ends an outage.
    void Alive() {
        bool tell = false;
        {
            std::lock_guard lock(m_);
            if (alive_) return;
            alive_ = true;
            pauseMs_ = 0;
            if (outage_) {
                outage_ = false;
                tell = true;
            }
        }
        if (tell) Notify(port_, LineEvent::back, address_.text, {});
    }
    void SetBaud(uint32_t baud) {
        std::lock_guard lock(m_);
        baud_ = baud;
    }
    std::string LastError() {
        std::lock_guard lock(m_);
        return lastError_.empty() ? "connecting" : lastError_;
    }
    // Waits until a connection is ready to be taken, or the first attempt after the call
    // has failed, or ms have passed.
    bool WaitReady(unsigned ms) {
        std::unique_lock lock(m_);
        const uint64_t attempts = attempts_;
        cv_.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return ready_.IsOpen() || attempts_ > attempts || stop_; });
        return ready_.IsOpen();
    }
    // Stops the thread: a connection being made or set up ends at once when woken; a
    // name being resolved is waited for, within the resolver's own time-out.
    void Stop() {
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            stop_ = true;
        }
        const uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (wakeFd_ >= 0) close(wakeFd_);
        wakeFd_ = -1;
    }

  private:
    static unsigned NextPause(unsigned ms) {
        return std::min(kLongestPauseMs, std::max(kFirstPauseMs, 2 * ms));
    }

    void Run() {
        std::unique_lock lock(m_);
        while (!stop_) {
            cv_.wait(lock, [&] { return stop_ || (wanted_ && !ready_.IsOpen()); });
            if (stop_) break;
            if (pauseMs_ &&
                cv_.wait_for(lock, std::chrono::milliseconds(pauseMs_), [&] { return stop_; }))
                break;
            const kmline::LineAddress address = address_;
            const uint32_t baud = baud_;
            lock.unlock();
            kmline::ConnectResult r =
                kmline::ConnectLine(address, baud, kConnectTimeoutMs, wakeFd_);
            lock.lock();
            if (stop_) break;
            ++attempts_;
            bool tell = false;
            if (r.line.IsOpen()) {
                everConnected_ = true;
                ready_ = std::move(r.line);
                readyBaud_ = baud;
                lastError_.clear();
            } else {
                lastError_ = r.error;
                pauseMs_ = NextPause(pauseMs_);
                if (!outage_) tell = outage_ = true;
            }
            cv_.notify_all();
            if (tell) {
                const std::string why = lastError_;
                const LineEvent event = everConnected_ ? LineEvent::lost : LineEvent::unreachable;
                lock.unlock();
                Notify(port_, event, address.text, why);
                lock.lock();
            }
        }
        ready_.Close();
    }

    const uint16_t port_;
    const kmline::LineAddress address_;
    std::mutex m_;
    std::condition_variable cv_;
    uint32_t baud_;
    bool stop_ = false;
    bool wanted_ = true;  // the first connection is wanted at once
    bool outage_ = false;
    bool everConnected_ = false;
    bool alive_ = true;  // no connection yet that failed to carry an exchange
    unsigned pauseMs_ = 0;
    uint64_t attempts_ = 0;
    kmline::Line ready_;
    uint32_t readyBaud_ = 0;
    std::string lastError_;
    int wakeFd_ = -1;
    std::thread thread_;
};

struct PortState {
    std::mutex mutex;
    bool configured = false;  // Open_Com was called: the path and settings are known
    kmline::Line line;
    std::string path;  // the store value: a device path or a network address
    kmline::LineAddress address;
    std::string addressError;        // why the store value is no address; empty when it is one
    std::unique_ptr<Keeper> keeper;  // network lines: makes their connections
    bool fresh = false;              // a connection not yet known to carry an exchange
    uint32_t confirmedBaud = 0;      // RFC 2217: the speed the server confirmed
    unsigned netDelayMs = 0;
    kmline::Rs485Settings rs485;
    bool rs485Told = false;    // the driver's refusal of RS-485 mode is told once
    size_t requestLength = 0;  // bytes of the last request on the line
    uint32_t baud = 0;         // speed the device is set to now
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
    // The line did not settle before the last request: it is noisy until it does.
    bool unsettled = false;
};

std::array<PortState, kPortCount> g_ports;

// The most recent detailed text for each code, so that GetError(code) can name the
// device although the call only carries the code.
std::mutex g_textMutex;
std::array<std::string, 20> g_lastText;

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
        case kmBadAddress:
            return "malformed line address";
        case kmNotConnected:
            return "not connected to the device server";
        case kmLineNoisy:
            return "line noisy: bytes kept coming, nothing was sent";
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

bool IsNetwork(const PortState& p) { return p.address.kind != kmline::LineKind::device; }

// On a network line the time-outs of the line itself are lengthened by the port's
// allowance for the network and the server; the reply time-out also by the request's
// own time on the line, since the server sends it on only after it has come, while a
// local line's time-out runs from the end of its sending.
unsigned ReplyTimeoutMs(const PortState& p) {
    unsigned ms =
        p.replyTimeoutMs ? p.replyTimeoutMs : 100 + (16 * CharTimeUs(p.baud) + 999) / 1000;
    if (IsNetwork(p))
        ms += p.netDelayMs +
              static_cast<unsigned>((p.requestLength * CharTimeUs(p.baud) + 999) / 1000);
    return ms;
}

unsigned ByteTimeoutMs(const PortState& p) {
    unsigned ms = p.byteTimeoutMs ? p.byteTimeoutMs : 20 + (3 * CharTimeUs(p.baud) + 999) / 1000;
    if (IsNetwork(p)) ms += p.netDelayMs;
    return ms;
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

}  // namespace

std::string PortName(int64_t port) { return "COM" + std::to_string(port + 1); }

int PortIndexOfName(const std::string& name) {
    if (name.size() < 4 || name.size() > 5 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' ||
        (name[2] | 0x20) != 'm' || name[3] == '0')
        return -1;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n >= 1 && n <= kPortCount ? n - 1 : -1;
}

namespace {

void CloseDevice(PortState& p) {
    p.line.Close();
    p.replyUnconfirmed = false;  // its line is gone: the reply can no longer be confirmed
}

// Closes the line and stops making connections for it: the port is given up.
void ClosePort(PortState& p) {
    CloseDevice(p);
    if (p.keeper) p.keeper->Stop();
    p.keeper.reset();
}

// Closes a device that went away, so that a later Send_String opens its path again; a
// network line's next connection is made in the background.
uint16_t DeviceGone(PortState& p, const std::string& why = {}) {
    CloseDevice(p);
    if (p.keeper) {
        const std::string text =
            "connection lost: " + p.path + (why.empty() ? "" : " (" + why + ")");
        p.keeper->Dropped(why.empty() ? "the server closed the connection" : why);
        return Fail(kmDeviceGone, text);
    }
    return Fail(kmDeviceGone, "device gone: " + p.path);
}

uint16_t SettingsRefused(const PortState& p, uint32_t baud, int e) {
    if (!kmline::IsSupportedSpeed(baud))
        return Fail(kmSetupFailed,
                    "line speed " + std::to_string(baud) + " not supported: " + p.path);
    return Fail(kmSetupFailed, "line settings refused: " + p.path + " (" + ErrnoText(e) + ")");
}

// What is wrong with the RS-485 settings, told once a port's opening.
void TellRs485(PortState& p, uint16_t port, const std::string& why) {
    if (p.rs485Told) return;
    p.rs485Told = true;
    Notify(port, LineEvent::rs485Refused, p.path, why);
}

// Opens p.path into p.line, or takes the connection its keeper has made. The caller
// holds p.mutex.
uint16_t OpenDevice(PortState& p, uint16_t port, uint32_t baud) {
    if (!p.addressError.empty())
        return Fail(kmBadAddress, "malformed line address " + p.path + ": " + p.addressError);
    if (p.keeper) {
        uint32_t madeAt = 0;
        p.line = p.keeper->Take(madeAt);
        if (!p.line.IsOpen())
            return Fail(kmNotConnected,
                        "not connected: " + p.path + " (" + p.keeper->LastError() + ")");
        p.fresh = true;
        p.confirmedBaud = kmline::ConfirmedBaud(p.line);
        p.baud = madeAt;
        return kmOk;
    }
    kmline::OpenResult r = kmline::OpenLine(p.path, baud, p.rs485);
    switch (r.status) {
        case kmline::OpenStatus::ok:
            p.line = kmline::SerialLine(r.fd);
            p.baud = baud;
            if (r.rs485Errno)
                TellRs485(p, port,
                          std::string("the driver refuses RS-485 mode (") +
                              std::strerror(r.rs485Errno) + "); the line works without it");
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
    if (!kmline::IsSupportedSpeed(baud)) return SettingsRefused(p, baud, EINVAL);
    if (!p.line.transport->configure(p.line, baud)) {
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
    kmline::IoResult r = kmline::ReadExact(p.line, buffer, wanted, timing);
    // The first exchange a new connection carries to its end says the line is back.
    if (p.fresh && r.status != kmline::Io::gone && r.status != kmline::Io::error) {
        p.fresh = false;
        if (p.keeper) p.keeper->Alive();
    }
    // A reply that did not come whole may still be on its way: the next request waits
    // for the line to settle first.
    p.replyMissed = r.status == kmline::Io::timeout || r.status == kmline::Io::partial;
    p.replyOverrun = p.replyUnconfirmed = false;
    switch (r.status) {
        case kmline::Io::ok:
            if (!reply) return kmOk;
            if (!kmline::QuietUntil(p.line, {})) return Overrun(p, wanted);
            p.replyUnconfirmed = true;
            p.unconfirmedLength = wanted;
            // On a network line bytes behind the reply may come a segment later.
            p.quietUntil = std::chrono::steady_clock::now() + kQuietChars * CharTime(p.baud) +
                           std::chrono::milliseconds(IsNetwork(p) ? p.netDelayMs : 0);
            return kmOk;
        case kmline::Io::timeout:
            return Fail(kmTimeout, std::string("reply time-out: no ") + what + " on " + p.path +
                                       " within " + std::to_string(timing.firstMs) + " ms");
        case kmline::Io::partial:
            return Fail(kmShortReply, std::string("short reply: ") + std::to_string(r.count) +
                                          " of " + std::to_string(wanted) + " bytes of " + what +
                                          " on " + p.path);
        case kmline::Io::gone:
            return DeviceGone(p, r.errnoValue ? ErrnoText(r.errnoValue) : "");
        case kmline::Io::error:
            break;
    }
    return Fail(kmReadFailed, "read failed: " + p.path + " (" + ErrnoText(r.errnoValue) + ")");
}

// Waits out the quiet window of the reply ReadReply took last. The caller holds p.mutex.
uint16_t ConfirmReply(PortState& p, uint16_t port) {
    if (!p.configured || !p.line.IsOpen())
        return Fail(kmNotOpen, "port not open: " + PortName(port));
    if (!p.replyUnconfirmed)
        return Fail(kmReadFailed, "read failed: no reply to confirm on " + PortName(port));
    p.replyUnconfirmed = false;
    if (!kmline::QuietUntil(p.line, p.quietUntil)) return Overrun(p, p.unconfirmedLength);
    return kmOk;
}

// The common part of Receive_String and Receive_Reply. The caller holds p.mutex.
uint16_t ReceiveReply(PortState& p, uint16_t port, uint8_t* buffer, uint32_t baud,
                      uint16_t wanted) {
    if (!p.configured || !p.line.IsOpen())
        return Fail(kmNotOpen, "port not open: " + PortName(port));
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
    if (port >= kPortCount) return false;
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return p.strictCheck;
}

namespace {

bool ParseRs485Mode(const std::string& value, kmline::Rs485Settings::Mode& mode) {
    if (value.empty() || value == "off")
        mode = kmline::Rs485Settings::Mode::off;
    else if (value == "rts-on-send")
        mode = kmline::Rs485Settings::Mode::rtsOnSend;
    else if (value == "rts-after-send")
        mode = kmline::Rs485Settings::Mode::rtsAfterSend;
    else
        return false;
    return true;
}

bool ParseRs485Delay(const std::string& value, unsigned& ms) {
    if (value.empty()) {
        ms = 0;
        return true;
    }
    if (value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    ms = static_cast<unsigned>(std::stoul(value));
    return ms <= kmline::kMaxRs485DelayMs;
}

}  // namespace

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
        const std::string net = read(key, name + kNetDelaySuffix);
        s.netDelayMs = net.empty() ? kDefaultNetDelayMs : ParseMs(net);
        if (!net.empty() && net != "0" && s.netDelayMs == 0) s.netDelayMs = kDefaultNetDelayMs;
        s.rs485Mode = read(key, name + kRs485Suffix);
        s.rs485DelayBefore = read(key, name + kRs485DelayBeforeSuffix);
        s.rs485DelayAfter = read(key, name + kRs485DelayAfterSuffix);
    } catch (const std::exception&) {
    }
    return s;
}

namespace {

std::string Rs485SettingsFault(const PortStoreSettings& s, kmline::Rs485Settings& out) {
    if (!ParseRs485Mode(s.rs485Mode, out.mode))
        return "RS-485 mode \"" + s.rs485Mode + "\" is not off, rts-on-send or rts-after-send";
    if (!ParseRs485Delay(s.rs485DelayBefore, out.delayBeforeMs))
        return "RS-485 delay before sending \"" + s.rs485DelayBefore + "\" is not 0 to 100 ms";
    if (!ParseRs485Delay(s.rs485DelayAfter, out.delayAfterMs))
        return "RS-485 delay after sending \"" + s.rs485DelayAfter + "\" is not 0 to 100 ms";
    return {};
}

}  // namespace

std::string Rs485StoreFault(const PortStoreSettings& s) {
    kmline::Rs485Settings unused;
    return Rs485SettingsFault(s, unused);
}

uint16_t Open_Com(uint16_t port, uint32_t baud) {
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortStoreSettings s = ReadPortSettings(port);
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    p.configured = true;
    p.echo = s.echo;
    p.strictCheck = s.strictCheck;
    p.replyTimeoutMs = s.replyMs;
    p.byteTimeoutMs = s.byteMs;
    p.netDelayMs = s.netDelayMs;
    const bool same = p.path == s.path && (p.line.IsOpen() || p.keeper);
    if (same) {
        if (p.keeper) p.keeper->SetBaud(baud);
        return p.line.IsOpen() ? ApplySpeed(p, baud) : uint16_t{kmOk};
    }
    // The store now names another device (or none was open): start afresh.
    ClosePort(p);
    p.path = s.path;
    p.baud = 0;
    p.fresh = false;
    p.confirmedBaud = 0;
    p.rs485Told = false;
    p.addressError.clear();
    if (!kmline::ParseLineAddress(s.path, p.address, p.addressError)) {
        p.address = kmline::LineAddress{};
        return OpenDevice(p, port, baud);
    }
    p.rs485 = kmline::Rs485Settings{};
    if (IsNetwork(p)) {
        // The connection is made off the caller's thread: the roster load and the poller
        // never wait for a name to resolve or a server to answer.
        p.keeper = std::make_unique<Keeper>(port, p.address, baud);
        return kmOk;
    }
    const std::string fault = Rs485SettingsFault(s, p.rs485);
    if (!fault.empty()) {
        p.rs485 = kmline::Rs485Settings{};
        TellRs485(p, port, fault + "; the line works without RS-485 mode");
    }
    return OpenDevice(p, port, baud);
}

uint16_t Send_String(uint16_t port, const uint8_t* address2, const uint8_t* frame, uint16_t length,
                     uint32_t baud) {
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    if (!address2 || (!frame && length))
        return Fail(kmWriteFailed, "write failed: no request bytes given for " + PortName(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    if (!p.configured) return Fail(kmNotOpen, "port not open: " + PortName(port));
    if (!p.line.IsOpen()) {
        // Vanished earlier, or never opened at start: try the device again, or take the
        // connection made meanwhile.
        if (uint16_t code = OpenDevice(p, port, baud)) return code;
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
    bool settled = true;
    if (p.unsettled) {
        // The request before went out at least four reply time-outs ago: only the noise
        // can still be coming, and it has ended once a byte time-out passes without it.
        settled = kmline::WaitQuiet(p.line, ByteTimeoutMs(p), ReplyTimeoutMs(p));
    } else if (p.replyMissed) {
        settled = kmline::WaitQuiet(p.line, ReplyTimeoutMs(p), 4 * ReplyTimeoutMs(p));
    } else if (p.replyOverrun || (p.replyUnconfirmed && !kmline::QuietUntil(p.line, {}))) {
        // Bytes that kept coming after a whole reply are one burst, not a reply still to
        // start: once none has come for a byte time-out, the burst is over. A reply taken
        // without waiting for its quiet window is checked here instead: bytes that came in
        // since it mean it was part of such a burst; none cost no wait.
        settled = kmline::WaitQuiet(p.line, ByteTimeoutMs(p), 4 * ReplyTimeoutMs(p));
    }
    p.replyMissed = p.replyOverrun = p.replyUnconfirmed = false;
    if (!settled) {
        const std::string text = "line noisy: bytes kept coming on " + p.path + "; nothing sent";
        if (!p.unsettled) {
            p.unsettled = true;
            Notify(port, LineEvent::noisy, p.path, {});
        }
        return Fail(kmLineNoisy, text);
    }
    if (p.unsettled) {
        p.unsettled = false;
        Notify(port, LineEvent::settled, p.path, {});
    }
    p.requestLength = wire.size();
    kmline::DiscardInput(p.line);
    kmline::IoResult w = kmline::WriteAll(p.line, wire.data(), wire.size(), kWriteTimeoutMs);
    if (w.status == kmline::Io::gone)
        return DeviceGone(p, w.errnoValue ? ErrnoText(w.errnoValue) : "");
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
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    if (uint16_t code = ReceiveReply(p, port, buffer, baud, wanted)) return code;
    if (wanted == 0) return kmOk;
    return ConfirmReply(p, port);
}

uint16_t Receive_Reply(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted) {
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return ReceiveReply(p, port, buffer, baud, wanted);
}

uint16_t Confirm_Reply(uint16_t port) {
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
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

void SetLineEventSink(LineEventSink sink) { g_sink = sink; }

uint16_t AwaitLine(uint16_t port, unsigned timeoutMs, std::string* why) {
    if (port >= kPortCount) return Fail(kmBadPort, "no such port index: " + std::to_string(port));
    PortState& p = g_ports[port];
    Keeper* keeper = nullptr;
    {
        std::lock_guard lock(p.mutex);
        if (!p.configured) return Fail(kmNotOpen, "port not open: " + PortName(port));
        if (p.line.IsOpen()) return kmOk;
        keeper = p.keeper.get();
    }
    // The keeper lives while the port does; only Open_Com and Close_Com replace it, and
    // they run on the caller's thread.
    if (keeper) keeper->WaitReady(timeoutMs);
    std::lock_guard lock(p.mutex);
    if (p.line.IsOpen()) return kmOk;
    const uint16_t code = OpenDevice(p, port, p.baud);
    if (code && why) {
        std::lock_guard text(g_textMutex);
        *why = code < g_lastText.size() ? g_lastText[code] : std::string();
    }
    return code;
}

uint32_t ConfirmedLineSpeed(uint16_t port) {
    if (port >= kPortCount) return 0;
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    return p.line.IsOpen() ? kmline::ConfirmedBaud(p.line) : 0;
}

void Close_Com(uint16_t port) {
    if (port >= kPortCount) return;
    PortState& p = g_ports[port];
    std::lock_guard lock(p.mutex);
    ClosePort(p);
    p.configured = false;
    p.address = kmline::LineAddress{};
    p.addressError.clear();
    p.fresh = false;
    p.rs485 = kmline::Rs485Settings{};
    p.rs485Told = false;
    p.path.clear();
    p.baud = 0;
    p.echo = false;
    p.strictCheck = false;
    p.replyTimeoutMs = p.byteTimeoutMs = 0;
    p.replyMissed = p.replyOverrun = false;
    p.unsettled = false;
}
