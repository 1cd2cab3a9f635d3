// The clock check before every lookup, against the embedded database's time and a
// test clock standing in for the PC's.
#include <gtest/gtest.h>

#include <optional>

#include "engine_world.h"
#include "termsim_process.h"
#include "test_clock.h"

namespace {

using J = TermsimProcess;

DateTime Shifted(DateTime dt, int days) { return AddDays(dt, days); }

class EngineClock : public ::testing::Test {
  protected:
    void SetUp() override {
        w.AddTerminal(5, "1", 0);
        ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
        // The load names the port that did not open; what the clock check logs follows.
        loadEntries = w.LogMessages().size();
    }
    // The event log's messages since the roster load.
    std::vector<std::string> ClockLog() {
        std::vector<std::string> log = w.LogMessages();
        log.erase(log.begin(), log.begin() + static_cast<long>(std::min(loadEntries, log.size())));
        return log;
    }
    EngineWorld w;
    size_t loadEntries = 0;
};

TEST_F(EngineClock, OnlyADifferentDateSetsTheClock) {
    const DateTime today = LocalNow();
    struct Case {
        const char* name;
        DateTime pc;
        bool set;
    } cases[] = {
        {"same date, other time of day",
         [&] {
             DateTime d = today;
             d.Hour = d.Hour < 12 ? d.Hour + 6 : d.Hour - 6;
             return d;
         }(),
         false},
        {"the day before", Shifted(today, -1), true},
        {"same month and day, another year",
         [&] {
             DateTime d = today;
             d.Year -= 1;
             if (d.Month == 2 && d.Day == 29) d.Day = 28;
             return d;
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock(c.pc);
        SetCurrentClock(&clock);
        TSubThread t;
        t.CheckClock();
        auto sets = clock.SetCalls();
        if (!c.set) {
            EXPECT_TRUE(sets.empty());
        } else {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_TRUE(SameDate(sets[0], LocalNow()) || SameDate(sets[0], today));
        }
        SetCurrentClock(&w.clock);
    }
    EXPECT_TRUE(ClockLog().empty());
}

TEST_F(EngineClock, ClockThatMayNotBeSetIsLoggedAtEveryCheck) {
    DateTime pc = Shifted(LocalNow(), -3);
    pc.Hour = 23;
    pc.Minute = 59;
    pc.Second = 58;
    // The stepping clock moves on by a millisecond at every reading; from a late
    // millisecond it would pass into the next second before the second check.
    pc.Millisecond = 0;
    SteppingClock clock(pc);
    clock.AllowSet(false);
    SetCurrentClock(&clock);
    TSubThread t;
    t.CheckClock();
    t.CheckClock();
    SetCurrentClock(&w.clock);
    auto log = ClockLog();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& line : log) {
        const std::string head = "设置本机的时间错误。服务器时间为 ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        // Server time "YYYY-MM-DD HH:NN:SS", then the PC's, which did not move.
        EXPECT_EQ(line.substr(head.size() + 19), "，本机时间为 " + FormatYMD(pc) + " 23:59:58。");
        EXPECT_EQ(line.substr(head.size(), 10), FormatYMD(clock.SetCalls().at(0)));
    }
    EXPECT_EQ(clock.SetCalls().size(), 2u);
}

// Without the server's time the card is still served; the thread goes on.
TEST_F(EngineClock, UnreadableServerTimeIsLoggedAndTheLookupGoesOn) {
    SysData->Corvane.Close();
    SysData->Corvane.SetConnectionString("Provider=SQLite;Data Source=" + w.dir + "/gone/none.db");
    TSubThread t;
    t.FCardID = 4660;
    t.FCardTag = 0x14660 & 0xFFFFF;
    t.FCardMonth = 0;
    t.FSubsidyMoney = 7.5f;  // the previous transaction's amount
    const std::optional<IssuePayload> issue = t.LookupSubsidy();
    ASSERT_TRUE(issue);
    EXPECT_EQ(t.FCardStatus, csLookupFailed);
    EXPECT_EQ(issue->CardStatus, csLookupFailed);
    EXPECT_EQ(issue->AmountHundredths, 750u);  // the amount kept from before
    EXPECT_EQ(issue->Month, 12);               // the zero date's month
    auto log = w.LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].rfind("取得服务器时间时出现错误：", 0), 0u)
        << log[log.size() - 2];
    EXPECT_EQ(log.back(), "查找补助错误，CardID = 4660, Subsidy Month in Card = 1899-12-30");
}

// A card report with card number 0 still runs the clock check, on the running thread.
TEST_F(EngineClock, CardNumberZeroStillChecksTheClock) {
    TermsimProcess sim({"--terminal", "1:5"});
    w.UsePort(0, sim.DevicePath());
    WriteDelays(5, 0, 0, 0);
    ReleaseEngine();
    TestClock clock(Shifted(LocalNow(), -1));
    SetCurrentClock(&clock);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim.Command("card 1 0"));
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) { return s.card.FType == 1; }));
    ReleaseEngine();
    SetCurrentClock(&w.clock);
    EXPECT_GE(clock.SetCalls().size(), 1u);
    EXPECT_EQ(J::JsonInt(sim.State("1"), "issues"), 0);
}

}  // namespace
