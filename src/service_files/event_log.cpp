#include "service_files/event_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/text_file.h"
#include "service_files/ini_file.h"

std::string LogFileName;
std::string SettingsFileName;

namespace {
constexpr size_t kTrimAbove = 10000;
constexpr size_t kKeepLines = 9999;

std::runtime_error TrimError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}
// Lines as SplitLines counts them: CR LF, CR or LF end one; a last line without an end
// counts too.
size_t CountLines(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++n;
        } else if (text[i] == '\r') {
            ++n;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++n;
    return n;
}

// Byte offset at which line number index (from 0) begins.
size_t OffsetOfLine(std::string_view text, size_t index) {
    size_t line = 0;
    for (size_t i = 0; i < text.size() && line < index; ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (text[i] == '\n' || text[i] == '\r') {
            ++line;
            if (line == index) return i + 1;
        }
    }
    return text.size();
}

// The start-up box's text when the log is a link the service will not write through.
std::string LinkedLogText(const std::string& path, const WriteTarget& target) {
    const std::string me = std::to_string(::geteuid());
    const std::string untouched = "，本服务不通过它写入，文件未作任何改动。";
    if (target.refusal == LinkRefusal::ForeignLink)
        return "事件日志 " + path + " 是另一个用户（uid " + std::to_string(target.owner) +
               "）的符号链接" + untouched + "请删除该链接（本服务会新建事件日志），" +
               "或换成本服务的用户（uid " + me + "）自己的链接，然后重新启动本服务。";
    return "事件日志 " + path + " 是指向 " + target.path +
           " 的符号链接，而该文件属于另一个用户（uid " + std::to_string(target.owner) + "）" +
           untouched + "请删除该链接（本服务会新建事件日志），" +
           "或让链接和它指向的文件都归本服务的用户（uid " + me + "）所有，然后重新启动本服务。";
}

}  // namespace

namespace {

constexpr size_t kMaxPending = kTrimAbove;
// A write that failed is tried again after this, or at once for a flush.
constexpr auto kRetryAfter = std::chrono::seconds(1);
// Once the log is full every few entries would rewrite the whole file; such rewrites
// are put together, one at most in this time. Entries wait in memory meanwhile.
constexpr auto kTrimPeriod = std::chrono::seconds(1);
// Entries added at the end are made durable (fdatasync) at most this often: a storm of
// entries then costs one sync in this time, not one each. A reader sees them at once;
// only a power failure within this time could take them.
constexpr auto kSyncPeriod = std::chrono::milliseconds(100);
const char kSection[] = "Error";
constexpr int kWriterNice = 10;

using SteadyClock = std::chrono::steady_clock;

struct Entry {
    uint64_t seq = 0;
    DateTime when;
    std::string path, message;
};

// The millisecond after dt, on the wall clock as the keys count it.
DateTime NextMillisecond(DateTime dt) {
    if (++dt.Millisecond < 1000) return dt;
    dt.Millisecond = 0;
    if (++dt.Second < 60) return dt;
    dt.Second = 0;
    if (++dt.Minute < 60) return dt;
    dt.Minute = 0;
    if (++dt.Hour < 24) return dt;
    dt.Hour = 0;
    return AddDays(dt, 1);
}

// The entry that says how many entries were dropped unwritten.
std::string DroppedEntriesText(uint64_t count) {
    return "有 " + std::to_string(count) + " 条事件未能及时写入事件日志，已丢失。";
}

enum class Outcome { Written, Deferred, Failed };

// What the writer knows of the file it wrote last, valid while the file still has the
// identity the writer left it with.
struct LogModel {
    bool valid = false;
    std::string path;
    bool exists = false;
    FileIdentity identity;
    ProfileSectionScan scan;
};

const char* ProgramName() { return program_invocation_short_name; }

class LogWriter {
  public:
    LogWriter() {
        // Made before the exit handler is registered, so that they outlive it.
        (void)ProfileFileMutex();
        static std::once_flag once;
        std::call_once(once, [] {
            std::atexit([] { CloseEventLog(); });
            // A child forked while the writer holds the profile lock would never get it.
            pthread_atfork([] { ProfileFileMutex().lock(); }, [] { ProfileFileMutex().unlock(); },
                           [] { ProfileFileMutex().unlock(); });
        });
    }

