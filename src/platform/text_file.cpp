#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

namespace {

bool WriteAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void CloseKeepErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The folder part of a link's target is the link's own folder when it is relative.
std::string LinkDestination(const std::string& link, const std::string& contents) {
    if (!contents.empty() && contents[0] == '/') return contents;
    return FolderOf(link) + "/" + contents;
}

bool RewriteInPlace(const std::string& path, std::string_view data, int mode) {
    // The path was checked to be no link; one put there since is not followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Narrowed where we own the file; where we do not, its owner chose its rights.
    if (mode >= 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
    if (!WriteAll(fd, data) || ::ftruncate(fd, static_cast<off_t>(data.size())) != 0 ||
        ::fsync(fd) != 0) {
        CloseKeepErrno(fd);
        return false;
    }
    return ::close(fd) == 0;
}

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.device = static_cast<unsigned long long>(st.st_dev);
    id.inode = static_cast<unsigned long long>(st.st_ino);
    id.size = static_cast<unsigned long long>(st.st_size);
    id.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

// Closes fd after a write in place; identity (when given) receives what the write left.
// False (errno kept) when the close failed or the file's identity could not be had.
bool CloseWritten(int fd, FileIdentity* identity) {
    struct stat after {};
    const bool known = ::fstat(fd, &after) == 0;
    if (::close(fd) != 0) return false;
    if (identity) {
        if (!known) return false;
        *identity = IdentityOf(after);
    }
    return true;
}

// The file a write to path may change: the path itself, or where its links lead as
// ResolveWriteTarget allows. False with errno (EPERM for a refused link) when none.
bool AllowedTarget(const std::string& path, std::string& target) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    WriteTarget resolved = ResolveWriteTarget(path);
    if (resolved.err != 0 || resolved.refusal != LinkRefusal::Allowed) {
        errno = resolved.err != 0 ? resolved.err : EPERM;
        return false;
    }
    target = std::move(resolved.path);
    return true;
}

}  // namespace

FileRead ReadWholeFile(const std::string& path, std::string& out, int* errnoOut, size_t maxBytes) {
    out.clear();
    auto fail = [&](int err) {
        if (errnoOut) *errnoOut = err;
        errno = err;
        return FileRead::Failed;
    };
    // Non-blocking open: a FIFO put where a settings file should be must not hang us.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            if (errnoOut) *errnoOut = err;
            return FileRead::Missing;
        }
        return fail(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return fail(err);
    }
    if (static_cast<uintmax_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return fail(EFBIG);
    }
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            out.clear();
            return fail(err);
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            out.clear();
            return fail(EFBIG);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return FileRead::Ok;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
    size_t total = 0;
    for (const auto& l : lines) total += l.size() + 2;
    std::string out;
    out.reserve(total);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool MakeDirectories(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    const std::string parent = FolderOf(dir);
    if (parent != dir && parent != "." && !MakeDirectories(parent)) return false;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return true;
}

mode_t PrivateFileMode(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) &&
        (st.st_mode & S_IWGRP))
        return 0660;
    return 0600;
}

WriteTarget ResolveWriteTarget(const std::string& path) {
    WriteTarget t;
    const uid_t me = ::geteuid();
    std::string p = path;
    bool viaLink = false;
    // As many links as the kernel itself follows.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        t.path = p;
        // Missing, or in a folder we cannot look into: the write itself then says so.
        if (::lstat(p.c_str(), &st) != 0) return t;
        if (!S_ISLNK(st.st_mode)) {
            if (viaLink && st.st_uid != me) {
                t.refusal = LinkRefusal::ForeignTarget;
                t.owner = st.st_uid;
            }
            return t;
        }
        if (st.st_uid != me) {
            t.refusal = LinkRefusal::ForeignLink;
            t.owner = st.st_uid;
            return t;
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
            t.err = n < 0 ? errno : ENAMETOOLONG;
            return t;
        }
        p = LinkDestination(p, std::string(buf, static_cast<size_t>(n)));
        viaLink = true;
    }
    t.err = ELOOP;
    return t;
}

