// Loading the station table from the roster, starting the thread and stopping it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <optional>

#include "engine_world.h"
#include "link/serial_line.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

class EngineLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<TermsimProcess>(
            std::vector<std::string>{"--terminal", "1:5", "--terminal", "2:6"});
        w.UsePort(0, sim->DevicePath());
        w.SetStoreValue("ReplyTimeout", "200");
    }
    // Declared first so that it goes last: a poller still running would otherwise
    // reopen the pty name of a simulator that has gone, which a test started
    // meanwhile may have been given.
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
};

TEST_F(EngineLifecycle, RosterFillsTheStationTable) {
    w.UsePort(2, w.dir + "/missing-tty");
    w.AddTerminal(6, "2", 0, 9600);
    w.AddTerminal(5, "1", 0, 19200);  // same port, later in station order
    w.AddTerminal(7, "x7", 2);        // bus address no number, port that does not open
    w.AddTerminal(8, "3", 0);
    w.Exec("update ComStationList set ClientNo = 2 where slStationNo = 8");  // another workstation
    w.Exec("insert into sStationGroup (grpID, grpName, grpLevelNo) values (3, '一楼', '1001')");
    w.Exec(
        "insert into sStationList (slID, grpID) select slID, 3 from ComStationList where "
        "slStationNo = 6");

    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    ASSERT_EQ(SubStations.size(), 3u);
    EXPECT_EQ(SubStations[0].StationNo, 5);
    EXPECT_EQ(SubStations[0].PhysicalNo, 1);
    EXPECT_EQ(SubStations[0].GroupName, "未分组");
    EXPECT_EQ(SubStations[0].Status, ssNoConnect);
    EXPECT_EQ(SubStations[1].StationNo, 6);
    EXPECT_EQ(SubStations[1].GroupName, "一楼[3]");
    EXPECT_EQ(SubStations[1].BaudRate, 9600u);
    EXPECT_EQ(SubStations[2].StationNo, 7);
    EXPECT_EQ(SubStations[2].PhysicalNo, 0);
    EXPECT_EQ(SubStations[2].Com485, 2);
    EXPECT_EQ(SubStations[2].Status, ssPortError);
    for (const auto& e : SubStations) EXPECT_EQ(e.FailCount, 0);
    // The port is opened for each row that names it and keeps the later row's speed.
    EXPECT_EQ(CommPorts[0]->Baud, 9600u);
    EXPECT_TRUE(CommPorts[0]->Opened);
    // The port that did not open is named once, with the reason.
    EXPECT_EQ(w.LogMessages(),
              (std::vector<std::string>{
                  "取得 7 的物理站点号时出现错误。",
                  PortOpenFailureText(2, "no such device: " + w.dir + "/missing-tty")}));
}

// A line that another program holds: its rows show the port error and the log says
// which line and why, once for all its rows.
TEST_F(EngineLifecycle, LineHeldByAnotherProgramIsNamedInTheLog) {
    const kmline::OpenResult held = kmline::OpenLine(sim->DevicePath(), 19200);
    ASSERT_EQ(held.status, kmline::OpenStatus::ok);
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(6, "2", 0);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    kmline::CloseLine(held.fd);
    for (const auto& e : SubStations) EXPECT_EQ(e.Status, ssPortError);
    EXPECT_EQ(w.LogMessages(),
              std::vector<std::string>{PortOpenFailureText(
                  0, "device busy: " + sim->DevicePath() + " is held by another program")});
}

