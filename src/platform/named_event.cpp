#include "platform/named_event.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

// The object outlives the processes that use it, so that "subevent set" can leave the
// event signalled after it exits, as a program holding the event open would.

namespace {

constexpr uint32_t kFresh = 0;  // a new object is all zero bytes
constexpr uint32_t kInitialising = 1;
constexpr uint32_t kReady = 0x53554245;  // "SUBE"
constexpr int kReadyWaitMs = 2000;

// The layout of the shared-memory object.
struct EventMemory {
    std::atomic<uint32_t> state;
    uint32_t signaled;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool ValidName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos;
}

// Locks the event's mutex; a process that died holding it leaves it usable again.
bool Lock(pthread_mutex_t* m) {
    const int rc = pthread_mutex_lock(m);
    if (rc == 0) return true;
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        return true;
    }
    errno = rc;
    return false;
}

timespec Deadline(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool InitShared(EventMemory* s) {
    pthread_mutexattr_t ma;
    pthread_condattr_t ca;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    const int mrc = pthread_mutex_init(&s->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (mrc != 0) return false;
    if (pthread_condattr_init(&ca) != 0) return false;
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const int crc = pthread_cond_init(&s->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (crc != 0) return false;
    s->signaled = 0;
    return true;
}

// Maps the object open on fd, growing a new one to size, and makes sure that exactly one
// process initialises it while the others wait for that to finish.
EventMemory* MapAndInit(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    const auto size = static_cast<off_t>(sizeof(EventMemory));
    // Growing is harmless when another process has done it first: new bytes are zero.
    if (st.st_size < size && ftruncate(fd, size) != 0) return nullptr;
    void* p = mmap(nullptr, sizeof(EventMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* s = static_cast<EventMemory*>(p);

    for (int waited = 0;; ++waited) {
        uint32_t state = s->state.load(std::memory_order_acquire);
        if (state == kReady) return s;
        if (state == kFresh &&
            s->state.compare_exchange_strong(state, kInitialising, std::memory_order_acq_rel)) {
            if (InitShared(s)) {
                s->state.store(kReady, std::memory_order_release);
                return s;
            }
            s->state.store(kFresh, std::memory_order_release);
            munmap(p, sizeof(EventMemory));
            errno = EAGAIN;
            return nullptr;
        }
        if ((state != kFresh && state != kInitialising) || waited >= kReadyWaitMs) {
            // Not one of ours, or its creator died half-way through.
            munmap(p, sizeof(EventMemory));
            errno = state == kInitialising ? ETIMEDOUT : EINVAL;
            return nullptr;
        }
        timespec oneMs{0, 1000000L};
        nanosleep(&oneMs, nullptr);
    }
}

EventMemory* OpenShared(const std::string& name, bool create) {
    if (!ValidName(name)) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string shmName = SharedMemoryName(name);
    for (int attempt = 0;; ++attempt) {
        // Owner only, as a kernel event made with default security is the creator's.
        const int fd = shm_open(shmName.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        EventMemory* s = MapAndInit(fd);
        const int saved = errno;
        close(fd);
        errno = saved;
        if (s || !create || saved != ETIMEDOUT || attempt > 0) return s;
        // Its creator died half-way through setting it up, so nobody can be using it:
        // make a new one in its place once.
        shm_unlink(shmName.c_str());
    }
}

}  // namespace

struct NamedEvent::Shared : EventMemory {};

NamedEvent::~NamedEvent() { Close(); }

bool NamedEvent::Create(const std::string& name) {
    Close();
    shared_ = static_cast<Shared*>(OpenShared(name, true));
    return shared_ != nullptr;
}

bool NamedEvent::Open(const std::string& name) {
    Close();
    shared_ = static_cast<Shared*>(OpenShared(name, false));
    return shared_ != nullptr;
}

void NamedEvent::Close() {
    if (shared_) munmap(shared_, sizeof(Shared));
    shared_ = nullptr;
}

bool NamedEvent::IsOpen() const { return shared_ != nullptr; }

bool NamedEvent::Set() {
    if (!shared_ || !Lock(&shared_->mutex)) return false;
    shared_->signaled = 1;
    pthread_cond_broadcast(&shared_->cond);
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

bool NamedEvent::Reset() {
    if (!shared_ || !Lock(&shared_->mutex)) return false;
    shared_->signaled = 0;
    pthread_mutex_unlock(&shared_->mutex);
    return true;
}

bool NamedEvent::IsSet() const {
    if (!shared_ || !Lock(&shared_->mutex)) return false;
    const bool set = shared_->signaled != 0;
    pthread_mutex_unlock(&shared_->mutex);
    return set;
}

WaitResult NamedEvent::Wait(uint32_t ms) const {
    if (!shared_ || !Lock(&shared_->mutex)) return WaitResult::Failed;
    WaitResult result = WaitResult::Signaled;
    if (!shared_->signaled && ms == 0) {
        // A poll of the state: a timed wait would only go through the kernel for nothing.
        result = WaitResult::Timeout;
    } else if (!shared_->signaled) {
        const timespec deadline = Deadline(ms);
        for (;;) {
            const int rc = pthread_cond_timedwait(&shared_->cond, &shared_->mutex, &deadline);
            if (shared_->signaled) break;
            if (rc == EOWNERDEAD) {
                pthread_mutex_consistent(&shared_->mutex);
                continue;
            }
            if (rc == ETIMEDOUT) {
                result = WaitResult::Timeout;
                break;
            }
            if (rc != 0) {
                // The mutex is not ours after a failed wait other than these.
                return WaitResult::Failed;
            }
        }
    }
    pthread_mutex_unlock(&shared_->mutex);
    return result;
}

const std::string& SubEventName() {
    static const std::string name = [] {
        const char* env = std::getenv("CORVANE_SUBEVENT_NAME");
        return std::string(env && *env ? env : "subEvent");
    }();
    return name;
}

std::string SharedMemoryName(const std::string& eventName) { return "/" + eventName; }

bool RemoveNamedEvent(const std::string& eventName) {
    if (!ValidName(eventName)) {
        errno = EINVAL;
        return false;
    }
    return shm_unlink(SharedMemoryName(eventName).c_str()) == 0;
}
