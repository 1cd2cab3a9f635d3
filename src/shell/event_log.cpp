#include "shell/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/text_file.h"
#include "shell/ini_file.h"

std::string LogFileName;
std::string SettingsFileName;

namespace {
constexpr size_t kTrimAbove = 10000;
constexpr size_t kKeepLines = 9999;

std::runtime_error TrimError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

void WriteLogEntry(const std::string& message) {
    IniFile log(LogFileName);
    log.WriteString("Error", FormatLogKey(CurrentClock().Now()), message);
}

void TrimEventLog(const std::string& path) {
    std::lock_guard lock(ProfileFileMutex());
    FolderLock folderLock(path);
    std::string data;
    int err = 0;
    FileRead r = ReadWholeFile(path, data, &err);
    if (r == FileRead::Missing) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw TrimError("Unable to create the event log", path, errno);
        ::close(fd);
        return;
    }
    if (r == FileRead::Failed) throw TrimError("Unable to read the event log", path, err);

    std::vector<std::string> lines = SplitLines(data);
    // The line count is all that matters here: sections are not looked at, so a cut can
    // take the "[Error]" header away and the next entry adds a new one at the end.
    if (lines.size() > kTrimAbove)
        lines.erase(lines.begin(),
                    lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kKeepLines));
    // Written back even when nothing was cut: a log that cannot be rewritten must show
    // now, at start-up, and not at the first error.
    if (!ReplaceFile(path, JoinCrLf(lines)))
        throw TrimError("Unable to rewrite the event log", path, errno);
}
