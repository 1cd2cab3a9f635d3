#pragma once
// The sub-commands of subsidy-setup that write or show the site's settings. Each takes
// its own arguments (after the sub-command's name), writes what it did to standard
// output and returns the exit code; bad arguments throw UsageError, an operation that
// cannot be done throws SetupError.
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

// The help text of one sub-command; empty for a name that is none.
std::string CommandHelp(const std::string& command);
