// termsim: a simulated RS-485 bus of subsidy terminals behind one serial device.
// See Usage() for the command line and the commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal.h"

namespace termsim {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Us = std::chrono::microseconds;

const char* kUsage = R"(usage: termsim [options]

Serves one serial line as a bus of subsidy terminals. Without --device it creates a
pseudo-terminal. The first line of standard output is the path that clients open
(the --link path when given, else the device), then commands are read from --script
and after it from standard input, until end of input, "quit" or SIGINT/SIGTERM.

options:
  --terminal ADDRESS:STATION  a terminal with this bus address and station number
                              (decimal, repeatable)
  --baud N                    line speed for --device and --line-time (19200)
  --device PATH               serve this serial device instead of a pseudo-terminal
  --link PATH                 keep a symbolic link PATH pointing at the current
                              pseudo-terminal (its name changes after "unplug"/"plug")
  --ledger FILE               append one JSON line per payment, declined issue and
                              acknowledged record
  --script FILE               run these commands first (same commands as stdin)
  --line-time                 pace the line at 10 bits a byte at --baud, both ways
  --echo                      send every received byte back, as a half-duplex adapter
                              that hears itself would
  --keep                      keep serving after standard input ends
  --help                      this text

commands (ADDR is a bus address, "all" means every terminal; numbers are decimal
or 0x hexadecimal):
  card ADDR CARD [--tag N] [--balance CENTS] [--count N] [--month M]
                              present a card; polls answer state 1 with it until
                              the issue command; a second card waits its turn
  withdraw ADDR               take away the card in front if it is not paid yet
  status ADDR|all CODE        idle sub-code (0 standby, 1 alarm, 2 parameter error,
                              8 loss error, other: unknown)
  nextrecord ADDR N           address of the next record the terminal writes
  fault ADDR|all KIND [ARG] [--times N]
                              KIND: silent | badhead [BYTE, default 0xAA] |
                              truncate [BYTES, default half the reply] | garbage |
                              late [MS, default 1000] | gone [MS, default 1000]
                              ("gone" is for "all" only: the device closes and comes
                              back after MS). --times N: only the next N replies.
  clear ADDR|all              remove the faults
  unplug                      close the device (a pseudo-terminal disappears)
  plug                        open it again (a new pseudo-terminal; --link follows it)
  state [ADDR]                print the state as one JSON line ("pending_output":
                              bytes scheduled but not yet sent, late replies too)
  sleep MS                    wait before reading the next command (the bus is
                              served meanwhile)
  quit                        end
)";