bool ReplaceFile(const std::string& path, std::string_view data, FileAccess access) {
    std::string target;
    if (!AllowedTarget(path, target)) return false;
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        // Never put a file in place of a folder, a device or a FIFO (nor write through a
        // link that appeared since the check).
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // A read-only file stays read-only: renaming over it would get round that.
    if (exists && ::access(target.c_str(), W_OK) != 0) return false;

    const std::string folder = FolderOf(target);
    const bool makePrivate =
        access == FileAccess::Private || (access == FileAccess::NewPrivate && !exists);
    const mode_t mode = makePrivate ? PrivateFileMode(folder)
                        : exists    ? (old.st_mode & 07777)
                                    : 0666;

    static std::atomic<unsigned> counter{0};
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + base + "." + std::to_string(::getpid()) + "." +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        // Private from the first byte on: the final mode is set below, never wider.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    makePrivate ? (mode & 0600) : mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that refuses new files may still hold a file we may write.
        if (exists && (errno == EACCES || errno == EPERM))
            return RewriteInPlace(target, data, makePrivate ? static_cast<int>(mode) : -1);
        return false;
    }
    if (exists) {
        // The new file takes the old one's owner (this fails unless we are root, which is
        // no loss of data). A private file keeps the group it was made with, the shared
        // folder's or ours: another group the old file had would be given a secret.
        (void)::fchown(fd, old.st_uid, makePrivate ? static_cast<gid_t>(-1) : old.st_gid);
    }
    // The umask must not change what was chosen; a new file as found keeps it.
    if (exists || makePrivate) (void)::fchmod(fd, mode);
    if (!WriteAll(fd, data) || ::fsync(fd) != 0) {
        CloseKeepErrno(fd);
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

namespace {

std::atomic<long long> lockWaitMs{kFileLockWait.count()};

// The lock file of target, opened for locking, or -1 where none can be used. Never
// made to follow a link or to wait on a FIFO; an existing one is taken as it is found
// (never changed: it may be anybody's file under that name) and only when nobody but
// its owner and the folder's sharing group can open it.
int OpenLockFile(const std::string& lockPath) {
    const std::string folder = FolderOf(lockPath);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return -1;
    const bool shared = S_ISDIR(dir.st_mode) && (dir.st_mode & S_ISGID) && (dir.st_mode & S_IWGRP);
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const mode_t mode = PrivateFileMode(folder);
    int fd = ::open(lockPath.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        // The umask must not narrow the group's share of it.
        (void)::fchmod(fd, mode);
        return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(lockPath.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    const bool fit = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0007) == 0 &&
                     ((st.st_mode & 0070) == 0 || (shared && st.st_gid == dir.st_gid));
    if (!fit) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void SetFileLockWait(std::chrono::milliseconds wait) { lockWaitMs = wait.count(); }

std::string LockFileOf(const std::string& path) {
    // For a link that will be refused, the link's own folder: the folder of somebody
    // else's file is theirs.
    const WriteTarget target = ResolveWriteTarget(path);
    const bool followed = target.err == 0 && target.refusal == LinkRefusal::Allowed;
    return (followed ? target.path : path) + ".lock";
}

FileLock::FileLock(std::mutex& inProcess, const std::string& path)
    : inProcess_(inProcess, std::defer_lock) {
    fd_ = OpenLockFile(LockFileOf(path));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs.load());
    for (;;) {
        inProcess_.lock();
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // A file system without locks: the process lock alone, as without a lock file.
            ::close(fd_);
            fd_ = -1;
            break;
        }
        inProcess_.unlock();
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            ::close(fd_);
            fd_ = -1;
            errno = EWOULDBLOCK;
            return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
    held_ = true;
}

FileLock::~FileLock() {
    // Closing lets go of the lock file's lock, before the process lock.
    if (fd_ >= 0) ::close(fd_);
}

bool IdentifyFile(const std::string& path, FileIdentity& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = IdentityOf(st);
    return true;
}

namespace {

// The file a write in place may change: as ResolveWriteTarget allows, opened without
// following a link put there since, and without blocking on a FIFO. -1 with errno.
int OpenForWriteInPlace(const std::string& path, int flags, FileAccess access) {
    std::string target;
    if (!AllowedTarget(path, target)) return -1;
    flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // Made only below, with the mode chosen for it.
    int fd = ::open(target.c_str(), flags & ~O_CREAT);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
        const mode_t mode =
            access == FileAccess::AsFound ? 0666 : PrivateFileMode(FolderOf(target));
        fd = ::open(target.c_str(), flags | O_EXCL, mode);
        // Made by somebody else meanwhile: theirs, as found.
        if (fd < 0 && errno == EEXIST)
            fd = ::open(target.c_str(), flags & ~O_CREAT);
        else if (fd >= 0 && access != FileAccess::AsFound)
            (void)::fchmod(fd, mode);
    } else if (fd >= 0 && access == FileAccess::Private) {
        (void)::fchmod(fd, PrivateFileMode(FolderOf(target)));
    }
    return fd;
}

}  // namespace

bool AppendToFile(const std::string& path, std::string_view data, FileIdentity* identity,
                  FileAccess access, bool sync) {
    const int fd = OpenForWriteInPlace(path, O_WRONLY | O_APPEND | O_CREAT, access);
    if (fd < 0) return false;
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        const int err = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = err;
        return false;
    }
    if (!WriteAll(fd, data) || (sync && ::fdatasync(fd) != 0)) {
        // Half a line left at the end would join the next entry's line.
        const int saved = errno;
        (void)::ftruncate(fd, before.st_size);
        ::close(fd);
        errno = saved;
        return false;
    }
    return CloseWritten(fd, identity);
}

bool SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    if (::fdatasync(fd) != 0) {
        CloseKeepErrno(fd);
        return false;
    }
    return ::close(fd) == 0;
}
