// The free-station count of the first terminal's group, as every poll carries it.
#include <gtest/gtest.h>

#include "engine_world.h"
#include "termsim_process.h"

namespace {

class EngineGroupRefresh : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "1:5"});
        w.UsePort(0, sim->DevicePath());
        w.SetStoreValue("ReplyTimeout", "200");
        w.AddTerminal(5, "1", 0);
        w.AddTerminal(6, "2", 0);
        WriteDelays(5, 0, 0, 0);
        Group(1, "1001");
        Group(2, "1001001");
        Group(3, "1002");
        Group(4, "10'01");  // a level code that would break a query it was spliced into
    }
    void Group(int id, const std::string& level) {
        std::string quoted;
        for (char c : level) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        w.Exec("insert into jsStationGroup (grpID, grpName, grpLevelNo) values (" +
               std::to_string(id) + ", 'G" + std::to_string(id) + "', '" + quoted + "')");
    }
    // n water-saving stations in a group, with a status.
    void Stations(int group, int n, int status = 0, int systemNo = 64) {
        w.Exec(
            "insert into ComStationList (slID, slStationNo, slSystemNo, slKind, slStatus) "
            "with recursive k(i) as (select 1 union all select i + 1 from k where i < " +
            std::to_string(n) + ") select " + std::to_string(nextID) + " + i, " +
            std::to_string(nextID) + " + i, " + std::to_string(systemNo) + ", 50000, " +
            std::to_string(status) + " from k");
        w.Exec("insert into jsStationList (slID, grpID) select slID, " + std::to_string(group) +
               " from ComStationList where slID > " + std::to_string(nextID) +
               " and slID <= " + std::to_string(nextID + n));
        nextID += n;
    }
    void Choose(int stationNo, int group) {
        IniFile(SettingsFileName).WriteInteger("Select Group", std::to_string(stationNo), group);
    }

    int nextID = 1000;
    // Declared first so that it goes last: a poller still running would otherwise
    // reopen the pty name of a simulator that has gone, which a test started
    // meanwhile may have been given.
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
};

TEST_F(EngineGroupRefresh, CountsTheChosenGroupAndTheGroupsBelowIt) {
    Stations(1, 2);
    Stations(2, 3);
    Stations(3, 4);
    Stations(4, 1);
    Stations(1, 5, 4);     // in use: not counted
    Stations(1, 6, 0, 1);  // not water-saving stations
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    struct Case {
        int group;
        uint16_t count;
    } cases[] = {{0, 10}, {1, 5}, {2, 3}, {3, 4}, {4, 1}, {99, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        if (c.group) Choose(5, c.group);
        TSubThread t;
        EXPECT_EQ(t.FFreeStations, c.count);
        // Left one period back, so the first visit to index 0 refreshes again.
        EXPECT_GE(GetTickCount() - LastGroupRefresh.load(), 60000u);
        EXPECT_LT(GetTickCount() - LastGroupRefresh.load(), 65000u);
    }
    // Only the first terminal's choice counts.
    Choose(5, 3);
    Choose(6, 1);
    EXPECT_EQ(TSubThread().FFreeStations, 4);
    EXPECT_TRUE(w.LogMessages().empty());
}

TEST_F(EngineGroupRefresh, MoreThan999StationsCount999) {
    Stations(1, 1000);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    EXPECT_EQ(TSubThread().FFreeStations, 999);
    Stations(1, 500);
    EXPECT_EQ(TSubThread().FFreeStations, 999);
}

TEST_F(EngineGroupRefresh, FailuresAreLoggedAndReplacedByDefaults) {
    Stations(1, 7);
    Choose(5, 1);
    // The table is empty: group 0, message 1 with index 0, and "%" counts everything.
    {
        TSubThread t;
        EXPECT_EQ(t.FFreeStations, 7);
        EXPECT_EQ(w.LogMessages(),
                  std::vector<std::string>{"取得FCirclesNo = 0 的逻辑站点号时出现错误。"});
    }
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    // The count fails: message 3 with the chosen group's pattern, and 0.
    w.Exec("alter table jsStationList rename to jsStationListGone");
    EXPECT_EQ(TSubThread().FFreeStations, 0);
    EXPECT_EQ(w.LogMessages().back(), "取得grpLevelNo = 1001% 的相关未使用节水站点时出现错误。");
    // The level code cannot be read either: message 2, then message 3 with "%".
    w.Exec("alter table jsStationGroup rename to jsStationGroupGone");
    EXPECT_EQ(TSubThread().FFreeStations, 0);
    auto log = w.LogMessages();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 2], "取得grpID = 1 的相关节水站点出现错误。");
    EXPECT_EQ(log.back(), "取得grpLevelNo = % 的相关未使用节水站点时出现错误。");
}

// The cycle refreshes at its visit to index 0: right after the start, then not again
// within the minute, and at once after the operator's choice sets LastGroupRefresh 0.
TEST_F(EngineGroupRefresh, CycleRefreshesAtIndexZero) {
    Stations(1, 2);
    Stations(3, 4);
    Choose(5, 1);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    TSubThread t;
    ASSERT_EQ(t.FFreeStations, 2);
    Stations(1, 1);
    t.RunCycle();  // index 0: due, as the creation's refresh left it
    EXPECT_EQ(t.FFreeStations, 3);
    EXPECT_LT(GetTickCount() - LastGroupRefresh.load(), 60000u);
    Stations(1, 1);
    t.RunCycle();  // index 1
    t.RunCycle();  // index 0 again, within the minute: no refresh
    EXPECT_EQ(t.FFreeStations, 3);
    Choose(5, 3);
    LastGroupRefresh = 0;
    t.RunCycle();  // index 1: only index 0 refreshes
    EXPECT_EQ(t.FFreeStations, 3);
    t.RunCycle();
    EXPECT_EQ(t.FFreeStations, 4);
}

// Pollers of one crew (one per line) refresh once per period between them: the one
// that comes to its first row when the period is over refreshes, the others carry the
// count it left without asking the database.
TEST_F(EngineGroupRefresh, CrewOfLinePollersRefreshesOncePerPeriod) {
    Stations(1, 2);
    Choose(5, 1);
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    auto crew = std::make_shared<PollerCrew>();
    TSubThread a({0}, crew);
    ASSERT_EQ(a.FFreeStations, 2);
    Stations(1, 1);
    TSubThread b({1}, crew);  // takes the count a read, asks nothing
    EXPECT_EQ(b.FFreeStations, 2);
    a.RunCycle();  // due, as the creation left it: a refreshes
    EXPECT_EQ(a.FFreeStations, 3);
    // The count can no longer be read; b comes within the period and carries a's.
    w.Exec("alter table jsStationList rename to jsStationListGone");
    b.RunCycle();
    EXPECT_EQ(b.FFreeStations, 3);
    EXPECT_TRUE(w.LogMessages().empty());
    // The operator's choice: the next poller at its first row refreshes, once.
    RequestGroupRefresh();
    b.RunCycle();
    a.RunCycle();
    EXPECT_EQ(b.FFreeStations, 0);
    EXPECT_EQ(a.FFreeStations, 0);
    EXPECT_EQ(w.LogMessages(),
              std::vector<std::string>{"取得grpLevelNo = 1001% 的相关未使用节水站点时出现错误。"});
}

}  // namespace