struct Options {
    std::vector<std::pair<uint16_t, uint16_t>> terminals;
    uint32_t baud = 19200;
    std::string device;
    std::string link;
    std::string ledger;
    std::string script;
    bool lineTime = false;
    bool echo = false;
    bool keep = false;
};

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0' || *p == '-' || *p == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, base);
    if (errno || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

bool IsSpeed(uint32_t baud, speed_t& out) {
    static const std::pair<uint32_t, speed_t> speeds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (auto& [b, s] : speeds)
        if (b == baud) {
            out = s;
            return true;
        }
    return false;
}

bool MakeRaw(int fd, uint32_t baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t s;
    if (IsSpeed(baud, s)) {
        cfsetispeed(&t, s);
        cfsetospeed(&t, s);
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

class Bus {
  public:
    explicit Bus(Options o) : opt_(std::move(o)), rng_(std::random_device{}()) {
        for (auto [a, s] : opt_.terminals) terms_.emplace_back(a, s);
        charTime_ = Us((10'000'000ULL + opt_.baud - 1) / opt_.baud);
    }

    int Run();

  private:
    bool Plug();
    void Unplug();
    void PointLink();
    void OnLineReadable();
    void Parse(bool gapPassed);
    void Dispatch(const std::vector<uint8_t>& frame);
    void Emit(std::vector<uint8_t> bytes, Clock::time_point start);
    void FlushDue();
    void WriteLedger(const LedgerEvent& e, const Terminal& t);
    void RunCommand(const std::string& line);
    void ReadStdin();
    bool TakeCommands();
    Terminal* Find(uint16_t address);
    bool ForTerminals(const std::string& which, const std::function<void(Terminal&)>& f);
    void PrintState(const std::string& which);
    size_t PendingOutput() const {
        size_t n = 0;
        for (const auto& o : out_) n += o.bytes.size();
        return n;
    }
    void Error(const std::string& msg) { std::fprintf(stderr, "termsim: %s\n", msg.c_str()); }

    Options opt_;
    std::vector<Terminal> terms_;
    std::mt19937 rng_;
    Us charTime_;

    int fd_ = -1;      // master side, or the --device line
    int holder_ = -1;  // our own slave fd, so that the master never sees a hang-up
    std::string slavePath_;
    std::optional<Clock::time_point> plugAt_;

    std::vector<uint8_t> rx_;
    Clock::time_point lastRx_{};
    Clock::time_point rxLineFree_{};  // when the bytes read so far would have arrived
    Clock::time_point txLineFree_{};  // when our last queued byte will have left

    struct Out {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };
    std::deque<Out> out_;  // in time order

    std::deque<std::string> commands_;
    std::string stdinPartial_;
    bool stdinOpen_ = true;
    std::optional<Clock::time_point> sleepUntil_;
    bool quit_ = false;
};

Terminal* Bus::Find(uint16_t address) {
    for (auto& t : terms_)
        if (t.Address() == address) return &t;
    return nullptr;
}

bool Bus::Plug() {
    if (fd_ >= 0) return true;
    if (!opt_.device.empty()) {
        int fd = open(opt_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        MakeRaw(fd, opt_.baud);
        fd_ = fd;
        slavePath_ = opt_.device;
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
    slavePath_ = name;
    holder_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw from the start: a client that writes before it has set the line up must
    // not have its bytes cooked or echoed.
    if (holder_ >= 0) MakeRaw(holder_, opt_.baud);
    fd_ = m;
    PointLink();
    return true;
}

void Bus::PointLink() {
    if (opt_.link.empty()) return;
    std::string tmp = opt_.link + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(slavePath_.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), opt_.link.c_str()) != 0) {
        Error("cannot point " + opt_.link + " at " + slavePath_ + ": " + std::strerror(errno));
        unlink(tmp.c_str());
    }
}

void Bus::Unplug() {
    if (fd_ < 0) return;
    if (opt_.device.empty() && !opt_.link.empty()) unlink(opt_.link.c_str());
    close(fd_);
    fd_ = -1;
    if (holder_ >= 0) close(holder_);
    holder_ = -1;
    rx_.clear();
    out_.clear();
}

void Bus::Emit(std::vector<uint8_t> bytes, Clock::time_point start) {
    if (bytes.empty()) return;
    if (!opt_.lineTime) {
        out_.push_back({start, std::move(bytes)});
    } else {
        // Each byte reaches the far end when its last bit has been sent.
        start = std::max({start, txLineFree_, rxLineFree_});
        for (size_t i = 0; i < bytes.size(); ++i)
            out_.push_back({start + charTime_ * static_cast<long>(i + 1), {bytes[i]}});
        txLineFree_ = start + charTime_ * static_cast<long>(bytes.size());
    }
    std::stable_sort(out_.begin(), out_.end(),
                     [](const Out& a, const Out& b) { return a.at < b.at; });
}

void Bus::FlushDue() {
    auto now = Clock::now();
    std::vector<uint8_t> batch;
    while (!out_.empty() && out_.front().at <= now) {
        batch.insert(batch.end(), out_.front().bytes.begin(), out_.front().bytes.end());
        out_.pop_front();
    }
    if (batch.empty() || fd_ < 0) return;
    ssize_t w = write(fd_, batch.data(), batch.size());
    // A line nobody reads loses what is sent on it, like a real wire.
    (void)w;
}

void Bus::OnLineReadable() {
    uint8_t buf[512];
    for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
            auto now = Clock::now();
            if (opt_.echo) write(fd_, buf, static_cast<size_t>(n));
            rxLineFree_ = std::max(rxLineFree_, now) + charTime_ * n;
            lastRx_ = now;
            rx_.insert(rx_.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (opt_.device.empty()) {
            // A master whose slave nobody holds reports a hang-up until a client
            // opens it (possible only if our own slave descriptor could not be
            // had): wait instead of spinning.
            usleep(5000);
        } else {
            // A serial device that went away: close it and try it again shortly.
            Error("device " + opt_.device +
                  " lost: " + (n < 0 ? std::strerror(errno) : "end of file"));
            Unplug();
            plugAt_ = Clock::now() + Ms(200);
        }
        break;
    }
    Parse(false);
}

// Frames are: two address bytes, 0xAA, command, length (2), station (2), 0, 0, two
// random bytes, payload. Anything that does not fit is dropped a byte at a time,
// and a frame left unfinished by a pause on the line is given up the same way.
void Bus::Parse(bool gapPassed) {
    for (;;) {
        if (rx_.size() < 6) {
            if (gapPassed && !rx_.empty()) rx_.clear();
            return;
        }
        const size_t len = rx_[4] | (rx_[5] << 8);
        if (rx_[2] != 0xAA || len < 10 || len > 1024) {
            rx_.erase(rx_.begin());
            continue;
        }
        if (rx_.size() < 2 + len) {
            if (!gapPassed) return;
            rx_.erase(rx_.begin());
            continue;
        }
        std::vector<uint8_t> frame(rx_.begin(), rx_.begin() + static_cast<long>(2 + len));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(2 + len));
        Dispatch(frame);
    }
}

void Bus::Dispatch(const std::vector<uint8_t>& frame) {
    const uint16_t address = frame[0] | (frame[1] << 8);
    Terminal* t = Find(address);
    if (!t) return;  // another terminal's business
    const uint8_t command = frame[3];
    const uint16_t station = frame[6] | (frame[7] << 8);
    if (station != t->Station()) return;
    std::vector<uint8_t> payload(frame.begin() + 12, frame.end());

    std::vector<LedgerEvent> events;
    auto reply = t->Handle(command, payload, events);
    for (const auto& e : events) WriteLedger(e, *t);
    if (!reply) return;

    std::vector<uint8_t> bytes = BuildReply(command, station, *reply);
    auto start = Clock::now();
    Fault& f = t->fault;
    switch (f.kind) {
        case FaultKind::none:
            break;
        case FaultKind::silent:
            bytes.clear();
            break;
        case FaultKind::badHead:
            bytes[0] = static_cast<uint8_t>(f.arg);
            break;
        case FaultKind::truncate:
            bytes.resize(std::min<size_t>(f.arg ? f.arg : bytes.size() / 2, bytes.size() - 1));
            break;
        case FaultKind::garbage: {
            std::uniform_int_distribution<size_t> len(1, bytes.size() * 2);
            std::uniform_int_distribution<int> byte(0, 255);
            bytes.resize(len(rng_));
            for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng_));
            if (bytes[0] == 0xA5) bytes[0] = 0x5A;  // never by chance a valid start
            break;
        }
        case FaultKind::late:
            start += Ms(f.arg);
            break;
    }
    if (f.kind != FaultKind::none && f.times > 0 && --f.times == 0) f = Fault{};
    if (!bytes.empty()) ++t->replies;
    Emit(std::move(bytes), start);
}

