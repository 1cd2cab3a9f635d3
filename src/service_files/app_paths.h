#pragma once
// Where the running executable stands, and where its event log and settings file live:
// they follow its name, in the folder of the service's files.
#include <string>

// Full path of the running executable, from /proc/self/exe.
std::string ExecutablePath();
// The folder of path with its trailing "/".
std::string ExtractFilePath(const std::string& path);
// Replaces the last extension of the file name of path (a name without one gets ext
// appended): ChangeFileExt("/opt/a/svc", ".ini") is "/opt/a/svc.ini".
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// The folder in which the service keeps the files named after its executable. Empty
// (the default): beside the executable, as a copy in a folder of its own has them. The
// installed service has a folder built in, since its own folder is root's: nothing that
// carries its capability may stand where an operator can write.
void SetServiceFilesFolder(const std::string& folder);
const std::string& ServiceFilesFolder();
// The file named after exePath with ext, in the service's files folder:
// ServiceFilePath("/opt/a/svc", ".log") is "/opt/a/svc.log" beside the executable and
// "/var/opt/a/svc.log" with the folder "/var/opt/a".
std::string ServiceFilePath(const std::string& exePath, const std::string& ext);
// The folder (with its trailing "/") of the files named after exePath.
std::string ServiceFilesFolderFor(const std::string& exePath);
