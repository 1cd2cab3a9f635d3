#pragma once
// The subsidy procedure's two commands, which the engine owns: lookup and saving keep
// their own parameter values.
#include <memory>

#include "database/database.h"

// Both bound to "ComPSubsidyMachine;1" by PrepareSubsidyCommands.
extern std::unique_ptr<sql::StoredProc> sp_GetSubsidy;
extern std::unique_ptr<sql::StoredProc> sp_SaveSubsidy;

// The window's creation step: for sp_GetSubsidy and then sp_SaveSubsidy, close the
// command, set "ComPSubsidyMachine;1" and fetch its parameter list, on the data
// module's connection. The first failure is thrown and the second command is then
// not prepared.
void PrepareSubsidyCommands();
// Forgets both commands (before the data module goes).
void ReleaseSubsidyCommands();
