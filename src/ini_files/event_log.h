#pragma once
// The event log beside the executable: an INI file whose section "Error" holds one
// entry per error, keyed by the local time "YYYYMMDDHHNNSSZZZ".
#include <string>

// Set once while the main window is created, read by both threads afterwards.
extern std::string LogFileName;
extern std::string SettingsFileName;

// Writes one entry with the current local time (of CurrentClock()) as its key.
// Two entries in the same millisecond share a key: the later replaces the earlier.
// Throws IniWriteError when the file cannot be written.
void WriteLogEntry(const std::string& message);

// Start-up trimming: creates a missing log empty; of a log of more than 10000 lines
// only the last 9999 stay; every line is written back ended by CR LF. Throws
// std::runtime_error when the file can be neither created, read nor rewritten.
void TrimEventLog(const std::string& path);
