#pragma once
// What the engine asks the database outside the subsidy procedure: the connection it
// asks on and the texts of its queries, each in both dialects.
#include "database/database.h"

// The data module's connection (DataModule()).
sql::Connection& EngineConnection();

sql::Text RosterQueryText();                 // built from SystemNo and ClientNo
sql::Text GroupLevelQueryText(int groupNo);  // the group's grpLevelNo
sql::Text FreeStationsQueryText();           // bound parameter "Pattern"
sql::Text ServerTimeQueryText();             // column ServerDT
