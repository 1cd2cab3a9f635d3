#pragma once
// The database commands the engine owns: the subsidy procedure twice (lookup and
// saving keep their own parameter values) and the catalogue texts the engine runs.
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

// The data module's connection (DataModule()).
sql::Connection& EngineConnection();

// The engine's query texts, both dialects.
sql::Text RosterQueryText();                 // built from SystemNo and ClientNo
sql::Text GroupLevelQueryText(int groupNo);  // the group's grpLevelNo
sql::Text FreeStationsQueryText();           // bound parameter "Pattern"
sql::Text ServerTimeQueryText();             // column ServerDT