    void Add(const std::string& message) {
        Entry e;
        e.when = CurrentClock().Now();
        e.message = message;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            e.path = LogFileName;
            e.seq = nextSeq_++;
            pending_.push_back(std::move(e));
            DropOverflowLocked();
            StartLocked();
            // A writer at work takes this entry with its next batch unasked.
            wake = writerWaits_;
        }
        if (wake) wake_.notify_one();
    }

    bool Flush() {
        std::unique_lock lock(mutex_);
        if (!running_) return true;
        const uint64_t target = nextSeq_;
        const uint64_t failures = failures_;
        const uint64_t dropped = dropped_;
        ++flushRequests_;
        wake_.notify_one();
        settled_.wait(lock, [&] {
            return (LowestUnsettledLocked() >= target && !syncPending_) || failures_ != failures;
        });
        return LowestUnsettledLocked() >= target && !syncPending_ && dropped_ == dropped;
    }

    void Close() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            wake_.notify_one();
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
        std::lock_guard lock(mutex_);
        stop_ = false;
        // Entries queued after the writer had ended get a writer of their own.
        if (!pending_.empty()) StartLocked();
    }

    std::string Error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    uint64_t Dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

  private:
    void StartLocked() {
        if (running_) return;
        // A writer that has ended has let go of the lock for good; joining it is short.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    }

    uint64_t LowestUnsettledLocked() const {
        if (inFlight_) return inFlightFirst_;
        if (!pending_.empty()) return pending_.front().seq;
        return nextSeq_;
    }

    void DropOverflowLocked() {
        while (pending_.size() > kMaxPending) {
            pending_.pop_front();
            ++dropped_;
            ++unsaid_;
        }
    }

    void Run() {
        // Background work: where the threads share a processor, the poller goes first,
        // also while a rewrite of a full log takes its milliseconds.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                if (!IdleLocked(lock)) return;
                continue;
            }
            const bool urgent = stop_ || flushServed_ != flushRequests_;
            const auto holdUntil = std::max(retryAt_, deferUntil_);
            if (!urgent && SteadyClock::now() < holdUntil) {
                // New entries need not wake it here; a flush or the close does.
                wake_.wait_until(lock, holdUntil);
                continue;
            }
            flushServed_ = flushRequests_;
            const uint64_t said = unsaid_;
            std::deque<Entry> batch = TakeBatchLocked(said);
            lock.unlock();

            std::string failedPath;
            std::pair<Outcome, size_t> result{Outcome::Failed, 0};
            try {
                result = WriteBatch(batch, urgent, failedPath);
            } catch (const std::exception&) {
                // Out of memory, most likely: the entries wait like any that failed.
                failedPath = batch.front().path;
                failErrno_ = ENOMEM;
            }

            lock.lock();
            SettleLocked(std::move(batch), result.first, result.second, said, failedPath);
            settled_.notify_all();
        }
    }

    // Nothing waits to be written: the file is synced when it is due, the writer ends
    // when it is stopped (false), or it waits for entries or the next sync.
    bool IdleLocked(std::unique_lock<std::mutex>& lock) {
        const bool flushWanted = flushServed_ != flushRequests_;
        flushServed_ = flushRequests_;
        if (!unsynced_.empty() &&
            (stop_ || flushWanted || SteadyClock::now() >= lastSync_ + kSyncPeriod)) {
            lock.unlock();
            const std::string path = unsynced_;
            const bool synced = SyncNow();
            lock.lock();
            syncPending_ = false;
            if (!synced) {
                ++failures_;
                error_ = "Unable to write to " + path;
            }
            settled_.notify_all();
            return true;
        }
        if (stop_) {
            running_ = false;
            return false;
        }
        writerWaits_ = true;
        if (unsynced_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, lastSync_ + kSyncPeriod);
        writerWaits_ = false;
        return true;
    }

    // Takes every waiting entry for one write. Swapped, not copied: the lock is held
    // for as short as a call that queues. Entries that the full queue dropped (said of
    // them) are told in the log once writing works again, after those that waited
    // (which trimming cuts last); the count is taken back only once that entry is
    // written (SettleLocked).
    std::deque<Entry> TakeBatchLocked(uint64_t said) {
        std::deque<Entry> batch;
        batch.swap(pending_);
        inFlight_ = true;
        inFlightFirst_ = batch.front().seq;
        if (said > 0) {
            Entry notice;
            notice.seq = batch.back().seq;
            notice.when = CurrentClock().Now();
            notice.path = batch.back().path;
            notice.message = DroppedEntriesText(said);
            batch.push_back(std::move(notice));
        }
        return batch;
    }

    // After a write of the batch: what was not written goes back in front of what came
    // meanwhile, and a failure is counted, said once and retried later.
    void SettleLocked(std::deque<Entry> batch, Outcome outcome, size_t written, uint64_t said,
                      const std::string& failedPath) {
        const bool noticeWritten = said > 0 && written == batch.size();
        // A notice not written is made again, with what is dropped meanwhile.
        if (said > 0 && !noticeWritten) batch.pop_back();
        batch.erase(batch.begin(),
                    batch.begin() + static_cast<long>(std::min(written, batch.size())));
        if (noticeWritten) unsaid_ -= said;
        inFlight_ = false;
        syncPending_ = !unsynced_.empty();
        if (!batch.empty()) {
            batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                         std::make_move_iterator(pending_.end()));
            pending_.swap(batch);
        }
        if (outcome == Outcome::Deferred) {
            deferUntil_ = lastTrim_ + kTrimPeriod;
        } else if (outcome == Outcome::Failed) {
            NoteFailureLocked(failedPath);
        } else if (!error_.empty()) {
            std::fprintf(stderr, "%s: the event log is written again\n", ProgramName());
            error_.clear();
        }
    }

    void NoteFailureLocked(const std::string& failedPath) {
        ++failures_;
        retryAt_ = SteadyClock::now() + kRetryAfter;
        const std::string error = "Unable to write to " + failedPath;
        if (error_ != error)
            std::fprintf(stderr, "%s: %s (%s); the entries wait and are tried again\n",
                         ProgramName(), error.c_str(), std::strerror(failErrno_));
        error_ = error;
        if (stop_) {
            if (!pending_.empty())
                std::fprintf(stderr,
                             "%s: entries of the event log that could not be written "
                             "and are lost: %zu\n",
                             ProgramName(), pending_.size());
            dropped_ += pending_.size();
            pending_.clear();
        }
        DropOverflowLocked();
    }

    std::pair<Outcome, size_t> WriteBatch(const std::deque<Entry>& batch, bool urgent,
                                          std::string& failedPath) {
        size_t done = 0;
        while (done < batch.size()) {
            size_t end = done + 1;
            while (end < batch.size() && batch[end].path == batch[done].path) ++end;
            const Outcome o = WriteRun(batch, done, end, urgent);
            if (o != Outcome::Written) {
                failedPath = batch[done].path;
                return {o, done};
            }
            done = end;
        }
        return {Outcome::Written, done};
    }

    // Entries [from, end) of batch, all for one path, as one whole operation on the file.
    Outcome WriteRun(const std::deque<Entry>& batch, size_t from, size_t end, bool urgent) {
        const std::string& path = batch[from].path;
        const FileLock lock(ProfileFileMutex(), path);
        if (!lock.Held()) return Failed();
        // A file read to know it again is not read a second time for a rewrite.
        std::optional<std::string> data;
        if (!ModelIsCurrent(path)) {
            data.emplace();
            if (!Rescan(path, *data)) return Failed();
        }

        // The lines to add, in order, each under a key of its own: an entry whose
        // millisecond the file or an entry before it has already takes the next free
        // one, so that no entry replaces another.
        std::vector<std::pair<std::string, std::string>> keyValues;
        keyValues.reserve(end - from);
        std::unordered_set<std::string> taken;
        for (size_t i = from; i < end; ++i) {
            DateTime when = batch[i].when;
            std::string key = GbkProfileText(FormatLogKey(when));
            while (model_.scan.keys.count(key) || taken.count(key)) {
                when = NextMillisecond(when);
                key = GbkProfileText(FormatLogKey(when));
            }
            taken.insert(key);
            keyValues.emplace_back(std::move(key), GbkProfileText(batch[i].message));
        }
        const size_t added = keyValues.size() + (model_.scan.found ? 0 : 1);
        const bool overLimit = model_.scan.lines + added > kTrimAbove;
        if (overLimit && !urgent && SteadyClock::now() < lastTrim_ + kTrimPeriod)
            return Outcome::Deferred;
        if ((model_.scan.found && !model_.scan.runsToEnd) || overLimit) {
            // The rewrite is made durable as a whole, whatever was added before it.
            if (unsynced_ == path) unsynced_.clear();
            return Rewrite(path, keyValues, data ? &*data : nullptr);
        }
        return Append(path, keyValues, SyncWith(urgent, path));
    }

    // Whether a write added now is made durable with it: always for a flush or the
    // close, else once a sync period has passed since the last.
    bool SyncWith(bool urgent, const std::string& path) {
        if (!unsynced_.empty() && unsynced_ != path) SyncNow();
        const auto now = SteadyClock::now();
        if (urgent || now >= lastSync_ + kSyncPeriod) {
            lastSync_ = now;
            unsynced_.clear();
            return true;
        }
        unsynced_ = path;
        return false;
    }

    bool SyncNow() {
        if (unsynced_.empty()) return true;
        const bool synced = SyncFile(unsynced_);
        if (!synced)
            std::fprintf(stderr, "%s: the event log %s could not be made durable (%s)\n",
                         ProgramName(), unsynced_.c_str(), std::strerror(errno));
        unsynced_.clear();
        lastSync_ = SteadyClock::now();
        return synced;
    }

    // Keeps the reason before the locks of the operation are let go.
    Outcome Failed() {
        failErrno_ = errno;
        return Outcome::Failed;
    }

    bool ModelIsCurrent(const std::string& path) const {
        if (!model_.valid || model_.path != path) return false;
        FileIdentity now;
        const bool exists = IdentifyFile(path, now);
        if (exists != model_.exists) return false;
        return !exists || now == model_.identity;
    }

    bool Rescan(const std::string& path, std::string& data) {
        model_ = LogModel{};
        int err = 0;
        // Any size: a log that outgrew every limit is trimmed by its next write.
        const FileRead r = ReadWholeFile(path, data, &err, SIZE_MAX);
        if (r == FileRead::Failed) {
            errno = err;
            return false;
        }
        return Remember(path, data);
    }

    // The model of the file as it now stands, holding data.
    bool Remember(const std::string& path, std::string_view data) {
        model_.path = path;
        model_.exists = IdentifyFile(path, model_.identity);
        model_.scan = ScanProfileSection(data, kSection);
        model_.valid = true;
        return true;
    }

    Outcome Append(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& keyValues, bool sync) {
        std::string data;
        if (!model_.scan.endsWithBreak) data += "\r\n";
        if (!model_.scan.found) data += std::string("[") + kSection + "]\r\n";
        for (const auto& [key, value] : keyValues) data += key + "=" + value + "\r\n";
        FileIdentity identity;
        // Card numbers and amounts, no secret: a site that opened an existing log to a
        // reader keeps it so.
        if (!AppendToFile(path, data, &identity, FileAccess::NewPrivate, sync)) {
            model_.valid = false;
            return Failed();
        }
        ProfileSectionScan& scan = model_.scan;
        scan.lines += keyValues.size() + (scan.found ? 0 : 1);
        scan.found = scan.runsToEnd = true;
        scan.endsWithBreak = true;
        for (const auto& kv : keyValues) scan.keys.insert(FoldProfileName(kv.first));
        model_.exists = true;
        model_.identity = identity;
        return Outcome::Written;
    }

    // The whole file, by the rules of a write of each entry in turn, then cut to its
    // last lines by the start-up trimming rule.
    Outcome Rewrite(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& keyValues,
                    const std::string* alreadyRead) {
        model_.valid = false;
        std::string data;
        if (!alreadyRead) {
            int err = 0;
            if (ReadWholeFile(path, data, &err, SIZE_MAX) == FileRead::Failed) {
                errno = err;
                return Failed();
            }
            alreadyRead = &data;
        }
        std::vector<std::string> lines = SplitLines(*alreadyRead);
        SetProfileValues(lines, kSection, keyValues);
        if (lines.size() > kTrimAbove) {
            lines.erase(lines.begin(), lines.end() - static_cast<long>(kKeepLines));
            lastTrim_ = SteadyClock::now();
        }
        const std::string text = JoinCrLf(lines);
        if (!ReplaceFile(path, text, FileAccess::NewPrivate)) return Failed();
        Remember(path, text);
        return Outcome::Written;
    }

    std::mutex mutex_;
    std::condition_variable wake_, settled_;
    std::deque<Entry> pending_;
    uint64_t nextSeq_ = 1;
    bool inFlight_ = false;
    uint64_t inFlightFirst_ = 0;
    uint64_t flushRequests_ = 0, flushServed_ = 0;
    uint64_t failures_ = 0, dropped_ = 0;
    // Dropped from the full queue and not yet said in the log.
    uint64_t unsaid_ = 0;
    std::string error_;
    SteadyClock::time_point retryAt_{}, deferUntil_{};
    bool stop_ = false;
    bool running_ = false;
    bool writerWaits_ = false;
    // Entries are in the file but not yet durable.
    bool syncPending_ = false;
    std::thread thread_;

    // The writer thread's own.
    LogModel model_;
    SteadyClock::time_point lastTrim_{};
    // A file with entries added but not yet made durable, and when the last sync was.
    std::string unsynced_;
    SteadyClock::time_point lastSync_{};
    int failErrno_ = 0;
};

