#include "app/service_lifetime.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#include "data_module/data_module.h"
#include "database/database.h"
#include "engine/engine.h"
#include "link/frame_trace.h"
#include "link/port_objects.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "service_files/app_paths.h"
#include "service_files/event_log.h"
#include "site_data/client_info.h"
#include "site_data/lookup_lists.h"
#include "site_data/system_params.h"

namespace {

// The state it brings up is process-wide: a second lifetime would release it under
// the first.
std::atomic<bool> g_alive{false};

std::string ExecutableOf(const ServiceStart& start) {
    return start.executablePath.empty() ? ExecutablePath() : start.executablePath;
}

// Why the server refused a connection of this start-up, where the database layer could
// say it: each reason once, as soon as the log has its name.
void LogConnectionRefusals() {
    if (!SysData) return;
    for (const std::string& reason : SysData->Refusals)
        WriteLogEntry("数据库连接被拒绝：" + reason);
    SysData->Refusals.clear();
}

}  // namespace

std::string ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

ServiceLifetime::ServiceLifetime() {
    if (g_alive.exchange(true)) throw std::logic_error("the service is already brought up");
    CreatePortTable();
}

ServiceLifetime::~ServiceLifetime() {
    Release();
    g_alive = false;
}

StartResult ServiceLifetime::Start(ServiceStart start) {
    if (start.clock) {
        SetCurrentClock(start.clock);
        clockInstalled_ = true;
    }

    if (start.openedDataModule) {
        SysData = std::move(start.openedDataModule);
    } else {
        if (!start.dialog) throw std::logic_error("a start without a connection needs the dialog");
        SysData = std::make_unique<TSysData>();
        SysData->DataModuleCreate(*start.dialog);
        // Nothing after this can run without the database; the log still says why the
        // server refused, where that is known.
        if (SysData->TerminationRequested) {
            if (!SysData->Refusals.empty()) {
                LogFileName = ServiceFilePath(ExecutableOf(start), ".log");
                LogConnectionRefusals();
            }
            return StartResult::NoConnection;
        }
    }

    LoadSystemParams(1);
    SysData->LoadWorkstationIdentity();
    LoadClientInfo();

    if (start.createWindow) start.createWindow();
    try {
        SubEvent.Create(SubEventName());
        if (start.windowCreation) start.windowCreation();
        const std::string exe = ExecutableOf(start);
        LogFileName = ServiceFilePath(exe, ".log");
        SettingsFileName = ServiceFilePath(exe, ".ini");
        // Beside the event log; off for every port until the store switches one on.
        StartFrameTrace(ServiceFilePath(exe, ".trace"));
        LogConnectionRefusals();
        PrepareSubsidyCommands();
    } catch (...) {
        CurrentMessageBoxes().ShowError(ErrorText(std::current_exception()));
    }

    TrimEventLog(LogFileName);
    return StartResult::Started;
}

bool ServiceLifetime::FirstShowing(StationDisplay* display, MainThreadPost post) {
    try {
        return EngineFormShow(display, std::move(post));
    } catch (const sql::Error& e) {
        WriteLogEntry(e.what());
        return false;
    }
}

void ServiceLifetime::Closing() { StopEngine(); }

void ServiceLifetime::StopPolling() { ReleaseEngine(); }

void ServiceLifetime::Release() {
    if (released_) return;
    released_ = true;
    ReleaseEngine();
    ReleaseSubsidyCommands();
    delete LookupDict;
    LookupDict = nullptr;
    SysData.reset();
    ReleasePortTable();
    StopFrameTrace();
    // The poller has stopped: what it and the release logged is written before the end.
    CloseEventLog();
    if (clockInstalled_) SetCurrentClock(nullptr);
    clockInstalled_ = false;
}
