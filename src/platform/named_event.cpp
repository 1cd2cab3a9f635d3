#include "platform/named_event.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#ifndef CORVANE_OPERATORS_GROUP
#define CORVANE_OPERATORS_GROUP "corvane"
#endif

// The object outlives the processes that use it, so that "subevent set" can leave the
// event signalled after it exits, as a program holding the event open would.
//
// The operators of a site take turns at the PC (a shift change, a service that
// crashed and is started again by the next one): the event is theirs together, owned
// by whoever made it, of the operators' group and open to that group only (0660).
// Another local user can create an object of that name before we do (/dev/shm is
// empty after every boot), and whoever can write the object can hold the service's
// traffic, so only an object that the operators alone can open is taken: its owner an
// operator, its group theirs, its mode 0660. A new object is made complete under a
// name of its own and then linked into place, so that nobody ever sees it half made.
// A process of a user outside the operators' group (a developer's, a test's) keeps an
// event of that user's own, open to nobody else (0600).
// There is no lock in the object: a lock that another process holds could stall the
// poller, and a flag that is only loaded and stored needs none. Waiters sleep in the
// kernel (a futex), never on the memory itself, so that an owner who shrinks the
// object is seen by the size check that comes before every touch of it.

namespace {

constexpr uint32_t kFresh = 0;           // a new object is all zero bytes: ready but unmarked
constexpr uint32_t kReady = 0x53554245;  // "SUBE"
constexpr mode_t kOwnMode = 0600;        // owner only, as a kernel event made with
                                         // default security is its creator's
constexpr mode_t kSharedMode = 0660;     // its owner and the operators' group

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

// The operators' group, when this process is one of its members; else nobody shares.
struct Sharing {
    std::string group;  // empty: the event is this user's own
    gid_t gid = 0;
};

bool InGroups(gid_t gid, const std::vector<gid_t>& groups) {
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

Sharing EventSharing() {
    const std::string name = OperatorsGroupName();
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return {};
    const gid_t gid = found->gr_gid;
    std::vector<gid_t> mine(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!mine.empty())
        mine.resize(static_cast<size_t>(
            std::max(::getgroups(static_cast<int>(mine.size()), mine.data()), 0)));
    if (::getegid() != gid && !InGroups(gid, mine)) return {};
    return {name, gid};
}

// Whether user uid is one of the operators: root, or a member of their group.
bool IsOperator(uid_t uid, gid_t gid) {
    if (uid == 0 || uid == ::geteuid()) return true;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (found->pw_gid == gid) return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return false;
    }
    groups.resize(static_cast<size_t>(n));
    return InGroups(gid, groups);
}

// Makes a new, complete object (sized, of the operators' group where it is shared,
// with its final mode) under a name of its own, and links it in at path. The open
// object, or -1 with errno (EEXIST: one is there already).
int PublishNewObject(const std::string& eventName, const std::string& path,
                     const Sharing& sharing) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string own = "." + eventName + "." + std::to_string(::getpid()) + "." +
                                std::to_string(counter.fetch_add(1));
        const int fd = ::shm_open(SharedMemoryName(own).c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnMode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        const bool shared = !sharing.group.empty();
        // The umask must not take the owner's or the group's rights away.
        const bool made = (!shared || ::fchown(fd, static_cast<uid_t>(-1), sharing.gid) == 0) &&
                          ::fchmod(fd, shared ? kSharedMode : kOwnMode) == 0 &&
                          ::ftruncate(fd, kObjectSize) == 0 &&
                          ::link(SharedMemoryPath(own).c_str(), path.c_str()) == 0;
        const int err = errno;
        ::shm_unlink(SharedMemoryName(own).c_str());
        if (made) return fd;
        ::close(fd);
        errno = err;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

namespace {

// Whose the object is and who may open it decide whether it is taken; what was seen
// goes into info.
EventProblem OwnerRefusal(const struct stat& st, const Sharing& sharing, EventProblemInfo& info) {
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.mode = st.st_mode & 07777;
    info.size = st.st_size;
    const bool ours = st.st_uid == ::geteuid();
    if (sharing.group.empty()) return ours ? EventProblem::Ok : EventProblem::NotOwner;
    if (!IsOperator(st.st_uid, sharing.gid)) return EventProblem::NotOwner;
    // Our own object that nobody else could open yet (left by a run outside the
    // group) is handed to the group; anybody else's must be the group's already.
    if (ours && (st.st_mode & 07777) == kOwnMode) return EventProblem::Ok;
    if (st.st_gid != sharing.gid) return EventProblem::WrongGroup;
    return EventProblem::Ok;
}

// What stands at the object's path, for an object we could not even open (err): tells
// another user's object from a system failure. err is left for System only.
EventProblem UnopenedRefusal(int& err, const Sharing& sharing, EventProblemInfo& info) {
    struct stat st {};
    if (::lstat(info.path.c_str(), &st) != 0) return EventProblem::System;
    const int seen = err;
    err = 0;
    const EventProblem owner = OwnerRefusal(st, sharing, info);
    if (owner != EventProblem::Ok) return owner;
    if (st.st_uid != ::geteuid() && seen == EACCES) return EventProblem::NotOwner;
    if (!S_ISREG(st.st_mode)) return EventProblem::NotAnEvent;
    if (seen == EACCES) return EventProblem::WrongMode;
    err = seen;
    return EventProblem::System;
}

// The checks of an opened object before it is mapped: its owner, its kind, its mode
// (an operator's own 0600 object is handed to the group here) and its size (an empty
// one, left by a creator that died before it could size it, is sized: twice is
// harmless). err is set for System.
EventProblem CheckOpenedObject(int fd, const Sharing& sharing, EventProblemInfo& info, int& err) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
        return EventProblem::System;
    }
    const EventProblem owner = OwnerRefusal(st, sharing, info);
    if (owner != EventProblem::Ok) return owner;
    if (!S_ISREG(st.st_mode)) return EventProblem::NotAnEvent;
    const bool shared = !sharing.group.empty();
    if ((st.st_mode & 07777) != (shared ? kSharedMode : kOwnMode)) {
        if (!shared || st.st_uid != ::geteuid() || (st.st_mode & 07777) != kOwnMode)
            return EventProblem::WrongMode;
        if (::fchown(fd, static_cast<uid_t>(-1), sharing.gid) != 0 ||
            ::fchmod(fd, kSharedMode) != 0) {
            err = errno;
            return EventProblem::System;
        }
        info.group = sharing.gid;
        info.mode = kSharedMode;
    }
    if (st.st_size == 0) {
        if (::ftruncate(fd, kObjectSize) != 0) {
            err = errno;
            return EventProblem::System;
        }
        info.size = kObjectSize;
    } else if (st.st_size != kObjectSize) {
        return EventProblem::WrongSize;
    }
    return EventProblem::Ok;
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
    const Sharing sharing = EventSharing();
    problem_.operators = sharing.group;

    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = -1;
        if (create) {
            // Linked in whole, so that an object somebody else put there is never taken
            // for one we made; two creators of ours both end up below with the one object.
            fd = PublishNewObject(name, problem_.path, sharing);
            if (fd < 0 && errno != EEXIST) return refuse(EventProblem::System, errno);
        }
        if (fd < 0) {
            fd = ::shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                int err = errno;
                if (err == ENOENT && create) continue;  // removed in between: make it
                if (err == ENOENT) return refuse(EventProblem::System, err);
                const EventProblem why = UnopenedRefusal(err, sharing, problem_);
                return refuse(why, err);
            }
        }
        int err = 0;
        EventProblem why = CheckOpenedObject(fd, sharing, problem_, err);
        if (why == EventProblem::Ok) why = MapObject(fd, err);
        if (why == EventProblem::Ok) return true;
        ::close(fd);
        return refuse(why, err);
    }
    // Made and removed again under our hands each time.
    return refuse(EventProblem::System, EAGAIN);
}

EventProblem NamedEvent::MapObject(int fd, int& err) {
    void* p = ::mmap(nullptr, sizeof(EventMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        err = errno;
        return EventProblem::System;
    }
    auto* s = static_cast<Shared*>(p);
    shared_ = s;
    fd_ = fd;
    // Mapped now: from here on every touch is checked against a shrink.
    uint32_t state = kFresh;
    if (Intact() && (s->state.compare_exchange_strong(state, kReady, std::memory_order_acq_rel) ||
                     state == kReady))
        return EventProblem::Ok;
    const bool shrunk = damaged_.load();
    ::munmap(p, sizeof(EventMemory));
    shared_ = nullptr;
    fd_ = -1;
    damaged_ = false;
    return shrunk ? EventProblem::Shrunk : EventProblem::NotAnEvent;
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

std::string OperatorsGroupName() {
    const char* env = std::getenv("CORVANE_OPERATORS_GROUP");
    return env && *env ? env : CORVANE_OPERATORS_GROUP;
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
