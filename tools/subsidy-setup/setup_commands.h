#pragma once
// The sub-commands of subsidy-setup that write or show the site's settings. Each takes
// its own arguments (after the sub-command's name), writes what it did to standard
// output and returns the exit code; bad arguments throw UsageError, an operation that
// cannot be done throws SetupError.
#include <optional>
#include <string>
#include <vector>

using Args = std::vector<std::string>;

int RunConnection(const Args& args);
int RunPort(const Args& args);
int RunWorkstation(const Args& args);
int RunCreateDatabase(const Args& args);
int RunShow(const Args& args);
// In site_check.cpp.
int RunCheck(const Args& args);
// In roster_commands.cpp: this workstation and its terminals in the embedded database.
int RunClient(const Args& args);
int RunTerminal(const Args& args);
std::string RosterHelp(const std::string& command);

// The workstation name as the store and the INI files can keep it; throws UsageError.
void CheckWorkstationName(const std::string& name);
// The workstation settings file to write: the one --file names, else the one the
// store names (run as root: only the default beside the store), checked to be one
// that may be written; throws SetupError.
std::string WorkstationFileFor(const std::optional<std::string>& fileOption);
// Writes the name into the file, then points the store at the file.
void WriteWorkstationName(const std::string& name, const std::string& file);

// In trace_command.cpp.
int RunTrace(const Args& args);
std::string TraceCommandHelp();

// The help text of one sub-command; empty for a name that is none.
std::string CommandHelp(const std::string& command);
