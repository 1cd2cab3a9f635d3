#include "platform/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

// The object outlives the processes that use it, so that "subevent set" can leave the
// event signalled after it exits, as a program holding the event open would.
//
// Another local user can create an object of that name before we do (/dev/shm is
// empty after every boot). Whoever can write the object can hold the service's
// traffic, so only an object of our own user that nobody else may open is taken.
// There is no lock in the object: a lock that another process holds could stall the
// poller, and a flag that is only loaded and stored needs none. Waiters sleep in the
// kernel (a futex), never on the memory itself, so that an owner who shrinks the
// object is seen by the size check that comes before every touch of it.

namespace {

constexpr uint32_t kFresh = 0;           // a new object is all zero bytes: ready but unmarked
constexpr uint32_t kReady = 0x53554245;  // "SUBE"
constexpr mode_t kEventMode = 0600;      // owner only, as a kernel event made with
                                         // default security is its creator's

// The layout of the shared-memory object. Zero bytes are a valid, not signalled event,
// so that a creator that dies before marking it leaves nothing half made.
struct EventMemory {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> signaled;
};

constexpr off_t kObjectSize = sizeof(EventMemory);

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

bool ValidName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos;
}

uint32_t* FutexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Waits while *word is still `expected`, at most `rel`. Not the private kind: the word
// is shared with other processes.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec& rel) {
    (void)::syscall(SYS_futex, FutexWord(word), FUTEX_WAIT, expected, &rel, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
    (void)::syscall(SYS_futex, FutexWord(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct NamedEvent::Shared : EventMemory {};

NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::Create(const std::string& name) { return Attach(name, true); }

bool NamedEvent::Open(const std::string& name) { return Attach(name, false); }

bool NamedEvent::Attach(const std::string& name, bool create) {
    Close();
    problem_ = {};
    auto refuse = [this](EventProblem why, int err = 0) {
        problem_.problem = why;
        problem_.err = err;
        errno = err ? err : EPERM;
        return false;
    };
    if (!ValidName(name)) return refuse(EventProblem::System, EINVAL);
    problem_.path = SharedMemoryPath(name);
    const std::string shmName = SharedMemoryName(name);

    // What stands at the object's path, for an object we could not even open: tells
    // another user's object from a system failure.
    auto refuseUnopened = [&](int err) {
        struct stat st {};
        if (::lstat(problem_.path.c_str(), &st) != 0) return refuse(EventProblem::System, err);
        problem_.owner = st.st_uid;
        problem_.mode = st.st_mode & 07777;
        problem_.size = st.st_size;
        if (st.st_uid != ::geteuid()) return refuse(EventProblem::NotOwner);
        if (!S_ISREG(st.st_mode)) return refuse(EventProblem::NotAnEvent);
        if (err == EACCES) return refuse(EventProblem::WrongMode);
        return refuse(EventProblem::System, err);
    };

    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = -1;
        bool made = false;
        if (create) {
            // Exclusive, so that an object somebody else put there is never taken for
            // one we made; two creators of ours both end up below with the one object.
            fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kEventMode);
            if (fd >= 0)
                made = true;
            else if (errno != EEXIST)
                return refuse(EventProblem::System, errno);
        }
        if (fd < 0) {
            fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                const int err = errno;
                if (err == ENOENT && create) continue;  // removed in between: make it
                if (err == ENOENT) return refuse(EventProblem::System, err);
                return refuseUnopened(err);
            }
        }
        auto fail = [&](EventProblem why, int err = 0) {
            const int saved = err;
            ::close(fd);
            if (made) ::shm_unlink(shmName.c_str());
            return refuse(why, saved);
        };
        // The umask must not take the owner's rights away.
        if (made && ::fchmod(fd, kEventMode) != 0) return fail(EventProblem::System, errno);

        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(EventProblem::System, errno);
        problem_.owner = st.st_uid;
        problem_.mode = st.st_mode & 07777;
        problem_.size = st.st_size;
        if (!S_ISREG(st.st_mode)) return fail(EventProblem::NotAnEvent);
        if (st.st_uid != ::geteuid()) return fail(EventProblem::NotOwner);
        if ((st.st_mode & 07777) != kEventMode) return fail(EventProblem::WrongMode);
        if (st.st_size == 0) {
            // Ours and empty: just made, here or by a creator of ours that has not sized
            // it yet or died before it could. Sizing it twice is harmless.
            if (::ftruncate(fd, kObjectSize) != 0) return fail(EventProblem::System, errno);
            problem_.size = kObjectSize;
        } else if (st.st_size != kObjectSize) {
            return fail(EventProblem::WrongSize);
        }
        void* p = ::mmap(nullptr, sizeof(EventMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return fail(EventProblem::System, errno);
        auto* s = static_cast<Shared*>(p);
        shared_ = s;
        fd_ = fd;
        // Mapped now: from here on every touch is checked against a shrink.
        uint32_t state = kFresh;
        if (!Intact() ||
            (!s->state.compare_exchange_strong(state, kReady, std::memory_order_acq_rel) &&
             state != kReady)) {
            const bool shrunk = damaged_.load();
            ::munmap(p, sizeof(EventMemory));
            shared_ = nullptr;
            fd_ = -1;
            damaged_ = false;
            return fail(shrunk ? EventProblem::Shrunk : EventProblem::NotAnEvent);
        }
        return true;
    }
    // Made and removed again under our hands each time.
    return refuse(EventProblem::System, EAGAIN);
}

void NamedEvent::Close() {
    if (shared_) ::munmap(shared_, sizeof(Shared));
    if (fd_ >= 0) ::close(fd_);
    shared_ = nullptr;
    fd_ = -1;
    damaged_ = false;
}

bool NamedEvent::IsOpen() const { return shared_ != nullptr && !damaged_.load(); }

bool NamedEvent::Intact() const {
    if (!shared_ || damaged_.load()) return false;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size == kObjectSize) return true;
    damagedSize_ = st.st_size;
    damaged_ = true;
    return false;
}

EventProblemInfo NamedEvent::Problem() const {
    EventProblemInfo p = problem_;
    if (damaged_.load()) {
        p.problem = EventProblem::Shrunk;
        p.size = damagedSize_.load();
    }
    return p;
}

bool NamedEvent::Set() {
    if (!Intact()) return false;
    shared_->signaled.store(1, std::memory_order_release);
    FutexWakeAll(shared_->signaled);
    return true;
}

bool NamedEvent::Reset() {
    if (!Intact()) return false;
    shared_->signaled.store(0, std::memory_order_release);
    return true;
}

bool NamedEvent::IsSet() const {
    return Intact() && shared_->signaled.load(std::memory_order_acquire) != 0;
}

WaitResult NamedEvent::Wait(uint32_t ms) const {
    if (!Intact()) return WaitResult::Failed;
    if (shared_->signaled.load(std::memory_order_acquire)) return WaitResult::Signaled;
    const int64_t deadline = NowNs() + static_cast<int64_t>(ms) * 1000000;
    for (;;) {
        const int64_t left = deadline - NowNs();
        if (left <= 0) return WaitResult::Timeout;
        const timespec rel{static_cast<time_t>(left / 1000000000),
                           static_cast<long>(left % 1000000000)};
        // Returns on a wake, a signal, the time-out, or at once when the flag has
        // already changed; the flag is looked at again in every case.
        FutexWait(shared_->signaled, 0, rel);
        if (!Intact()) return WaitResult::Failed;
        if (shared_->signaled.load(std::memory_order_acquire)) return WaitResult::Signaled;
    }
}

const std::string& SubEventName() {
    static const std::string name = [] {
        const char* env = std::getenv("CORVANE_SUBEVENT_NAME");
        return std::string(env && *env ? env : "subEvent");
    }();
    return name;
}

std::string SharedMemoryName(const std::string& eventName) { return "/" + eventName; }

// glibc keeps POSIX shared memory in /dev/shm.
std::string SharedMemoryPath(const std::string& eventName) { return "/dev/shm/" + eventName; }

bool RemoveNamedEvent(const std::string& eventName) {
    if (!ValidName(eventName)) {
        errno = EINVAL;
        return false;
    }
    return shm_unlink(SharedMemoryName(eventName).c_str()) == 0;
}
