#include "engine/subsidy_procedures.h"

#include "common/system_params.h"
#include "data_module/data_module.h"
#include "database/query_catalogue.h"

std::unique_ptr<sql::StoredProc> sp_GetSubsidy;
std::unique_ptr<sql::StoredProc> sp_SaveSubsidy;

namespace {
const char kSubsidyProcedure[] = "ComPSubsidyMachine;1";

void Prepare(std::unique_ptr<sql::StoredProc>& command) {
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

sql::Connection& EngineConnection() { return DataModule().Corvane; }

sql::Text RosterQueryText() { return sql::queries::Roster(SystemNo, ClientNo); }
sql::Text GroupLevelQueryText(int groupNo) { return sql::queries::GroupLevelNo(groupNo); }
sql::Text FreeStationsQueryText() { return sql::queries::FreeStations; }
sql::Text ServerTimeQueryText() { return sql::queries::ServerTime; }
