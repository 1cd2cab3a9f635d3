#pragma once
// The subsidy procedure's two commands, which the engine owns: lookup and saving keep
// their own parameter values.
#include <memory>
#include <mutex>

#include "database/database.h"

// Both bound to "ComPSubsidyMachine;1" by PrepareSubsidyCommands.
extern std::unique_ptr<sql::StoredProc> sp_GetSubsidy;
extern std::unique_ptr<sql::StoredProc> sp_SaveSubsidy;
// A command keeps its parameter values and outputs between calls, and the pollers of
// several lines share both: a poller holds this from a command's first SetParam to
// its last GetParam (a save's question whether a record is stored included), and
// while it checks the clock. The connection takes its own lock for each call.
extern std::mutex SubsidyCommandTurn;

// The window's creation step: for sp_GetSubsidy and then sp_SaveSubsidy, close the
// command, set "ComPSubsidyMachine;1" and fetch its parameter list, on the data
// module's connection. The first failure is thrown and the second command is then
// not prepared.
void PrepareSubsidyCommands();
// Forgets both commands (before the data module goes).
void ReleaseSubsidyCommands();