void Bus::WriteLedger(const LedgerEvent& e, const Terminal& t) {
    if (opt_.ledger.empty()) return;
    FILE* f = std::fopen(opt_.ledger.c_str(), "a");
    if (!f) {
        Error("cannot write ledger " + opt_.ledger + ": " + std::strerror(errno));
        return;
    }
    const Record& r = e.record;
    std::fprintf(f,
                 "{\"event\":\"%s\",\"time\":\"%s\",\"address\":%u,\"station\":%u,\"card\":%u,"
                 "\"tag\":%u,\"status\":%u,\"amount\":%u,\"balance\":%u,\"count\":%u,"
                 "\"card_month\":%u,\"record\":%d,\"minute\":%u,\"month\":%u}\n",
                 e.kind.c_str(), NowLocal().text.c_str(), t.Address(), t.Station(), r.card.number,
                 r.card.tag, e.status, r.amount, r.card.balance, r.card.count, r.card.month,
                 e.kind == "declined" ? -1 : static_cast<int>(r.address), r.minute, r.month);
    std::fclose(f);
}

bool Bus::ForTerminals(const std::string& which, const std::function<void(Terminal&)>& f) {
    if (which == "all") {
        for (auto& t : terms_) f(t);
        return true;
    }
    unsigned long a;
    if (!ParseNumber(which, 0xFFFF, a)) {
        Error("not a bus address: " + which);
        return false;
    }
    Terminal* t = Find(static_cast<uint16_t>(a));
    if (!t) {
        Error("no terminal at address " + which);
        return false;
    }
    f(*t);
    return true;
}

