/*
 * Loads the station table from the roster, builds the pollers that visit its entries, and stops
 * and frees them. The order is LoadStationTable, StartEngine, StopEngine, then ReleaseEngine;
 * EngineFormShow joins the first two. Pollers refer to stations by their index in SubStations, so
 * the table may not be reloaded while a poller runs and is cleared only after the pollers are
 * gone. SubThread doubles as the sign that pollers exist, and engineStopped keeps a second
 * StopEngine from repeating the pause and the settings write.
 */
#include "engine/engine_lifecycle.h"

#include <algorithm>
#include <array>
#include <cctype>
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
#include "platform/store.h"
#include "platform/tick.h"

std::unique_ptr<TSubThread> SubThread;
std::vector<std::unique_ptr<TSubThread>> OtherPollers;

// The setup command holds a roster to the same size as the station table.
static_assert(kMaxStations == kMaxRosterTerminals);

namespace {
// Set by StopEngine; cleared by a StartEngine that builds pollers and by ReleaseEngine.
bool engineStopped = false;

// What a port's line tells between the calls: network outages, RS-485 mode, noise.
void LogLineEvent(uint16_t port, LineEvent event, const std::string& line, const std::string& why) {
    // There is no default case: a new LineEvent value without a case here would go unlogged.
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

// Control characters of a stored value would break the log entry's line.
std::string Printable(const std::string& value) {
    // Caps the entry at 64 bytes of the stored value; "a", line feed, "b" comes out as "a?b".
    std::string out = value.substr(0, 64);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}
}  // namespace

std::vector<TSubThread*> Pollers() {
    // The pointers are borrowed and dangle once ReleaseEngine has run, so a list must not be kept
    // across it.
    std::vector<TSubThread*> all;
    if (SubThread) all.push_back(SubThread.get());
    for (const auto& p : OtherPollers) all.push_back(p.get());
    return all;
}

TSubThread* PollerOf(uint16_t row) {
    // binary_search needs each poller's rows in ascending order; StartEngine's per-line lists are,
    // because it fills them in table order.
    for (TSubThread* p : Pollers())
        if (std::binary_search(p->Rows().begin(), p->Rows().end(), row)) return p;
    return nullptr;
}

PollerLayout ReadPollerLayout() {
    std::string value;
    try {
        RegKey key;
        if (key.OpenKeyReadOnly(kPortsKeyPath) && key.ValueExists("Pollers"))
            value = key.ReadString("Pollers");
    } catch (const std::exception&) {
        // A store that cannot be read leaves the default, as it does for the ports.
        return PollerLayout::Single;
    }
    // Case is ignored but blanks are not: "Per-Line" is accepted, " per-line" is logged and taken
    // as single. The log gets the value as stored.
    std::string lower = value;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "per-line") return PollerLayout::PerLine;
    if (!value.empty() && lower != "single") LogEngineError(PollersRefusedText(Printable(value)));
    return PollerLayout::Single;
}