std::atomic<bool> logEnabled{true};

// One writer per process: a child of fork() has none of its parent's threads, so it
// makes its own. Never destroyed, so that it outlives everything that may still log.
LogWriter& Writer() {
    static std::mutex guard;
    static LogWriter* writer = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(guard);
    if (!writer || owner != ::getpid()) {
        writer = new LogWriter;
        owner = ::getpid();
    }
    return *writer;
}

}  // namespace

void WriteLogEntry(const std::string& message) {
    if (!logEnabled.load(std::memory_order_relaxed)) return;
    Writer().Add(message);
}

bool FlushEventLog() { return Writer().Flush(); }

void CloseEventLog() { Writer().Close(); }

std::string EventLogError() { return Writer().Error(); }

uint64_t EventLogDroppedEntries() { return Writer().Dropped(); }

void SetEventLogEnabled(bool enabled) { logEnabled = enabled; }

void TrimEventLog(const std::string& path) {
    const FileLock lock(ProfileFileMutex(), path);
    if (!lock.Held()) throw TrimError("Unable to rewrite the event log", path, errno);
    // Reading through a link is harmless; rewriting through somebody else's is not, and
    // the log is rewritten below whatever it holds.
    const WriteTarget target = ResolveWriteTarget(path);
    if (target.refusal != LinkRefusal::Allowed)
        throw std::runtime_error(LinkedLogText(path, target));
    std::string data;
    int err = 0;
    // No size limit here: a log that grew past what the profile functions take must
    // still be trimmed, or the service could never start again.
    FileRead r = ReadWholeFile(path, data, &err, SIZE_MAX);
    if (r == FileRead::Missing) {
        if (!ReplaceFile(path, std::string_view(), FileAccess::NewPrivate))
            throw TrimError("Unable to create the event log", path, errno);
        return;
    }
    if (r == FileRead::Failed) throw TrimError("Unable to read the event log", path, err);

    // The line count is all that matters here: sections are not looked at, so a cut can
    // take the "[Error]" header away and the next entry adds a new one at the end.
    // Only the lines that stay are split, so a huge log costs one scan.
    const size_t count = CountLines(data);
    size_t keepFrom = 0;
    if (count > kTrimAbove) keepFrom = OffsetOfLine(data, count - kKeepLines);
    const std::vector<std::string> lines = SplitLines(std::string_view(data).substr(keepFrom));
    // Written back even when nothing was cut: a log that cannot be rewritten must show
    // now, at start-up, and not at the first error.
    if (!ReplaceFile(path, JoinCrLf(lines), FileAccess::NewPrivate))
        throw TrimError("Unable to rewrite the event log", path, errno);
}
