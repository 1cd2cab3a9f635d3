#include "link/frame_trace.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "link/terminal_library.h"
#include "platform/clock.h"
#include "platform/store.h"
#include "platform/text_file.h"

namespace frame_trace_detail {
std::atomic<bool> portOn[kPortCount];
}

namespace {

using frame_trace_detail::portOn;
using SteadyClock = std::chrono::steady_clock;

// How often the writer looks whether the store has changed: a switch takes effect
// within this, and a stat of one file this often costs nothing the poller would see.
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);
constexpr int kWriterNice = 10;
// Records are written in batches, one write at most in this time, unless the queue is
// half full: a port at full speed then costs a few writes a second, not one a record.
constexpr auto kWritePeriod = std::chrono::milliseconds(100);
constexpr size_t kWakeAt = kTraceQueueRecords / 2;

struct Record {
    uint64_t seq = 0;
    DateTime when;
    uint16_t port = 0, station = 0, address = 0, code = 0;
    bool request = false;
    bool hasAddress = false;
    TraceOutcome outcome = TraceOutcome::sent;
    ReplyFault fault = ReplyFault::none;
    uint8_t address2[2] = {0, 0};
    std::vector<uint8_t> bytes;
};

std::string TimeText(const DateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                  t.Hour, t.Minute, t.Second, t.Millisecond);
    return buf;
}

// The link's result codes in a word or two, after the code itself.
const char* CodeName(uint16_t code) {
    switch (code) {
        case kmNotOpen:
            return "not open";
        case kmNoDevice:
            return "no device";
        case kmBusy:
            return "busy";
        case kmBadPort:
            return "bad port";
        case kmSetupFailed:
            return "setup failed";
        case kmWriteFailed:
            return "write failed";
        case kmTimeout:
            return "time-out";
        case kmShortReply:
            return "short reply";
        case kmEchoMismatch:
            return "echo mismatch";
        case kmReadFailed:
            return "read failed";
        case kmDeviceGone:
            return "device gone";
        case kmOpenFailed:
            return "open failed";
        case kmReplyOverrun:
            return "overrun";
        case kmLineNoisy:
            return "line noisy";
        default:
            return "failed";
    }
}

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
}

std::string RecordLine(const Record& r) {
    std::string line = TimeText(r.when) + " " + PortName(r.port) +
                       " station=" + std::to_string(r.station) +
                       " address=" + std::to_string(r.address) + (r.request ? " -> " : " <- ");
    const std::string code = "km" + std::to_string(r.code) + " " + CodeName(r.code);
    switch (r.outcome) {
        case TraceOutcome::sent:
            line += "sent";
            break;
        case TraceOutcome::sendFailed:
            line += "failed " + code;
            break;
        case TraceOutcome::taken:
            line += "taken";
            if (r.fault != ReplyFault::none)
                line += std::string(" (strict check: ") + ReplyFaultName(r.fault) + ")";
            break;
        case TraceOutcome::failed:
            line += "failed " + code;
            break;
        case TraceOutcome::refusedHead:
            line += "refused first byte";
            break;
        case TraceOutcome::refusedStrict:
            line += std::string("refused strict ") + ReplyFaultName(r.fault);
            break;
        case TraceOutcome::refusedOverrun:
            line += "refused " + code;
            break;
    }
    if (r.hasAddress) {
        line += " | ";
        AppendHex(line, r.address2, 2);
    }
    if (!r.bytes.empty()) {
        line += " | ";
        AppendHex(line, r.bytes.data(), r.bytes.size());
    }
    line += '\n';
    return line;
}

std::string NoteLine(const std::string& text) {
    return TimeText(CurrentClock().Now()) + " " + text + "\n";
}

