#include "common/sys_params.h"
#include "engine/subsidy_commands.h"
#include "sql/queries.h"

sql::Text RosterQueryText() { return sql::queries::Roster(SystemNo, ClientNo); }
sql::Text GroupLevelQueryText(int groupNo) { return sql::queries::GroupLevelNo(groupNo); }
sql::Text FreeStationsQueryText() { return sql::queries::FreeStations; }
sql::Text ServerTimeQueryText() { return sql::queries::ServerTime; }
