#pragma once
// Where the running executable stands; the event log and the settings file live
// beside it and follow its name.
#include <string>

// Full path of the running executable, from /proc/self/exe.
std::string ExecutablePath();
// The folder of path with its trailing "/".
std::string ExtractFilePath(const std::string& path);
// Replaces the last extension of the file name of path (a name without one gets ext
// appended): ChangeFileExt("/opt/a/svc", ".ini") is "/opt/a/svc.ini".
std::string ChangeFileExt(const std::string& path, const std::string& ext);
