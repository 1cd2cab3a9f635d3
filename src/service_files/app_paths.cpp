/*
 * Builds the service's file paths by text operations alone; only ExecutablePath asks the system.
 * One process-wide folder string, empty until SetServiceFilesFolder stores a value, decides
 * whether files go there or beside the executable. No lock guards it, so it has to be set before
 * other threads build paths.
 */
#include "service_files/app_paths.h"

#include <unistd.h>

#include <climits>

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the returned count sets the length; a failure gives an empty
    // path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    // An executable replaced while running is still the one whose files we keep.
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

std::string ExtractFilePath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const size_t slash = path.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "/opt/a.b/svc" with ".ini" gives
    // "/opt/a.b/svc.ini".
    if (dot == std::string::npos || dot < nameStart) return path + ext;
    return path.substr(0, dot) + ext;
}

namespace {

std::string& FilesFolder() {
    static std::string folder;
    return folder;
}

}  // namespace

void SetServiceFilesFolder(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    FilesFolder() = f;
}

const std::string& ServiceFilesFolder() { return FilesFolder(); }

std::string ServiceFilesFolderFor(const std::string& exePath) {
    const std::string& folder = FilesFolder();
    if (folder.empty()) return ExtractFilePath(exePath);
    // The setter strips trailing slashes but keeps a lone "/", which must not become "//".
    return folder == "/" ? folder : folder + "/";
}

std::string ServiceFilePath(const std::string& exePath, const std::string& ext) {
    const std::string name = exePath.substr(ExtractFilePath(exePath).size());
    return ServiceFilesFolderFor(exePath) + ChangeFileExt(name, ext);
}
