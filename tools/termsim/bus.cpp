/*
 * Runs the simulated bus as one loop in one thread: commands that are due, then a wait for input
 * or the next due moment, then whatever has fallen due. Bytes read from the line are gathered into
 * requests, a request goes to the terminal whose address and station both match, and the reply
 * passes through that terminal's fault into the pacer, which holds it until its time. Commands act
 * on the same terminals, line and noise between two waits, so no locking is needed. A lost device
 * is closed and plugged again through the same timer that the commands use.
 */
#include "bus.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commands.h"

namespace termsim {
namespace {

using Ms = std::chrono::milliseconds;

void Error(const std::string& msg) { std::fprintf(stderr, "termsim: %s\n", msg.c_str()); }

}  // namespace

// The line, pacer and ledger read opt_, not the moved-from argument. This works because opt_ is
// declared first in the class and so is initialized first.
Bus::Bus(Options o)
    : opt_(std::move(o)),
      rng_(std::random_device{}()),
      line_(opt_.device, opt_.link, opt_.baud),
      pacer_(opt_.lineTime, opt_.baud),
      ledger_(opt_.ledger) {
    for (auto [a, s] : opt_.terminals) terms_.emplace_back(a, s);
}

// The pointer leads into terms_, which is filled in the constructor and not resized afterwards.
// With a duplicate address the first terminal answers.
Terminal* Bus::Find(uint16_t address) {
    for (auto& t : terms_)
        if (t.Address() == address) return &t;
    return nullptr;
}

bool Bus::ForTerminals(const std::string& which, const std::function<void(Terminal&)>& f) {
    if (which == "all") {
        for (auto& t : terms_) f(t);
        return true;
    }
    unsigned long a;
    // The limit of 0xFFFF keeps the narrowing to uint16_t below from changing the address.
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

// Also cancels a plug already scheduled, so a caller that wants the line back must call PlugAfter
// after this, not before. Half-read requests and waiting replies are dropped with the line.
void Bus::Unplug() {
    plugAt_.reset();
    line_.Unplug();
    requests_.Clear();
    pacer_.Clear();
}

bool Bus::Plug() {
    plugAt_.reset();
    return line_.Plug();
}

// Only notes the moment: NextWake ends the wait for it and ServeDue does the plugging.
void Bus::PlugAfter(std::chrono::milliseconds ms) { plugAt_ = Clock::now() + ms; }

void Bus::NoiseOn(uint32_t bytesPerSecond) {
    // Without a rate, a tenth of the baud rate is used, such as 960 bytes a second at 9600, and at
    // least 1. Calling this again starts the count afresh.
    noise_ = Noise{bytesPerSecond ? bytesPerSecond : std::max<uint32_t>(1, opt_.baud / 10),
                   Clock::now()};
}

void Bus::SendNoise(Clock::time_point now) {
    if (!noise_ || !line_.Plugged()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - noise_->from);
    // The total due is reckoned from the start each time, so fractions are not lost: at 960 bytes
    // a second, 500 microseconds give 0 bytes and 1,500 give 1.
    const uint64_t due =
        static_cast<uint64_t>(elapsed.count()) * noise_->bytesPerSecond / 1'000'000;
    if (due <= noise_->sent) return;
    // What a stalled reader misses is lost as on a wire, not owed to it later.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(due - noise_->sent, 4096));
    std::vector<uint8_t> bytes(n);
    std::uniform_int_distribution<int> randomByte(0, 255);
    for (auto& b : bytes) b = static_cast<uint8_t>(randomByte(rng_));
    line_.Write(bytes.data(), bytes.size());
    // Set to the full total even when fewer bytes went out: with 9,600 due and none sent, 4,096
    // are written and the rest is skipped.
    noise_->sent = due;
}

void Bus::PrintState(const std::string& which) {
    std::string line;
    if (which.empty() || which == "all") {
        line = "{\"device\":\"" + JsonEscape(line_.CurrentPath()) + "\",\"link\":\"" +
               JsonEscape(line_.LinkPath()) + "\",\"speed\":" + std::to_string(line_.Speed()) +
               ",\"pending_output\":" + std::to_string(pacer_.Pending()) + ",\"terminals\":[";
        for (size_t i = 0; i < terms_.size(); ++i) line += (i ? "," : "") + terms_[i].StateJson();
        line += "]}";
    } else {
        // An unknown address still prints a line, "{}", so a reader of standard output gets one
        // for each state command.
        if (!ForTerminals(which, [&](Terminal& t) { line = t.StateJson(); })) line = "{}";
    }
    std::fprintf(stdout, "%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the state yet.
    std::fflush(stdout);
}

void Bus::Record(const std::vector<LedgerEvent>& events, const Terminal& t) {
    for (const auto& e : events) ledger_.Write(e, t);
}

Clock::duration Bus::RequestGap() const {
    // The pause is at least 20 ms, however fast the line is.
    return std::max<Clock::duration>(Ms(20), pacer_.LineTime(5));
}

void Bus::OnLineReadable() {
    uint8_t buf[512];
    for (;;) {
        ssize_t n = line_.Read(buf, sizeof buf);
        if (n > 0) {
            auto now = Clock::now();
            if (opt_.echo) line_.Write(buf, static_cast<size_t>(n));
            pacer_.Heard(static_cast<size_t>(n), now);
            // Each read starts the pause anew, so a request arriving in pieces is kept as long as
            // no gap between them reaches RequestGap.
            lastRx_ = now;
            requests_.Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (!line_.IsDevice()) {
            // A master whose slave nobody holds reports a hang-up until a client
            // opens it (possible only if our own slave descriptor could not be
            // had): wait instead of spinning.
            usleep(5000);
        } else {
            // A serial device that went away: close it and try it again shortly.
            Error("device " + opt_.device +
                  " lost: " + (n < 0 ? std::strerror(errno) : "end of file"));
            Unplug();
            PlugAfter(Ms(200));
        }
        break;
    }
    // Takes what is complete without a pause; ServeDue passes true once the line has been quiet
    // long enough.
    for (const Request& r : requests_.Take(false)) Serve(r);
}

void Bus::Serve(const Request& request) {
    // The noise garbles every request on its way to the terminals.
    if (noise_) return;
    Terminal* t = Find(request.address);
    if (!t || request.station != t->Station()) return;  // another terminal's business

    // A request the fault keeps from the terminal never reaches Handle, so it causes no events and
    // no reply.
    if (!TakesRequest(t->fault, request.command)) return;
    std::vector<LedgerEvent> events;
    auto reply = t->Handle(request.command, request.payload, events);
    // Recorded before the reply is looked at: what the terminal did counts even if it stays silent
    // or the fault spoils its answer.
    Record(events, *t);
    if (!reply) return;

    // The first byte of a poll reply is passed on as the state; -1 stands for any other command or
    // an empty reply.
    const int state = request.command == kCmdPoll && !reply->empty() ? (*reply)[0] : -1;
    FaultyReply out =
        ApplyFault(t->fault, BuildReply(request.command, request.station, *reply), state, rng_);
    if (!out.bytes.empty()) ++t->replies;
    pacer_.Send(std::move(out.bytes), Clock::now() + out.delay);
}

void Bus::Flush() {
    std::vector<uint8_t> due = pacer_.TakeDue(Clock::now());
    line_.Write(due.data(), due.size());
}

int Bus::Run(const volatile sig_atomic_t& stop) {
    if (const int failed = Open()) return failed;
    const Clock::duration gap = RequestGap();
    while (!stop && !quit_) {
        // Commands run before the wait, so one that is due at the start takes effect before any
        // request is read.
        if (!RunCommands()) break;
        if (!WaitForInput(NextWake(gap))) return 1;
        ServeDue(gap);
    }
    Drain();
    return 0;
}

int Bus::Open() {
    if (!opt_.script.empty() && !commands_.LoadScript(opt_.script)) {
        Error("cannot read script " + opt_.script);
        return 2;
    }
    if (!line_.Plug()) {
        Error("cannot open " +
              (opt_.device.empty() ? std::string("a pseudo-terminal") : opt_.device) + ": " +
              std::strerror(errno));
        return 1;
    }
    std::fprintf(stdout, "%s\n", line_.ClientPath().c_str());
    std::fflush(stdout);
    return 0;
}

bool Bus::RunCommands() {
    commands_.RunDue([this](const std::string& c) { RunCommand(*this, c); },
                     [this] { return quit_; });
    if (quit_) return false;
    if (commands_.Finished() && !opt_.keep) return false;
    commands_.ExpireSleep(Clock::now());
    return true;
}

// Returns the earliest of the moments that are set, or nothing when none is, and then only input
// or a signal ends the wait.
std::optional<Clock::time_point> Bus::NextWake(Clock::duration gap) {
    std::optional<Clock::time_point> wake;
    auto consider = [&](std::optional<Clock::time_point> t) {
        if (t) wake = wake ? std::min(*wake, *t) : *t;
    };
    consider(pacer_.NextDue());
    consider(plugAt_);
    consider(commands_.SleepUntil());
    if (!requests_.Empty()) consider(lastRx_ + gap);
    // Noise goes out every half millisecond: gaps shorter than the quiet that the
    // service waits for at any speed up to 19200.
    if (noise_) consider(Clock::now() + std::chrono::microseconds(500));
    return wake;
}

bool Bus::WaitForInput(std::optional<Clock::time_point> wake) {
    // ppoll waits to the nanosecond (the timer slack is set to 1 ns at start), so
    // a paced byte leaves on time rather than at the next millisecond.
    timespec timeout{};
    timespec* timeoutp = nullptr;
    if (wake) {
        // A moment already past becomes a zero wait, since ppoll refuses a negative time. For 1.5
        // s left, tv_sec is 1 and tv_nsec 500,000,000.
        auto left = std::max<Clock::duration>(Clock::duration::zero(), *wake - Clock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeoutp = &timeout;
    }
    pollfd p[2];
    nfds_t n = 0;
    // Either descriptor may be absent, so each one's place in the array is remembered; -1 means it
    // is not waited for.
    int lineIdx = -1, inIdx = -1;
    if (line_.Plugged()) {
        lineIdx = static_cast<int>(n);
        p[n++] = {line_.Fd(), POLLIN, 0};
    }
    if (commands_.StdinOpen()) {
        inIdx = static_cast<int>(n);
        p[n++] = {STDIN_FILENO, POLLIN, 0};
    }
    int r = ppoll(p, n, timeoutp, nullptr);
    // A signal is no failure: the loop goes on and Run looks at stop again.
    if (r < 0 && errno != EINTR) {
        Error(std::string("poll: ") + std::strerror(errno));
        return false;
    }
    if (r > 0 && lineIdx >= 0 && (p[lineIdx].revents & (POLLIN | POLLHUP | POLLERR)))
        OnLineReadable();
    if (r > 0 && inIdx >= 0 && (p[inIdx].revents & (POLLIN | POLLHUP | POLLERR)))
        commands_.ReadStdin();
    return true;
}

void Bus::ServeDue(Clock::duration gap) {
    const auto now = Clock::now();
    if (plugAt_ && now >= *plugAt_) {
        plugAt_.reset();
        // A device that is not back yet is tried again every 200 ms.
        if (!line_.Plug()) plugAt_ = now + Ms(200);
    }
    if (!requests_.Empty() && now - lastRx_ >= gap)
        for (const Request& req : requests_.Take(true)) Serve(req);
    // Comes after the requests are served, so a reply without delay can leave in the same round.
    Flush();
    SendNoise(now);
}

void Bus::Drain() {
    // What is already on its way still goes out, so that a last reply is not lost.
    while (line_.Plugged()) {
        std::optional<Clock::time_point> last = pacer_.LastDue();
        if (!last) break;
        // Nothing is read any more, so no reply is added: waiting for the last due moment lets one
        // Flush take all that is left.
        std::this_thread::sleep_until(*last);
        Flush();
    }
    line_.Close();
}

}  // namespace termsim