RosterLoad LoadStationTable() {
    // Pollers that have finished do not block a reload; one still running would see its entries
    // vanish.
    for (TSubThread* p : Pollers())
        if (p->Started() && !p->Finished())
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

    // Set before the first OpenPort, so that line events raised while ports open reach the log.
    SetLineEventSink(&LogLineEvent);
    // Filled aside and moved into SubStations at the end, or in the catch below when a row throws,
    // so the rows before the bad one are kept.
    std::vector<TSubStations> table;
    // A port is opened for each of its rows; its failure is logged once.
    std::array<bool, kPortCount> openFailureLogged{};
    table.reserve(std::min<size_t>(rs.RowCount(), kMaxStations));
    try {
        for (size_t row = 0; row < rs.RowCount(); ++row) {
            TSubStations entry;
            const int64_t stationNo = rs.Field(row, "slStationNo").AsInteger();
            entry.StationNo = static_cast<uint16_t>(stationNo);
            // Only this field has its own catch: a bad physical number becomes 0 and the row
            // stays, whereas a bad station number, port or speed ends the load.
            try {
                entry.PhysicalNo =
                    static_cast<uint16_t>(rs.Field(row, "slDescription").AsInteger());
            } catch (const sql::Error&) {
                entry.PhysicalNo = 0;
                LogEngineError(PhysicalNoFailureText(entry.StationNo));
            }
            // Port and speed are both read before the refusals below, so a null in either stops
            // the load even in a row past the table's limit.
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
            // A port that is missing or does not open still leaves its row in the table, marked
            // ssPortError; only the refusals above drop a row.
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
    // A repeated call builds nothing and tells whether the first poller still runs; after
    // StopEngine it is false until ReleaseEngine has reset SubThread.
    if (SubThread) return SubThread->Started() && !SubThread->Finished();
    if (SubStations.empty()) return false;
    if (!SubEvent.IsOpen()) SubEvent.Create(SubEventName());
    engineStopped = false;
    OtherPollers.clear();
    if (ReadPollerLayout() == PollerLayout::PerLine) {
        // Each line's rows in table order, which is station order; a row of no port
        // (none is loaded so) would get a poller of its own.
        std::array<std::vector<uint16_t>, kPortCount + 1> lines;
        // Entries on ports 2, 0, 2 give lines[0] = {1} and lines[2] = {0, 2}: SubThread then
        // serves port 0 and OtherPollers gets the poller for port 2.
        for (size_t i = 0; i < SubStations.size() && i < kMaxStations; ++i)
            lines[std::min<size_t>(SubStations[i].Com485, kPortCount)].push_back(
                static_cast<uint16_t>(i));
        auto crew = std::make_shared<PollerCrew>();
        for (auto& rows : lines) {
            if (rows.empty()) continue;
            auto poller = std::make_unique<TSubThread>(std::move(rows), crew);
            if (!SubThread)
                SubThread = std::move(poller);
            else
                OtherPollers.push_back(std::move(poller));
        }
    } else {
        SubThread = std::make_unique<TSubThread>();
    }
    uint16_t pollerNo = 0;
    // Numbers and displays are set on all pollers before the first one starts, so no thread runs
    // with them unset.
    for (TSubThread* p : Pollers()) {
        p->PollerNo = pollerNo++;
        p->SetDisplay(display, post);
    }
    for (TSubThread* p : Pollers()) p->Start();
    return true;
}

bool EngineFormShow(StationDisplay* display, MainThreadPost post) {
    // Must not be called while pollers run: LoadStationTable would throw std::logic_error.
    if (LoadStationTable() != RosterLoad::Loaded) return false;
    StartEngine(display, std::move(post));
    return true;
}

void StopEngine() {
    if (!SubThread || engineStopped) return;
    engineStopped = true;
    // All stop flags are set before the pause, so the pollers wind down side by side during it.
    for (TSubThread* p : Pollers()) p->Terminate();
    SleepMs(TimingSettingsSum());
    std::exception_ptr writeError;
    try {
        WriteTimingSettings();
    } catch (...) {
        // The error is held back so that the threads are still waited for. As engineStopped is
        // already set, a second call does not retry the write.
        writeError = std::current_exception();
    }
    for (TSubThread* p : Pollers()) p->WaitFor();
    if (writeError) std::rethrow_exception(writeError);
}

void ReleaseEngine() {
    // Flagging all pollers before waiting for the first lets them finish together instead of one
    // after another.
    for (TSubThread* p : Pollers()) p->Terminate();
    for (TSubThread* p : Pollers()) p->WaitFor();
    // The pollers go before SubStations, because their row lists index it. With no pollers this
    // only clears state, so a repeated call does no harm.
    OtherPollers.clear();
    SubThread.reset();
    engineStopped = false;
    SubStations.clear();
    PaymentHolds.Clear();
}