// The switches as the store holds them now; nothing when it cannot be read (the ports
// then stay as they are).
std::optional<std::array<bool, kPortCount>> ReadSwitches() {
    std::array<bool, kPortCount> on{};
    try {
        RegKey key;
        if (!key.OpenKeyReadOnly(kPortsKeyPath)) return on;
        for (unsigned i = 0; i < kPortCount; ++i) {
            std::string v = key.ReadString(PortName(static_cast<uint16_t>(i)) + "Trace");
            for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            on[i] = v == "on";
        }
        return on;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class TraceWriter {
  public:
    void Start(const std::string& path, TraceBound bound) {
        Stop();
        std::lock_guard lock(mutex_);
        path_ = path;
        bound_ = bound;
        FileIdentity id;
        size_ = IdentifyFile(path_, id) ? id.size : 0;
        storeSeen_ = false;
        text_.clear();
        WatchStore();
        stop_ = false;
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    }

    void Stop() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            stop_ = true;
            wake_.notify_one();
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        running_ = false;
        for (unsigned i = 0; i < kPortCount; ++i) {
            portOn[i].store(false, std::memory_order_relaxed);
            writerOn_[i] = false;
        }
        pending_.clear();
        // A flush or a switch that came after the writer's last round waits no more.
        settled_.notify_all();
    }

    void Add(Record r) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            if (pending_.size() >= kTraceQueueRecords) {
                ++dropped_;
                ++unsaid_;
                return;
            }
            r.seq = nextSeq_++;
            pending_.push_back(std::move(r));
            wake = writerWaits_ && pending_.size() >= kWakeAt;
        }
        if (wake) wake_.notify_one();
    }

    void Flush() {
        std::unique_lock lock(mutex_);
        if (!running_) return;
        const uint64_t target = nextSeq_;
        ++flushRequests_;
        wake_.notify_one();
        settled_.wait(lock, [&] { return !running_ || doneSeq_ + 1 >= target; });
    }

    void Switch(uint16_t port, bool on) {
        std::unique_lock lock(mutex_);
        if (!running_ || port >= kPortCount) return;
        wanted_.emplace_back(port, on);
        const uint64_t target = ++switchesRequested_;
        wake_.notify_one();
        settled_.wait(lock, [&] { return !running_ || switchesApplied_ >= target; });
    }

    uint64_t Dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

  private:
    void Run() {
        // Background work: where the threads share a processor, the poller goes first.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
        std::unique_lock lock(mutex_);
        auto nextWatch = SteadyClock::now() + kWatchPeriod;
        for (;;) {
            if (pending_.size() < kWakeAt && wanted_.empty() && !stop_ &&
                flushServed_ == flushRequests_) {
                writerWaits_ = true;
                wake_.wait_until(lock, pending_.empty() ? nextWatch
                                                        : std::min(nextWatch, SteadyClock::now() +
                                                                                  kWritePeriod));
                writerWaits_ = false;
            }
            flushServed_ = flushRequests_;
            // Swapped, not copied: the lock is held for as short as a call that queues.
            std::deque<Record> batch;
            batch.swap(pending_);
            std::vector<std::pair<uint16_t, bool>> wanted;
            wanted.swap(wanted_);
            const uint64_t unsaid = std::exchange(unsaid_, 0);
            const uint64_t lastSeq = batch.empty() ? doneSeq_ : batch.back().seq;
            const bool stop = stop_;
            lock.unlock();

            // A port switched off has its records of exchanges that began before the
            // switch left out, so that nothing follows its "off" line.
            for (const Record& r : batch)
                if (writerOn_[r.port]) Put(RecordLine(r));
            if (unsaid)
                Put(NoteLine(std::to_string(unsaid) +
                             " records dropped: the trace's queue was full"));
            for (const auto& [port, on] : wanted) Apply(port, on);
            if (SteadyClock::now() >= nextWatch) {
                WatchStore();
                nextWatch = SteadyClock::now() + kWatchPeriod;
            }
            WriteOut();

            lock.lock();
            doneSeq_ = lastSeq;
            switchesApplied_ += wanted.size();
            settled_.notify_all();
            if (stop && pending_.empty()) return;
        }
    }

    // On the writer's side (or before it starts). The store's values are read again
    // only when its file changed.
    void WatchStore() {
        FileIdentity id;
        const bool exists = IdentifyFile(StorePath(), id);
        if (storeSeen_ && exists == storeExists_ && (!exists || id == storeId_)) return;
        const auto switches = ReadSwitches();
        if (!switches) return;
        storeSeen_ = true;
        storeExists_ = exists;
        storeId_ = id;
        for (unsigned i = 0; i < kPortCount; ++i)
            if ((*switches)[i] != writerOn_[i]) Apply(static_cast<uint16_t>(i), (*switches)[i]);
    }

    void Apply(uint16_t port, bool on) {
        if (writerOn_[port] == on) return;
        writerOn_[port] = on;
        portOn[port].store(on, std::memory_order_relaxed);
        Put(NoteLine(PortName(port) + " trace " + (on ? "on" : "off")));
    }

    // Lines gather in text_ and go to the file in one write; a line that would take
    // the file past its bound goes to a new one.
    void Put(const std::string& line) {
        if (size_ + text_.size() + line.size() > bound_.fileBytes && size_ + text_.size() > 0) {
            WriteOut();
            Rotate();
        }
        text_ += line;
    }

    void WriteOut() {
        if (text_.empty()) return;
        // Card numbers and amounts, no secret, but nothing for every user either: like
        // the event log.
        if (AppendToFile(path_, text_, nullptr, FileAccess::NewPrivate, false)) {
            size_ += text_.size();
            if (failing_)
                std::fprintf(stderr, "%s: the frame trace %s is written again\n",
                             program_invocation_short_name, path_.c_str());
            failing_ = false;
        } else {
            if (!failing_)
                std::fprintf(stderr, "%s: unable to write the frame trace %s (%s); lines lost\n",
                             program_invocation_short_name, path_.c_str(), std::strerror(errno));
            failing_ = true;
        }
        text_.clear();
    }

    void Rotate() {
        const auto old = [&](unsigned k) { return path_ + "." + std::to_string(k); };
        if (bound_.oldFiles == 0) {
            ::unlink(path_.c_str());
        } else {
            for (unsigned k = bound_.oldFiles; k > 1; --k)
                std::rename(old(k - 1).c_str(), old(k).c_str());
            std::rename(path_.c_str(), old(1).c_str());
        }
        size_ = 0;
    }

    std::mutex mutex_;
    std::condition_variable wake_, settled_;
    std::deque<Record> pending_;
    std::vector<std::pair<uint16_t, bool>> wanted_;
    uint64_t nextSeq_ = 1, doneSeq_ = 0;
    uint64_t flushRequests_ = 0, flushServed_ = 0;
    uint64_t switchesRequested_ = 0, switchesApplied_ = 0;
    uint64_t dropped_ = 0, unsaid_ = 0;
    bool running_ = false, stop_ = false, writerWaits_ = false;
    std::thread thread_;

    // The writer thread's while it runs.
    bool writerOn_[kPortCount] = {};
    bool storeSeen_ = false, storeExists_ = false;
    FileIdentity storeId_;
    std::string path_;
    TraceBound bound_;
    uint64_t size_ = 0;
    std::string text_;
    bool failing_ = false;
};