void Bus::PrintState(const std::string& which) {
    std::string line;
    if (which.empty() || which == "all") {
        line = "{\"device\":\"" + JsonEscape(fd_ >= 0 ? slavePath_ : "") + "\",\"link\":\"" +
               JsonEscape(opt_.link) + "\",\"pending_output\":" + std::to_string(PendingOutput()) +
               ",\"terminals\":[";
        for (size_t i = 0; i < terms_.size(); ++i) line += (i ? "," : "") + terms_[i].StateJson();
        line += "]}";
    } else {
        if (!ForTerminals(which, [&](Terminal& t) { line = t.StateJson(); })) line = "{}";
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void Bus::RunCommand(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty() || w[0][0] == '#') return;
    const std::string& cmd = w[0];
    unsigned long v;
    auto bad = [&] { Error("bad command: " + text); };

    if (cmd == "quit") {
        quit_ = true;
    } else if (cmd == "sleep") {
        if (w.size() != 2 || !ParseNumber(w[1], 3'600'000, v)) return bad();
        sleepUntil_ = Clock::now() + Ms(v);
    } else if (cmd == "state") {
        PrintState(w.size() > 1 ? w[1] : "");
    } else if (cmd == "card") {
        if (w.size() < 3 || !ParseNumber(w[2], 0xFFFF, v)) return bad();
        Card c;
        c.number = static_cast<uint16_t>(v);
        for (size_t i = 3; i < w.size(); i += 2) {
            if (i + 1 >= w.size()) return bad();
            const std::string& o = w[i];
            unsigned long x;
            if (o == "--tag" && ParseNumber(w[i + 1], 15, x))
                c.tag = static_cast<uint8_t>(x);
            else if (o == "--balance" && ParseNumber(w[i + 1], 0xFFFFFF, x))
                c.balance = static_cast<uint32_t>(x);
            else if (o == "--count" && ParseNumber(w[i + 1], 0xFFFF, x))
                c.count = static_cast<uint16_t>(x);
            else if (o == "--month" && ParseNumber(w[i + 1], 255, x))
                c.month = static_cast<uint8_t>(x);
            else
                return bad();
        }
        ForTerminals(w[1], [&](Terminal& t) { t.Present(c); });
    } else if (cmd == "withdraw" && w.size() == 2) {
        ForTerminals(w[1], [](Terminal& t) { t.Withdraw(); });
    } else if (cmd == "status") {
        if (w.size() != 3 || !ParseNumber(w[2], 255, v)) return bad();
        ForTerminals(w[1], [&](Terminal& t) { t.SetSubCode(static_cast<uint8_t>(v)); });
    } else if (cmd == "nextrecord") {
        if (w.size() != 3 || !ParseNumber(w[2], 0xFFFFFE, v)) return bad();
        ForTerminals(w[1], [&](Terminal& t) { t.SetNextRecord(static_cast<uint32_t>(v)); });
    } else if (cmd == "fault") {
        if (w.size() < 3) return bad();
        Fault f;
        const std::string& kind = w[2];
        size_t i = 3;
        unsigned long arg = 0;
        bool hasArg = i < w.size() && w[i] != "--times" && ParseNumber(w[i], 3'600'000, arg);
        if (hasArg) ++i;
        if (i + 1 < w.size() && w[i] == "--times" && ParseNumber(w[i + 1], 1'000'000, v) && v > 0) {
            f.times = static_cast<int>(v);
            i += 2;
        }
        if (i != w.size()) return bad();
        if (kind == "gone") {
            if (w[1] != "all") return bad();
            Unplug();
            plugAt_ = Clock::now() + Ms(hasArg ? arg : 1000);
            return;
        }
        if (kind == "silent")
            f.kind = FaultKind::silent;
        else if (kind == "badhead") {
            f.kind = FaultKind::badHead;
            f.arg = hasArg ? arg & 0xFF : 0xAA;
        } else if (kind == "truncate") {
            f.kind = FaultKind::truncate;
            f.arg = static_cast<unsigned>(arg);
        } else if (kind == "garbage")
            f.kind = FaultKind::garbage;
        else if (kind == "late") {
            f.kind = FaultKind::late;
            f.arg = hasArg ? static_cast<unsigned>(arg) : 1000;
        } else
            return bad();
        ForTerminals(w[1], [&](Terminal& t) { t.fault = f; });
    } else if (cmd == "clear" && w.size() == 2) {
        ForTerminals(w[1], [](Terminal& t) { t.fault = Fault{}; });
    } else if (cmd == "unplug" && w.size() == 1) {
        Unplug();
        plugAt_.reset();
    } else if (cmd == "plug" && w.size() == 1) {
        plugAt_.reset();
        if (!Plug()) Error("cannot open the device again: " + std::string(std::strerror(errno)));
    } else {
        bad();
    }
}

void Bus::ReadStdin() {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        stdinOpen_ = false;
        if (!stdinPartial_.empty()) commands_.push_back(stdinPartial_);
        stdinPartial_.clear();
        return;
    }
    stdinPartial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = stdinPartial_.find('\n')) != std::string::npos) {
        commands_.push_back(stdinPartial_.substr(0, pos));
        stdinPartial_.erase(0, pos + 1);
    }
}

