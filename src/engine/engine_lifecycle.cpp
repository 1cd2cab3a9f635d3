#include "engine/engine_lifecycle.h"

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "engine/card_holds.h"
#include "engine/engine_queries.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/station_table.h"
#include "engine/timing_settings.h"
#include "link/port_objects.h"
#include "link/roster_rules.h"
#include "link/terminal_library.h"
#include "platform/tick.h"

std::unique_ptr<TSubThread> SubThread;

// The setup command holds a roster to the same size as the station table.
static_assert(kMaxStations == kMaxRosterTerminals);

namespace {
bool engineStopped = false;

// What a port's line tells between the calls: network outages, RS-485 mode, noise.
void LogLineEvent(uint16_t port, LineEvent event, const std::string& line, const std::string& why) {
    switch (event) {
        case LineEvent::unreachable:
            LogEngineError(LineUnreachableText(port, line, why));
            break;
        case LineEvent::lost:
            LogEngineError(LineLostText(port, line, why));
            break;
        case LineEvent::back:
            LogEngineError(LineBackText(port, line));
            break;
        case LineEvent::rs485Refused:
            LogEngineError(Rs485RefusedText(port, line, why));
            break;
        case LineEvent::noisy:
            LogEngineError(LineNoisyText(port, line));
            break;
        case LineEvent::settled:
            LogEngineError(LineSettledText(port, line));
            break;
    }
}
}  // namespace

RosterLoad LoadStationTable() {
    if (SubThread && SubThread->Started() && !SubThread->Finished())
        throw std::logic_error("the station table is in use by the polling thread");
    SubStations.clear();
    PaymentHolds.Clear();  // they name entries of the table that goes
    sql::ResultSet rs;
    try {
        rs = EngineConnection().Query(RosterQueryText());
    } catch (const std::exception&) {
        LogEngineError(RosterFailureText());
        return RosterLoad::QueryFailed;
    }

    SetLineEventSink(&LogLineEvent);
    std::vector<TSubStations> table;
    // A port is opened for each of its rows; its failure is logged once.
    std::array<bool, kPortCount> openFailureLogged{};
    table.reserve(std::min<size_t>(rs.RowCount(), kMaxStations));
    try {
        for (size_t row = 0; row < rs.RowCount(); ++row) {
            TSubStations entry;
            const int64_t stationNo = rs.Field(row, "slStationNo").AsInteger();
            entry.StationNo = static_cast<uint16_t>(stationNo);
            try {
                entry.PhysicalNo =
                    static_cast<uint16_t>(rs.Field(row, "slDescription").AsInteger());
            } catch (const sql::Error&) {
                entry.PhysicalNo = 0;
                LogEngineError(PhysicalNoFailureText(entry.StationNo));
            }
            const int64_t com485 = rs.Field(row, "slCom485").AsInteger();
            const int64_t baud = rs.Field(row, "slBaudRate").AsInteger();
            // The thread has kMaxStations record-address slots and the port table kPortCount ports.
            if (table.size() >= static_cast<size_t>(kMaxStations)) {
                LogEngineError(RosterTooLongText(stationNo));
                continue;
            }
            if (!IsPortIndex(com485)) {
                LogEngineError(PortOutOfRangeText(stationNo, com485));
                continue;
            }
            // The port object takes each row's speed, and one it cannot be set to would
            // silence every terminal on that line, not only this one.
            if (!IsLineSpeed(baud)) {
                LogEngineError(BaudRateRefusedText(stationNo, baud));
                continue;
            }
            entry.Com485 = static_cast<uint16_t>(com485);
            entry.BaudRate = static_cast<uint32_t>(baud);
            entry.GroupName = rs.Field(row, "grpName").AsString();
            entry.LoadTick = GetTickCount();
            entry.Status = ssNoConnect;
            entry.FailCount = 0;
            TCvComm* port = CommPorts[entry.Com485].get();
            if (port) {
                port->Baud = entry.BaudRate;
                if (!port->OpenPort()) {
                    entry.Status = ssPortError;
                    if (!openFailureLogged[entry.Com485]) {
                        openFailureLogged[entry.Com485] = true;
                        LogEngineError(PortOpenFailureText(entry.Com485, port->ErrorText));
                    }
                }
            } else {
                entry.Status = ssPortError;
            }
            table.push_back(std::move(entry));
        }
    } catch (...) {
        SubStations = std::move(table);
        throw;
    }
    SubStations = std::move(table);
    return RosterLoad::Loaded;
}

bool StartEngine(StationDisplay* display, MainThreadPost post) {
    if (SubThread) return SubThread->Started() && !SubThread->Finished();
    if (SubStations.empty()) return false;
    if (!SubEvent.IsOpen()) SubEvent.Create(SubEventName());
    engineStopped = false;
    SubThread = std::make_unique<TSubThread>();
    SubThread->SetDisplay(display, std::move(post));
    SubThread->Start();
    return true;
}

bool EngineFormShow(StationDisplay* display, MainThreadPost post) {
    if (LoadStationTable() != RosterLoad::Loaded) return false;
    StartEngine(display, std::move(post));
    return true;
}

void StopEngine() {
    if (!SubThread || engineStopped) return;
    engineStopped = true;
    SubThread->Terminate();
    SleepMs(TimingSettingsSum());
    std::exception_ptr writeError;
    try {
        WriteTimingSettings();
    } catch (...) {
        writeError = std::current_exception();
    }
    SubThread->WaitFor();
    if (writeError) std::rethrow_exception(writeError);
}

void ReleaseEngine() {
    if (SubThread) {
        SubThread->Terminate();
        SubThread->WaitFor();
        SubThread.reset();
    }
    engineStopped = false;
    SubStations.clear();
    PaymentHolds.Clear();
}
