#include "ini_files/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ini_files/ini_file.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/text_file.h"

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

void WriteLogEntry(const std::string& message) {
    // Card numbers and amounts, no secret: a site that opened an existing log to a
    // reader keeps it so.
    IniFile log(LogFileName, FileAccess::NewPrivate);
    log.WriteString("Error", FormatLogKey(CurrentClock().Now()), message);
}

void TrimEventLog(const std::string& path) {
    std::lock_guard lock(ProfileFileMutex());
    FolderLock folderLock(path);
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
