#pragma once
// The query texts of the service and of subsidy-setup, in both dialects (the SQLite
// back end also runs a few of its own: its connection settings and its lookup of
// procedure bodies and parameters). The Transact-SQL texts are the ones the
// card system's server, its traces and its administrators' scripts know, and go to it
// unchanged; each SQLite text returns the same rows on the same data.
#include <optional>

#include "database/database.h"

namespace sql::queries {

// Terminal roster of one workstation: slStationNo, slDescription, slCom485, slBaudRate,
// grpName ("name[grpID]" or "未分组"), in station-number order.
Text Roster(int systemNo, int clientNo);

// Level code of a water-saving station group: grpLevelNo.
Text GroupLevelNo(int grpID);
// Water-saving stations not in use (slStatus 0..3) whose group's level code is LIKE the
// bound parameter ":Pattern": one row (slStatus) per station.
extern const Text FreeStations;

// The server's current local date and time: one row, column ServerDT.
extern const Text ServerTime;

// LoadClientInfo: the client number of workstation ":A"; card version and arithmetic;
// the identifier mark.
extern const Text ClientNoByName;
extern const Text CardTypeInfo;
extern const Text PMark;

// Whether a terminal's subsidy record is stored: one row, column Stored, the number of
// records of address ":Address" in the terminal, card ":CardID" and card transaction
// count ":CardCount", the three by which the subsidy procedure knows a record. Asked
// before a save whose answer was lost is sent again.
extern const Text RecordStored;

// One entry "无效[1]" with number 1, for a list that a system number does not have.
extern const Text LookupPlaceholder;

// The lookup list query (columns iName, iNo) of list index 0..8 for a system number;
// none where the list is not loaded from the database (list 7 outside system 2, an index
// outside 0..8).
std::optional<Text> LookupList(int index, int systemNo);

}  // namespace sql::queries
