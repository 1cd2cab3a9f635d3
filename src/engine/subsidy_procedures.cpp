/*
 * Creates, prepares and releases the two commands that the pollers share. Both pointers are null
 * before preparation and after release, which LookupSubsidy tests before use.
 */
#include "engine/subsidy_procedures.h"

#include "engine/engine_queries.h"

std::unique_ptr<sql::StoredProc> sp_GetSubsidy;
std::unique_ptr<sql::StoredProc> sp_SaveSubsidy;
std::mutex SubsidyCommandTurn;

namespace {
const char kSubsidyProcedure[] = "ComPSubsidyMachine;1";

void Prepare(std::unique_ptr<sql::StoredProc>& command) {
    // A repeated call keeps the existing command object and only prepares it again.
    if (!command) command = std::make_unique<sql::StoredProc>(EngineConnection());
    command->Prepare(kSubsidyProcedure);
}
}  // namespace

void PrepareSubsidyCommands() {
    Prepare(sp_GetSubsidy);
    Prepare(sp_SaveSubsidy);
}

void ReleaseSubsidyCommands() {
    sp_GetSubsidy.reset();
    sp_SaveSubsidy.reset();
}