TraceWriter& Writer() {
    // Never destroyed: a poller may still hand it a record while the process ends.
    static TraceWriter* writer = new TraceWriter;
    return *writer;
}

}  // namespace

void StartFrameTrace(const std::string& path, TraceBound bound) { Writer().Start(path, bound); }

void StopFrameTrace() { Writer().Stop(); }

void FlushFrameTrace() { Writer().Flush(); }

uint64_t FrameTraceDropped() { return Writer().Dropped(); }

bool IsTraceSwitchValue(const std::string& value) {
    std::string v = value;
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return v == "on" || v == "off";
}

void SetFrameTrace(uint16_t port, bool on) { Writer().Switch(port, on); }

void ExchangeTrace::Add(bool request, TraceOutcome outcome, uint16_t code, ReplyFault fault,
                        const uint8_t* address2, const uint8_t* bytes, size_t n) {
    try {
        Record r;
        r.when = CurrentClock().Now();
        r.port = port_;
        r.station = station_;
        r.address = address_;
        r.code = code;
        r.request = request;
        r.outcome = outcome;
        r.fault = fault;
        if (address2) {
            r.hasAddress = true;
            r.address2[0] = address2[0];
            r.address2[1] = address2[1];
        }
        if (bytes && n) r.bytes.assign(bytes, bytes + n);
        Writer().Add(std::move(r));
    } catch (...) {
        // Out of memory: the exchange goes on untraced.
    }
}
