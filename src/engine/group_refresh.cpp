#include "engine/group_refresh.h"

#include <algorithm>
#include <string>

#include "engine/engine_queries.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "platform/tick.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"

namespace {
// The terminal's display has three digits for the count.
constexpr size_t kFreeStationsCap = 999;
}  // namespace

void TSubThread::RefreshStationGroup() {
    // The count is that of the group picked for the first terminal of the table,
    // whichever poller refreshes it.
    const uint16_t row = 0;
    int groupNo = 0;
    try {
        if (row >= SubStations.size()) throw std::out_of_range("station table");
        groupNo = IniFile(SettingsFileName)
                      .ReadInteger("Select Group", std::to_string(SubStations[row].StationNo), 0);
    } catch (const std::exception&) {
        groupNo = 0;
        LogEngineError(GroupReadFailureText(row));
    }

    std::string pattern = "%";
    try {
        sql::ResultSet rs = EngineConnection().Query(GroupLevelQueryText(groupNo));
        if (!rs.Empty()) pattern = rs.Field(0, "grpLevelNo").AsString() + "%";
    } catch (const std::exception&) {
        // pattern is still "%": it is only replaced once the level code is in hand.
        LogEngineError(GroupLevelFailureText(groupNo));
    }

    try {
        sql::ResultSet rs =
            EngineConnection().Query(FreeStationsQueryText(), {{"Pattern", sql::Value(pattern)}});
        FFreeStations = static_cast<uint16_t>(std::min(rs.RowCount(), kFreeStationsCap));
    } catch (const std::exception&) {
        FFreeStations = 0;
        LogEngineError(FreeStationsFailureText(pattern));
    }
    crew_->freeStations = FFreeStations;
}

void RequestGroupRefresh() { LastGroupRefresh = 0; }
