#pragma once
// The event log beside the executable: an INI file whose section "Error" holds one
// entry per error, keyed by the local time "YYYYMMDDHHNNSSZZZ".
//
// Entries are written by a writer thread of their own, so that the thread that met
// the error (the poller above all) never waits for the file. The writer keeps the
// order of the entries, adds them at the end of the file while "[Error]" is its last
// section, and keeps the file within 10000 lines by the start-up trimming rule.
#include <cstdint>
#include <string>

// Set once while the main window is created, read by both threads afterwards.
extern std::string LogFileName;
extern std::string SettingsFileName;

// Queues one entry for LogFileName, keyed by the current local time (of
// CurrentClock()) at this call, and returns at once; it never touches the file and
// never throws. Every entry keeps a key of its own: one whose millisecond the log
// already holds takes the next free millisecond. When entries cannot be written they
// wait, the newest 10000 at most (older ones are dropped: they are what trimming would
// cut from the file); how many were dropped is the first entry written once writing
// works again.
void WriteLogEntry(const std::string& message);

// Waits until every entry queued before the call is in the file and durable, or until
// the writer has failed once more to write them. True when they are all in; false
// when some still wait or were dropped.
bool FlushEventLog();

// The end of the log's use: flushes, then stops the writer. What still cannot be
// written is dropped and said on standard error. A later WriteLogEntry starts the
// writer again. Also run at process exit.
void CloseEventLog();

// "Unable to write to <path>" while the writer's last attempt failed, else empty.
// The writer also says so on standard error, once when writing starts to fail and
// once when it works again.
std::string EventLogError();
// Entries dropped since the process started: the queue was full, or they could still
// not be written at the close.
uint64_t EventLogDroppedEntries();

// For measurements only: while off, WriteLogEntry returns without queueing anything.
void SetEventLogEnabled(bool enabled);

// Start-up trimming: creates a missing log empty; of a log of more than 10000 lines
// only the last 9999 stay; every line is written back ended by CR LF. Throws
// std::runtime_error when the file can be neither created, read nor rewritten.
void TrimEventLog(const std::string& path);
