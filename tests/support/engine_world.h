#pragma once
// The world an engine test runs in: a TestWorld (its own folder, store, pause event
// name and embedded database) with the service started in it as the program starts
// it, its settings file, event log and clock, and the real engine inside it.
//
//   EngineWorld w;
//   TermsimProcess sim({"--terminal", "1:5"});
//   w.UsePort(0, sim.DevicePath());
//   w.AddTerminal(5, "1", 0);
//   w.AddCard(4660, 12.34);
//   ASSERT_TRUE(w.Start());
//   w.display.WaitFor([](const Snapshot& s) { return s.status == ssCardFound; });
//
// Header-only, shared by the engine's integration tests, the soak, the window tests and
// the benchmarks.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/service_lifetime.h"
#include "data_module/data_module.h"
#include "engine/engine.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/terminal_dates.h"
#include "engine/terminal_status.h"
#include "engine/timing_settings.h"
#include "event_log_file.h"
#include "link/port_objects.h"
#include "link/terminal_library.h"
#include "platform/clock.h"
#include "platform/gbk.h"
#include "platform/named_event.h"
#include "platform/store.h"
#include "platform/tick.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"
#include "site_data/system_params.h"
#include "sqlite_file.h"
#include "test_clock.h"
#include "test_world.h"

// What the display saw at one hand-off.
struct Snapshot {
    uint16_t circlesNo = 0;
    uint16_t stationNo = 0;
    uint8_t status = 0;
    uint8_t failCount = 0;
    CardRecord card;
    uint32_t recordAddr = 0;
    uint16_t freeStations = 0;
};

// Records every hand-off, inline on the polling thread (it then stands still for as
// long as the hook runs, as it would for the window).
class RecordingDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit& v) override {
        Snapshot s;
        s.circlesNo = v.Row;
        const TSubStations& e = SubStations.at(v.Row);
        s.stationNo = e.StationNo;
        s.status = e.Status;
        s.failCount = e.FailCount;
        s.card = v.Card;
        s.recordAddr = v.RecordAddr;
        s.freeStations = v.FreeStations;
        std::function<void(const Snapshot&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(s);
        std::lock_guard lock(mutex_);
        ++count_;
        history_.push_back(s);
        if (history_.size() > 20000) history_.pop_front();
        cv_.notify_all();
    }
    // Runs on the polling thread inside every hand-off, before it is recorded.
    void SetHook(std::function<void(const Snapshot&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    uint64_t Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::deque<Snapshot> History() {
        std::lock_guard lock(mutex_);
        return history_;
    }
    // Waits until a hand-off recorded after this call satisfies pred.
    bool WaitFor(const std::function<bool(const Snapshot&)>& pred, int timeoutMs = 15000) {
        std::unique_lock lock(mutex_);
        uint64_t seen = count_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            uint64_t fresh = count_ - seen;
            size_t from = history_.size() > fresh ? history_.size() - fresh : 0;
            for (size_t i = from; i < history_.size(); ++i)
                if (pred(history_[i])) return true;
            seen = count_;
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                fresh = count_ - seen;
                from = history_.size() > fresh ? history_.size() - fresh : 0;
                for (size_t i = from; i < history_.size(); ++i)
                    if (pred(history_[i])) return true;
                return false;
            }
        }
    }
    // Waits for n more hand-offs.
    bool WaitCycles(uint64_t n, int timeoutMs = 15000) {
        std::unique_lock lock(mutex_);
        uint64_t target = count_ + n;
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return count_ >= target; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void(const Snapshot&)> hook_;
    uint64_t count_ = 0;
    std::deque<Snapshot> history_;
};

class EngineWorld {
  public:
    // The service started as the program starts it, on the world's database, with
    // workstation WS1 as client 1 and a clock that starts at clockStart.
    explicit EngineWorld(DateTime clockStart = LocalNow())
        : dir(world.Dir()),
          storePath(world.StoreFile()),
          dbPath(world.MakeDatabase()),
          clock(clockStart) {
        auto dataModule = std::make_unique<TSysData>();
        dataModule->Corvane.SetConnectionString("Provider=SQLite;Data Source=" + dbPath);
        dataModule->Corvane.Open();
        // The card parameters and identifier mark that the start-up reads, so that it
        // starts without a message.
        const auto exec = [&](const std::string& sql) { dataModule->Corvane.Execute({sql, sql}); };
        exec("insert into ComClient (ClientNo, ClientName) values (1, 'WS1')");
        exec("insert into ComCardType (crdVersion, crdArithmetic) values (5, 0)");
        exec("insert into comconfig (cfgname, cfgvalue) values ('pmark', '2')");
        exec("insert into ComPersonInfo (piID, piName) values (1, '张三')");
        world.SetWorkstation("WS1");
        // No port index may reach this machine's real serial ports.
        for (int i = 0; i < kPortCount; ++i) UsePort(i, dir + "/no-port-" + std::to_string(i));

        ServiceStart start;
        start.openedDataModule = std::move(dataModule);
        start.clock = &clock;
        start.executablePath = dir + "/subsidy-service";
        service.Start(std::move(start));
        SubEvent.Reset();
        LastGroupRefresh = 0;
    }

