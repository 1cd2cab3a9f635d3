#include "engine/engine_queries.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/subsidy_procedures.h"
#include "platform/clock.h"

void TSubThread::CheckClock() {
    // Two pollers that both find the date wrong would set the clock twice.
    std::lock_guard turn(SubsidyCommandTurn);
    DateTime server;
    try {
        sql::ResultSet rs = EngineConnection().Query(ServerTimeQueryText());
        if (rs.Empty()) throw sql::Error("no row");
        server = rs.Field(0, "ServerDT").AsDateTime();
    } catch (const std::exception& e) {
        // Without the server's time the card is still served; the next report tries again.
        LogEngineError(ServerTimeFailureText(e.what()));
        return;
    }
    Clock& clock = CurrentClock();
    if (SameDate(server, clock.Now())) return;
    if (!clock.SetLocalTime(server)) LogEngineError(ClockSetFailureText(server, clock.Now()));
}