// Runs queued commands up to the next "sleep" that has not run out.
bool Bus::TakeCommands() {
    while (!commands_.empty() && !quit_) {
        if (sleepUntil_) {
            if (Clock::now() < *sleepUntil_) return false;
            sleepUntil_.reset();
        }
        std::string c = commands_.front();
        commands_.pop_front();
        if (!c.empty() && c.back() == '\r') c.pop_back();
        RunCommand(c);
    }
    return true;
}

int Bus::Run() {
    if (!opt_.script.empty()) {
        std::ifstream s(opt_.script);
        if (!s) {
            Error("cannot read script " + opt_.script);
            return 2;
        }
        for (std::string line; std::getline(s, line);) commands_.push_back(line);
    }
    if (!Plug()) {
        Error("cannot open " +
              (opt_.device.empty() ? std::string("a pseudo-terminal") : opt_.device) + ": " +
              std::strerror(errno));
        return 1;
    }
    std::fprintf(stdout, "%s\n", (opt_.link.empty() ? slavePath_ : opt_.link).c_str());
    std::fflush(stdout);

    const Us gap = std::max<Us>(Ms(20), charTime_ * 5);
    while (!g_stop && !quit_) {
        TakeCommands();
        if (quit_) break;
        // The script and standard input are both done: nothing more will come.
        if (!stdinOpen_ && commands_.empty() && !sleepUntil_ && !opt_.keep) break;
        if (sleepUntil_ && commands_.empty() && Clock::now() >= *sleepUntil_) sleepUntil_.reset();

        auto now = Clock::now();
        std::optional<Clock::time_point> wake;
        auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        if (!out_.empty()) consider(out_.front().at);
        if (plugAt_) consider(*plugAt_);
        if (sleepUntil_) consider(*sleepUntil_);
        if (!rx_.empty()) consider(lastRx_ + gap);

        int timeout = -1;
        if (wake) {
            // Rounded down: waking early costs one more turn, waking late would
            // stretch the emulated line.
            auto us = std::chrono::duration_cast<Us>(*wake - now).count();
            timeout = us <= 0 ? 0 : static_cast<int>(us / 1000);
        }
        pollfd p[2];
        int n = 0;
        int lineIdx = -1, inIdx = -1;
        if (fd_ >= 0) {
            lineIdx = n;
            p[n++] = {fd_, POLLIN, 0};
        }
        if (stdinOpen_) {
            inIdx = n;
            p[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        // Sub-millisecond pacing: poll() cannot wait less than 1 ms, so sleep the rest.
        if (wake && timeout == 0) {
            auto left = *wake - Clock::now();
            if (left > Us(0) && left < Ms(1)) {
                timespec ts{0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()};
                nanosleep(&ts, nullptr);
            }
        }
        int r = poll(p, static_cast<nfds_t>(n), timeout);
        if (r < 0 && errno != EINTR) {
            Error(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (r > 0 && lineIdx >= 0 && (p[lineIdx].revents & (POLLIN | POLLHUP | POLLERR)))
            OnLineReadable();
        if (r > 0 && inIdx >= 0 && (p[inIdx].revents & (POLLIN | POLLHUP | POLLERR))) ReadStdin();

        now = Clock::now();
        if (plugAt_ && now >= *plugAt_) {
            plugAt_.reset();
            if (!Plug()) plugAt_ = now + Ms(200);
        }
        if (!rx_.empty() && now - lastRx_ >= gap) Parse(true);
        FlushDue();
    }
    // What is already on its way still goes out, so that a last reply is not lost.
    while (!out_.empty() && fd_ >= 0) {
        auto left = out_.back().at - Clock::now();
        if (left > Us(0)) std::this_thread::sleep_for(left);
        FlushDue();
    }
    if (opt_.device.empty() && !opt_.link.empty()) unlink(opt_.link.c_str());
    return 0;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--line-time") {
            o.lineTime = true;
        } else if (a == "--echo") {
            o.echo = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--terminal" || a == "--baud" || a == "--device" || a == "--link" ||
                   a == "--ledger" || a == "--script") {
            auto v = value();
            if (!v || v->empty()) {
                std::fprintf(stderr, "termsim: %s needs a value\n", a.c_str());
                return std::nullopt;
            }
            if (a == "--terminal") {
                auto colon = v->find(':');
                unsigned long addr, st;
                if (colon == std::string::npos || !ParseNumber(v->substr(0, colon), 0xFFFF, addr) ||
                    !ParseNumber(v->substr(colon + 1), 0xFFFF, st)) {
                    std::fprintf(stderr, "termsim: --terminal wants ADDRESS:STATION, not %s\n",
                                 v->c_str());
                    return std::nullopt;
                }
                for (auto& [ea, es] : o.terminals)
                    if (ea == addr) {
                        std::fprintf(stderr, "termsim: two terminals at bus address %lu\n", addr);
                        return std::nullopt;
                    }
                o.terminals.emplace_back(static_cast<uint16_t>(addr), static_cast<uint16_t>(st));
            } else if (a == "--baud") {
                unsigned long b;
                speed_t s;
                if (!ParseNumber(*v, 4'000'000, b) || !IsSpeed(static_cast<uint32_t>(b), s)) {
                    std::fprintf(stderr, "termsim: unsupported --baud %s\n", v->c_str());
                    return std::nullopt;
                }
                o.baud = static_cast<uint32_t>(b);
            } else if (a == "--device") {
                o.device = *v;
            } else if (a == "--link") {
                o.link = *v;
            } else if (a == "--ledger") {
                o.ledger = *v;
            } else {
                o.script = *v;
            }
        } else {
            std::fprintf(stderr, "termsim: unknown option %s (see --help)\n", a.c_str());
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace
}  // namespace termsim

int main(int argc, char** argv) {
    auto opt = termsim::ParseArgs(argc, argv);
    if (!opt) return 2;
    struct sigaction sa {};
    sa.sa_handler = termsim::OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Byte times at 115200 are 87 us; the default 50 us timer slack would blur them.
    prctl(PR_SET_TIMERSLACK, 1UL);
    termsim::Bus bus(std::move(*opt));
    return bus.Run();
}