    ~EngineWorld() {
        service.Release();
        // The terminal library keeps its devices beyond the port objects.
        for (int i = 0; i < kPortCount; ++i) Close_Com(static_cast<uint16_t>(i));
        SubEvent.Reset();
    }

    void Exec(const std::string& sql) { SysData->Corvane.Execute({sql, sql}); }
    int64_t QueryInt(const std::string& sql) {
        sql::ResultSet rs = SysData->Corvane.Query({sql, sql});
        return rs.Empty() ? -1 : rs.Field(0, size_t{0}).AsInteger();
    }

    // Port index i is the device at path. The reply check is termsim's (it fills the
    // header and the check bytes), so that the checked path is what the tests run;
    // "none" for a peer that does not.
    void UsePort(int i, const std::string& path, const std::string& check = "strict") {
        RegKey key(storePath);
        if (!key.OpenKey("Software\\Corvane\\Ports", true)) throw std::runtime_error("store");
        key.WriteString("COM" + std::to_string(i + 1), path);
        key.WriteString("COM" + std::to_string(i + 1) + "Check", check);
    }
    void SetStoreValue(const std::string& name, const std::string& value) {
        RegKey key(storePath);
        if (!key.OpenKey("Software\\Corvane\\Ports", true)) throw std::runtime_error("store");
        key.WriteString(name, value);
    }

    void AddTerminal(int stationNo, const std::string& description, int com485, int baud = 19200) {
        Exec(
            "insert into ComStationList (slStationNo, slStationName, slDescription, slCom485, "
            "slBaudRate, slSystemNo, slKind, ClientNo) values (" +
            std::to_string(stationNo) + ", 'T" + std::to_string(stationNo) + "', '" + description +
            "', " + std::to_string(com485) + ", " + std::to_string(baud) + ", 1, 3, 1)");
    }

    // A card of person 1 in use, with a plan of amount for the current month.
    void AddCard(int cardID, double amount) {
        Exec("insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (" +
             std::to_string(cardID) + ", 'NO" + std::to_string(cardID) + "', 1, 0)");
        Exec(
            "insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (1, strftime('%Y-%m', "
            "'now', 'localtime'), " +
            std::to_string(amount) + ")");
    }

    // From here on the engine reaches its database through connectionString (a TDS test
    // server's on the world's database): the connection opens anew and the engine's two
    // commands are prepared on it.
    void Reconnect(const std::string& connectionString) {
        ReleaseSubsidyCommands();
        SysData->Corvane.SetConnectionString(connectionString);
        SysData->Corvane.SetConnectTimeout(5);
        SysData->Corvane.Open();
        PrepareSubsidyCommands();
    }

    bool Start(StationDisplay* d = nullptr) { return EngineFormShow(d ? d : &display, nullptr); }

    // The keys and values of the event log's entries, in file order, once everything
    // logged so far is written.
    std::vector<std::pair<std::string, std::string>> LogEntries() {
        FlushEventLog();
        return EventLogFileEntries(LogFileName);
    }
    std::vector<std::string> LogMessages() {
        std::vector<std::string> out;
        for (auto& entry : LogEntries()) out.push_back(std::move(entry.second));
        return out;
    }
    bool LogHas(const std::string& text) {
        for (const auto& m : LogMessages())
            if (m == text) return true;
        return false;
    }
    size_t LogCountStartingWith(const std::string& prefix) {
        size_t n = 0;
        for (const auto& m : LogMessages())
            if (m.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    TestWorld world;
    ServiceLifetime service;
    std::string dir, storePath, dbPath;
    SteppingClock clock;
    RecordingDisplay display;
};

// Runs a program and returns its exit code.
inline int RunProgram(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The four timings, as an operator would have written them into the settings file.
inline void WriteDelays(int waitFor, int tick, int interval, int write) {
    IniFile ini(SettingsFileName);
    ini.WriteInteger("Delay Time", "Delay WaitFor", waitFor);
    ini.WriteInteger("Delay Time", "Delay Tick", tick);
    ini.WriteInteger("Delay Time", "Delay Interval", interval);
    ini.WriteInteger("Delay Time", "Delay Write", write);
}