// The service's end closes its lines: the exclusive mode it set does not outlive it
// where another process keeps the device open (termsim holds its pseudo-terminal), so
// that the next service, or an operator's check, can open the line.
TEST_F(EngineLifecycle, ReleaseClosesTheLinesAndClearsTheirExclusiveMode) {
    w.AddTerminal(5, "1", 0);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.display.WaitCycles(1));
    const auto exclusive = [&] {
        const int fd = open(sim->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return -1;
        int on = 0;
        const int r = ioctl(fd, TIOCGEXCL, &on);
        close(fd);
        return r == 0 ? on : -1;
    };
    EXPECT_EQ(exclusive(), 1);
    w.service.Release();
    EXPECT_EQ(exclusive(), 0);
    // Nothing holds its lock either.
    const kmline::OpenResult again = kmline::OpenLine(sim->DevicePath(), 19200);
    EXPECT_EQ(again.status, kmline::OpenStatus::ok);
    kmline::CloseLine(again.fd);
}

TEST_F(EngineLifecycle, RowsTheEngineCannotServeAreRefusedAndNamed) {
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(6, "2", 9);
    w.AddTerminal(7, "3", -1);
    for (int i = 0; i < 256; ++i) w.AddTerminal(1000 + i, std::to_string(10 + i), 0);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    ASSERT_EQ(SubStations.size(), 256u);
    EXPECT_EQ(SubStations.front().StationNo, 5);
    EXPECT_EQ(SubStations.back().StationNo, 1254);
    EXPECT_EQ(w.LogMessages(),
              (std::vector<std::string>{PortOutOfRangeText(6, 9), PortOutOfRangeText(7, -1),
                                        RosterTooLongText(1255)}));
    // The thread's slots cover the whole table.
    TSubThread t;
    EXPECT_EQ(t.FCirclesMax, 255);
    EXPECT_EQ(t.FRecordAddr[255], kNoRecord);
}

// The port object takes the speed of every row that names it: a speed the line cannot
// be set to, last on the port, would fail every exchange of the terminals before it.
TEST_F(EngineLifecycle, RowWithASpeedTheLineCannotTakeIsRefusedAndTheLineServed) {
    WriteDelays(5, 0, 0, 0);
    w.AddTerminal(5, "1", 0, 19200);
    w.AddTerminal(6, "2", 0, 19200);
    w.AddTerminal(7, "3", 0, 0);
    w.AddTerminal(8, "4", 0, 12345);
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(SubStations.size(), 2u);
    EXPECT_EQ(SubStations[1].StationNo, 6);
    EXPECT_EQ(CommPorts[0]->Baud, 19200u);
    EXPECT_EQ(w.LogMessages(),
              (std::vector<std::string>{BaudRateRefusedText(7, 0), BaudRateRefusedText(8, 12345)}));
    for (const char* address : {"1", "2"})
        EXPECT_TRUE(sim->WaitForState(
            address, [](const std::string& s) { return J::JsonInt(s, "replies") >= 2; }))
            << "terminal " << address << " not served";
}

TEST_F(EngineLifecycle, UnreadableRosterIsLoggedAndStartsNothing) {
    w.AddTerminal(5, "1", 0);
    w.Exec("drop table sStationList");
    EXPECT_FALSE(w.Start());
    EXPECT_EQ(SubThread, nullptr);
    EXPECT_TRUE(SubStations.empty());
    EXPECT_EQ(w.LogMessages(), std::vector<std::string>{"取得所有补助机的参数时出现错误。"});
    StopEngine();
    EXPECT_FALSE(std::filesystem::exists(SettingsFileName));
    EXPECT_EQ(J::JsonInt(sim->State("1"), "polls"), 0);
}

TEST_F(EngineLifecycle, RowWithoutAPortStopsTheLoading) {
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(6, "2", 0);
    w.Exec("update ComStationList set slCom485 = null where slStationNo = 6");
    EXPECT_THROW(w.Start(), sql::Error);
    EXPECT_EQ(SubThread, nullptr);
    ASSERT_EQ(SubStations.size(), 1u);
    EXPECT_EQ(SubStations[0].StationNo, 5);
}

