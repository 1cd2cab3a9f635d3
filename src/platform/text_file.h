#pragma once
// Whole-file reads and replacing writes for the small text files of the service (the
// profile files, the event log, the store). A write never leaves a half-written file
// behind where it can be avoided: it goes to a temporary file in the same folder and
// is renamed over the old one.
#include <sys/types.h>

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

// Holds an exclusive lock on the folder of path while it lives, so that two processes
// (two copies of the service under other names, the service and a tool) that change
// the same file one after the other do not lose each other's changes. Best effort: a
// folder that cannot be opened is simply not locked.
class FolderLock {
  public:
    explicit FolderLock(const std::string& path);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};
