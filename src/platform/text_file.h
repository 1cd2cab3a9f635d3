#pragma once
// Whole-file reads and replacing writes for the small text files of the service (the
// profile files, the event log, the store). A write never leaves a half-written file
// behind where it can be avoided: it goes to a temporary file in the same folder and
// is renamed over the old one.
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

// Replaces the file's contents with data. Keeps the mode of an existing file and
// writes through a symbolic link to its target. Where the folder refuses a new file
// but the file itself may be written, the file is rewritten in place. False (with
// errno kept) when the file could not be written; the old contents then stay.
// With forcedMode (for example 0600 for a file that holds secrets) the file gets
// exactly that mode, new or not.
bool ReplaceFile(const std::string& path, std::string_view data, int forcedMode = -1);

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