// Closing: the stop flag, the pause, the timings written back as they were read, and
// a thread that ends without the window having run its last update.
TEST_F(EngineLifecycle, CloseWritesTheTimingsBackAndStopsWithoutTheWindow) {
    w.AddTerminal(5, "1", 0);
    IniFile ini(SettingsFileName);
    ini.WriteString("Delay Time", "Delay WaitFor", " 5 ");
    ini.WriteString("Delay Time", "Delay Tick", "0x0");  // hexadecimal 0
    // "Delay Interval" and "Delay Write" missing: 50 each.

    // A window thread that queues updates and runs them only when told.
    std::mutex m;
    std::deque<std::function<void()>> queue;
    auto post = [&](std::function<void()> task) {
        std::lock_guard lock(m);
        queue.push_back(std::move(task));
    };
    auto runQueued = [&] {
        std::deque<std::function<void()>> q;
        {
            std::lock_guard lock(m);
            q.swap(queue);
        }
        for (auto& t : q) t();
    };
    ASSERT_TRUE(EngineFormShow(&w.display, post));
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 200 && w.display.Count() == uint64_t(i); ++j) {
            runQueued();
            SleepMs(5);
        }
    }
    ASSERT_GE(w.display.Count(), 5u);
    EXPECT_EQ(DelayWaitFor, 5);
    EXPECT_EQ(DelayTick, 0);
    EXPECT_EQ(DelayInterval, 50);
    EXPECT_EQ(DelayWrite, 50);

    // The window is busy closing and runs no update: the stop must not wait for one.
    const uint64_t shown = w.display.Count();
    StopEngine();
    EXPECT_TRUE(SubThread->Finished());
    runQueued();  // an update queued before the stop runs after it: it does nothing
    EXPECT_EQ(w.display.Count(), shown);
    EXPECT_EQ(ini.ReadString("Delay Time", "Delay WaitFor", ""), "5");
    EXPECT_EQ(ini.ReadString("Delay Time", "Delay Tick", ""), "0");
    EXPECT_EQ(ini.ReadString("Delay Time", "Delay Interval", ""), "50");
    EXPECT_EQ(ini.ReadString("Delay Time", "Delay Write", ""), "50");
    // The thread object stays and keeps its last card record for the window.
    EXPECT_EQ(SubThread->FType, 0);
}

TEST_F(EngineLifecycle, FirstCloseWritesTheDefaults) {
    w.AddTerminal(5, "1", 0);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.display.WaitCycles(1));
    StopEngine();
    IniFile ini(SettingsFileName);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay WaitFor", -1), 100);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Tick", -1), 100);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Interval", -1), 50);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Write", -1), 50);
}

}  // namespace

namespace {

// The window's creation prepares both commands in order; a database that cannot
// describe the procedure stops at the first, and the second stays unprepared.
TEST(EngineCommands, FirstFailureStopsThePreparation) {
    EngineWorld w;
    ASSERT_NE(sp_GetSubsidy, nullptr);
    EXPECT_EQ(sp_GetSubsidy->ProcedureName(), "ComPSubsidyMachine;1");
    EXPECT_FALSE(sp_GetSubsidy->Params().empty());
    ASSERT_NE(sp_SaveSubsidy, nullptr);
    EXPECT_FALSE(sp_SaveSubsidy->Params().empty());

    ReleaseSubsidyCommands();
    w.Exec("delete from sysProcedure where procName = 'ComPSubsidyMachine'");
    SysData->Corvane.Close();
    EXPECT_THROW(PrepareSubsidyCommands(), sql::Error);
    EXPECT_EQ(sp_SaveSubsidy, nullptr);

    // Served all the same: the lookup fails and is answered with 0xAA.
    w.AddTerminal(5, "1", 0);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    TSubThread t;
    t.FCardID = 12;
    const std::optional<IssuePayload> issue = t.LookupSubsidy();
    ASSERT_TRUE(issue);
    EXPECT_EQ(issue->CardStatus, csLookupFailed);
}

}  // namespace
