#pragma once
// Whole-file reads and replacing writes for the small text files of the service (the
// profile files, the event log, the store). A write never leaves a half-written file
// behind where it can be avoided: it goes to a temporary file in the same folder and
// is renamed over the old one.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

enum class FileRead { Ok, Missing, Failed };

// Larger files are refused rather than read: the service's own files stay far below.
constexpr size_t kMaxFileBytes = 256u << 20;

// Reads the whole of a regular file (anything else fails) of at most maxBytes.
// errnoOut (when given) and errno receive the reason of a failure.
FileRead ReadWholeFile(const std::string& path, std::string& out, int* errnoOut = nullptr,
                       size_t maxBytes = kMaxFileBytes);

// CR LF, CR or LF end a line; a last line without an end still counts, an empty text
// has no lines.
std::vector<std::string> SplitLines(std::string_view text);
// Every line ended by CR LF.
std::string JoinCrLf(const std::vector<std::string>& lines);

// Who may read a file that the service writes.
enum class FileAccess {
    // An existing file keeps its mode, a new one gets 0666 less the umask.
    AsFound,
    // PrivateFileMode(): for files that hold a secret. An existing file gets that mode
    // too, so one with wider rights is narrowed.
    Private,
    // A new file gets PrivateFileMode(), an existing one keeps its mode.
    NewPrivate,
};

// Owner only (0600), or owner and group (0660) where the folder is set up to be
// shared by its group: set-group-ID and group-writable, so that every file made in it
// belongs to that group.
mode_t PrivateFileMode(const std::string& folder);

// Why a file may not be written through the symbolic link at its path.
enum class LinkRefusal {
    Allowed,
    ForeignLink,    // the link, or one it leads to, belongs to another user
    ForeignTarget,  // the file the links lead to belongs to another user
};

// Where a write to path goes: path itself when it is no symbolic link; through links
// only when each of them and the file they lead to belong to the effective user, for
// somebody else's link would let them choose what the service overwrites.
struct WriteTarget {
    std::string path;  // the file written (also for a refusal: the file reached)
    LinkRefusal refusal = LinkRefusal::Allowed;
    uid_t owner = 0;  // owner of the link or file that was refused
    int err = 0;      // the links could not be followed (ELOOP, ...): errno
};
WriteTarget ResolveWriteTarget(const std::string& path);

// Replaces the file's contents with data, with the rights that access gives. Writes
// through a symbolic link only as ResolveWriteTarget allows; a refusal fails with
// errno EPERM and writes nothing. Where the folder refuses a new file but the file
// itself may be written, the file is rewritten in place. False (with errno kept) when
// the file could not be written; the old contents then stay.
bool ReplaceFile(const std::string& path, std::string_view data,
                 FileAccess access = FileAccess::AsFound);

// What tells one state of a file from another: which file stands at the path, its
// size and when it was last changed. Two equal identities mean nobody wrote between.
struct FileIdentity {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path (through a symbolic link); false when none is there.
bool IdentifyFile(const std::string& path, FileIdentity& out);

// Adds data at the end of a regular file, creating a missing one with the rights that
// access gives, and makes it durable. Writes through a symbolic link only as
// ResolveWriteTarget allows (a refusal fails with errno EPERM). On failure the file
// is cut back to its old length and false is returned with errno kept. identity (when
// given) receives the file's identity after the write.
// With sync false the data is left to the kernel (a reader sees it at once; a power
// failure before the kernel writes it out can lose it), for a caller that syncs later.
bool AppendToFile(const std::string& path, std::string_view data, FileIdentity* identity = nullptr,
                  FileAccess access = FileAccess::AsFound, bool sync = true);

// Makes what was written to the file at path durable (fdatasync). False with errno.
bool SyncFile(const std::string& path);

// Creates dir and any missing parents (mode 0755 before umask). True when it exists.
bool MakeDirectories(const std::string& dir);
// The folder part of path ("." when there is none), without a trailing "/".
std::string FolderOf(const std::string& path);

// How long an operation waits for a lock file that another process holds: long
// beyond any operation of the service's own (a rewrite of a full log), short enough
// that a window or a poller behind it goes on. Tests change it.
constexpr std::chrono::milliseconds kFileLockWait{2000};
void SetFileLockWait(std::chrono::milliseconds wait);

// The lock file that guards writes to path: "<name>.lock" beside the file a write
// reaches (through links as ResolveWriteTarget allows; beside the link itself for a
// link that is refused).
std::string LockFileOf(const std::string& path);

// Makes one operation on the file at path whole among the threads of this process
// (inProcess) and among processes (two copies of the service under other names, the
// service and a tool) that change the same file one after the other: it holds
// inProcess and an exclusive lock on the file's lock file while it lives.
//
// Nobody outside the file's users can hold it up: the lock file is made with the
// rights of the files that hold a secret (PrivateFileMode: the owner, and the group of
// a folder shared by its group), opened without following a link and without waiting
// on a FIFO, and one that others than those could open is not used. The lock file is
// only tried, never waited on, while inProcess is held: between tries inProcess is let
// go, so that a thread that reads the file (which needs no lock file) never waits
// behind a lock that another process holds. Where no lock file can be had (a folder
// that refuses a new file, one not fit to use) inProcess alone is held.
class FileLock {
  public:
    FileLock(std::mutex& inProcess, const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // False when another process held the lock file for the whole wait (errno is then
    // EWOULDBLOCK): nothing is held, and the operation fails as a write that cannot be
    // done.
    bool Held() const { return held_; }

  private:
    std::unique_lock<std::mutex> inProcess_;
    int fd_ = -1;
    bool held_ = false;
};
