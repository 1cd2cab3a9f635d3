/*
 * Binds the engine to the data module's connection and the query catalogue; SystemNo and ClientNo
 * are read at each call, so the roster text follows their current values.
 */
#include "engine/engine_queries.h"

#include "data_module/data_module.h"
#include "database/query_catalogue.h"
#include "site_data/system_params.h"

sql::Connection& EngineConnection() { return DataModule().Corvane; }

sql::Text RosterQueryText() { return sql::queries::Roster(SystemNo, ClientNo); }
sql::Text GroupLevelQueryText(int groupNo) { return sql::queries::GroupLevelNo(groupNo); }
sql::Text FreeStationsQueryText() { return sql::queries::FreeStations; }
sql::Text ServerTimeQueryText() { return sql::queries::ServerTime; }
