/*
 * Looks at what stands at a path before subsidy-setup writes there and refuses it with a
 * SetupError when it is not fit. The checks all start in LookAt, which settles the kind of file
 * and is stricter when the effective user is root. The store check ends there, while the
 * workstation and database checks go on to read contents: the whole text of the one, the first 16
 * bytes of the other. None of them changes the file; only SetModeNoFollow does, through a
 * descriptor it opens itself.
 */
#include "target_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/text_file.h"
#include "setup_store.h"

namespace {

// Far beyond any workstation settings file; a larger file is no such file.
constexpr size_t kMaxWorkstationFileBytes = 1u << 20;

enum class Found { None, File };

// What stands at path: nothing, or a plain file (st filled). Anything else (a link as
// root, a folder, a device, a FIFO, a file with other names as root) is refused with
// what, the kind of file expected, in the message.
Found LookAt(const std::string& path, const std::string& what, struct stat& st) {
    // lstat describes a link itself and stat what it leads to, so the link test below can only
    // hold for root; other users are judged by the link's target.
    const bool root = RunByRoot();
    const int rc = root ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (rc != 0) {
        // Missing, or in a folder that cannot be looked into: the write itself says so.
        return Found::None;
    }
    if (S_ISLNK(st.st_mode))
        throw SetupError(path + " is a symbolic link; run as root, subsidy-setup writes " +
                         "through no link, since the operators may change where it leads: " +
                         "remove it (rm " + path + ") or name the " + what + " itself");
    if (!S_ISREG(st.st_mode))
        throw SetupError(path + " is not a plain file (" +
                         (S_ISDIR(st.st_mode)    ? "a folder"
                          : S_ISFIFO(st.st_mode) ? "a FIFO"
                          : S_ISCHR(st.st_mode)  ? "a device"
                                                 : "not a file") +
                         "), so it is no " + what + "; nothing was written");
    // A plain file normally has a link count of 1. At 2 or more, writing here would also change
    // the file under its other name.
    if (root && st.st_nlink > 1)
        throw SetupError(path + " has " + std::to_string(st.st_nlink) +
                         " names (hard links); run as root, subsidy-setup writes no file " +
                         "that is also another: remove it, or name the " + what + " itself");
    return Found::File;
}

// Cuts spaces and tabs only. The result points into the caller's string, which must outlive it.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The line number (from 1) of the first line that no INI file holds, 0 when none.
size_t FirstForeignLine(const std::string& text) {
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = TrimBlanks(lines[i]);
        // A UTF-8 byte order mark may stand before the first line only; blanks after it are
        // trimmed again so that "[" or ";" is still found in front.
        if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF") t = TrimBlanks(t.substr(3));
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        if (t.front() == '[' && t.back() == ']') continue;
        // A key needs at least one character before the "=": "name=" passes, "=5" does not. With
        // "[a]", "k=1" and "hello" as the lines, the third falls through and 3 is returned.
        if (t.find('=') != std::string_view::npos && t.front() != '=') continue;
        return i + 1;
    }
    return 0;
}

}  // namespace

bool RunByRoot() { return ::geteuid() == 0; }

void CheckStoreTarget(const std::string& path) {
    struct stat st {};
    LookAt(path, "store", st);
}

void CheckWorkstationTarget(const std::string& path) {
    struct stat st {};
    if (LookAt(path, "workstation settings file", st) == Found::None) return;
    std::string text;
    int err = 0;
    const FileRead read = ReadWholeFile(path, text, &err, kMaxWorkstationFileBytes);
    // A file that went away after LookAt saw it counts as none yet, which is allowed.
    if (read == FileRead::Missing) return;
    if (read == FileRead::Failed) {
        // The limit is 1,048,576 bytes. Either the read's error or the size seen by LookAt is
        // enough to report the file as too large rather than unreadable.
        if (err == EFBIG || st.st_size > static_cast<off_t>(kMaxWorkstationFileBytes))
            throw SetupError(path + " is too large to be a workstation settings file; nothing " +
                             "was written: name another file with --file");
        throw SetupError("cannot read " + path + ": " + std::strerror(err));
    }
    if (text.find('\0') != std::string::npos)
        throw SetupError(path + " holds binary data, so it is no workstation settings file; " +
                         "nothing was written: remove it, or name another file with --file");
    if (const size_t line = FirstForeignLine(text))
        throw SetupError(
            path + " is not a workstation settings file (line " + std::to_string(line) +
            " is neither a [section], a key=value nor a comment); nothing was " +
            "written: remove it if it is not needed, or name another file with " + "--file");
}

void CheckDatabaseTarget(const std::string& path) {
    struct stat st {};
    if (LookAt(path, "database", st) == Found::None) return;
    // An empty file has no header to compare, yet SQLite takes it as an empty database, so it
    // passes before the read.
    if (st.st_size == 0) return;
    // O_NONBLOCK keeps the open from waiting for a writer should a FIFO stand here by now.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SetupError("cannot read " + path + ": " + std::strerror(errno));
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    char head[sizeof kHeader] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // A file shorter than 16 bytes gives a short read and is refused like a wrong header. The
    // comparison includes the closing NUL, so the text alone is not enough.
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kHeader, sizeof head) != 0)
        throw SetupError(path + " is not an SQLite database; nothing was written: remove it " +
                         "if it is not needed, or build the database in another file");
}

// Looks first by itself because CheckDatabaseTarget accepts a missing file, which here is an
// error.
void CheckExistingDatabase(const std::string& path) {
    struct stat st {};
    if (LookAt(path, "database", st) == Found::None)
        throw SetupError("the database file " + path +
                         " does not exist (or this user may not look into its folder): build "
                         "it with subsidy-setup create-database " +
                         path + " --use");
    CheckDatabaseTarget(path);
}

void SetModeNoFollow(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // Kind and mode both go through the one descriptor, so the file that was checked is the file
    // that gets the mode, whatever the path names meanwhile.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, mode) != 0) {
        // The error is saved before close can overwrite errno. A file of the wrong kind sets no
        // errno of its own, so EINVAL stands in for it.
        const int err = fd < 0 || S_ISREG(st.st_mode) ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        throw SetupError("cannot give " + path + " its mode: " + std::strerror(err));
    }
    ::close(fd);
}
