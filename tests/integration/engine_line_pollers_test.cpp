// A poller per line (store value Pollers = "per-line") through the real engine,
// termsim on two pseudo-terminals and the embedded database: each line is swept by
// itself in station order, one line's poller standing still does not hold the other,
// cards are served on both at once and each record saved once, one card at both
// lines is paid once, a wrong date sets the clock once, a slow database holds only the
// lines that wait for it, and the pause event stops every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/card_holds.h"
#include "engine_world.h"
#include "tds_server.h"
#include "termsim_process.h"
#include "test_clock.h"

namespace {

using J = TermsimProcess;

// Stations 1, 3, 5 on line 0 and 2, 4, 6 on line 1 (bus addresses 1 to 3 on each), so
// that the table's order takes the lines in turn.
const int kLine0[] = {1, 3, 5};
const int kLine1[] = {2, 4, 6};
int LineOf(int station) { return station % 2 == 1 ? 0 : 1; }

// Lets a display hook on one poller's thread wait for what another poller's hook sees.
class Gate {
  public:
    void Note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        cv_.notify_all();
    }
    bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

class LinePollers : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int line = 0; line < 2; ++line) {
            ledger[line] = w.dir + "/ledger" + std::to_string(line) + ".jsonl";
            const int* stations = line == 0 ? kLine0 : kLine1;
            std::vector<std::string> args{"--ledger", ledger[line]};
            for (int a = 1; a <= 3; ++a) {
                args.push_back("--terminal");
                args.push_back(std::to_string(a) + ":" + std::to_string(stations[a - 1]));
            }
            sims[line] = std::make_unique<TermsimProcess>(args);
            w.UsePort(line, sims[line]->DevicePath());
            for (int a = 1; a <= 3; ++a) w.AddTerminal(stations[a - 1], std::to_string(a), line);
        }
        w.SetStoreValue("ReplyTimeout", "200");
        w.SetStoreValue("Pollers", "per-line");
        WriteDelays(2, 0, 0, 0);
    }

    // A card of a person of its own, with a plan of amount for the current month.
    void AddPersonCard(int person, int cardID, double amount) {
        const std::string pi = std::to_string(person);
        w.Exec("insert into ComPersonInfo (piID, piName) values (" + pi + ", 'P" + pi + "')");
        w.Exec("insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (" +
               std::to_string(cardID) + ", 'NO" + std::to_string(cardID) + "', " + pi + ", 0)");
        w.Exec("insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (" + pi +
               ", strftime('%Y-%m', 'now', 'localtime'), " + std::to_string(amount) + ")");
    }
    // Presents card at bus address `address` of line.
    bool Present(int line, int address, int cardID) {
        return sims[line]->CommandSync("card " + std::to_string(address) + " " +
                                       std::to_string(cardID) + " --balance 10000 --count 5");
    }
    long long Counter(int line, int address, const char* key) {
        return J::JsonInt(sims[line]->State(std::to_string(address)), key);
    }
    bool WaitCounter(int line, int address, const char* key, long long n) {
        return sims[line]->WaitForState(
            std::to_string(address), [&](const std::string& s) { return J::JsonInt(s, key) >= n; });
    }
    long LinePolls(int line) { return sims[line]->TotalPolls(); }

    // Declared first so that they go last (see engine_cycle_test.cpp).
    std::unique_ptr<TermsimProcess> sims[2];
    EngineWorld w;
    std::string ledger[2];
};

// Each line has its poller, over its own rows; while line 1's poller stands still in
// a display hand-off, line 0's goes on sweeping its terminals, in station order.
TEST_F(LinePollers, EachLineIsSweptByItselfInStationOrder) {
    Gate gate;
    int line0Visits = 0;
    bool held = false, heldThrough = false;
    w.display.SetHook([&](const Snapshot& s) {
        if (LineOf(s.stationNo) == 0) {
            gate.Note([&] { ++line0Visits; });
            return;
        }
        bool holdNow = false;
        gate.Note([&] {
            holdNow = !held;
            held = true;
        });
        if (!holdNow) return;
        int from = 0;
        gate.Note([&] { from = line0Visits; });
        // Two sweeps of line 0 while this poller waits here.
        const bool through = gate.WaitUntil([&] { return line0Visits >= from + 6; });
        gate.Note([&] { heldThrough = through; });
    });
    ASSERT_TRUE(w.Start());
    const std::vector<TSubThread*> pollers = Pollers();
    ASSERT_EQ(pollers.size(), 2u);
    EXPECT_EQ(pollers[0]->Rows(), (std::vector<uint16_t>{0, 2, 4}));
    EXPECT_EQ(pollers[1]->Rows(), (std::vector<uint16_t>{1, 3, 5}));
    EXPECT_EQ(PollerOf(3), pollers[1]);
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) { return s.stationNo == 6; }));
    ASSERT_TRUE(w.display.WaitCycles(30));
    ReleaseEngine();
    EXPECT_TRUE(heldThrough) << "line 0 stood still while line 1's poller was held";

    // Within each line the visits follow the station order, round and round.
    const std::deque<Snapshot> history = w.display.History();
    for (int line = 0; line < 2; ++line) {
        const int* order = line == 0 ? kLine0 : kLine1;
        std::vector<int> seen;
        for (const Snapshot& s : history)
            if (LineOf(s.stationNo) == line) seen.push_back(s.stationNo);
        ASSERT_GE(seen.size(), 6u) << "line " << line;
        EXPECT_EQ(seen[0], order[0]) << "line " << line;
        for (size_t i = 1; i < seen.size(); ++i) {
            const int k = static_cast<int>(std::find(order, order + 3, seen[i - 1]) - order);
            ASSERT_EQ(seen[i], order[(k + 1) % 3]) << "line " << line << ", visit " << i;
        }
    }
    for (int line = 0; line < 2; ++line)
        for (int a = 1; a <= 3; ++a) EXPECT_GT(Counter(line, a, "replies"), 0);
}

// The store value picks the layout; a value it does not know is the default, logged once.
TEST(PollerLayoutSetting, ValuesAndTheirPollers) {
    struct Case {
        const char* value;  // nullptr: no value in the store
        size_t pollers;
        bool logged;
    } cases[] = {
        {nullptr, 1, false},    {"single", 1, false}, {"per-line", 2, false},
        {"Per-Line", 2, false}, {"", 1, false},       {"two\tlines", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        EngineWorld w;
        if (c.value) w.SetStoreValue("Pollers", c.value);
        w.AddTerminal(1, "1", 0);
        w.AddTerminal(2, "1", 3);
        w.AddTerminal(3, "2", 0);
        WriteDelays(1, 0, 0, 0);
        ASSERT_TRUE(w.Start());
        ASSERT_EQ(Pollers().size(), c.pollers);
        if (c.pollers == 1) {
            EXPECT_EQ(SubThread->Rows(), (std::vector<uint16_t>{0, 1, 2}));
        }
        ASSERT_TRUE(w.display.WaitCycles(6));
        StopEngine();
        for (TSubThread* p : Pollers()) EXPECT_TRUE(p->Finished());
        EXPECT_EQ(w.LogCountStartingWith("Software\\Corvane\\Ports 中 Pollers"),
                  c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(w.LogHas(PollersRefusedText("two?lines")));
        }
    }
}

// A card on each line: line 1's terminal is held right after its issue went out, and
// meanwhile line 0's card is served and its record saved. Both records are saved once.
TEST_F(LinePollers, CardsOnBothLinesAreServedAtOnceAndSavedOnce) {
    AddPersonCard(2, 5001, 12.34);
    AddPersonCard(3, 5002, 20.00);
    Gate gate;
    bool line0Saved = false, heldOnce = false, heldThrough = false;
    w.display.SetHook([&](const Snapshot& s) {
        if (s.stationNo == 1 && s.status == ssUpload && s.recordAddr != kNoRecord)
            gate.Note([&] { line0Saved = true; });
        if (s.stationNo != 2 || s.status != ssCardFound) return;
        bool holdNow = false;
        gate.Note([&] {
            holdNow = !heldOnce;
            heldOnce = true;
        });
        if (!holdNow) return;
        const bool through = gate.WaitUntil([&] { return line0Saved; });
        gate.Note([&] { heldThrough = through; });
    });
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(Present(1, 1, 5002));
    ASSERT_TRUE(WaitCounter(1, 1, "issues", 1));
    ASSERT_TRUE(Present(0, 1, 5001));
    ASSERT_TRUE(WaitCounter(0, 1, "acks", 1));
    ASSERT_TRUE(WaitCounter(1, 1, "acks", 1));
    ReleaseEngine();
    EXPECT_TRUE(heldThrough) << "line 0's card waited for line 1's poller";

    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 2);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord where scCardID = 5001"), 1);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord where scCardID = 5002"), 2);
    EXPECT_EQ(w.QueryInt("select cast(round(srCost * 100) as integer) from spSubsidyRecord where "
                         "scCardID = 5001"),
              1234);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyPlan where spDT is not null"), 2);
    for (int line = 0; line < 2; ++line) {
        EXPECT_EQ(J::LedgerEvents(ledger[line], "payment").size(), 1u) << "line " << line;
        EXPECT_EQ(J::LedgerEvents(ledger[line], "ack").size(), 1u) << "line " << line;
    }
    EXPECT_EQ(PaymentHolds.Size(), 0u);
}

// The same card at a terminal of each line in the same moment, round after round: the
// two pollers serve it side by side, and it is paid at one of them only, once.
TEST_F(LinePollers, OneCardAtBothLinesAtOnceIsPaidOnce) {
    const int rounds = 4;
    for (int r = 0; r < rounds; ++r) AddPersonCard(10 + r, 6000 + r, 5.00 + r);
    ASSERT_TRUE(w.Start());
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE(r);
        const int card = 6000 + r;
        const long long issued0 = Counter(0, 2, "issues"), issued1 = Counter(1, 2, "issues");
        ASSERT_TRUE(sims[0]->Command("card 2 " + std::to_string(card) + " --count 5"));
        ASSERT_TRUE(sims[1]->Command("card 2 " + std::to_string(card) + " --count 5"));
        ASSERT_TRUE(WaitCounter(0, 2, "issues", issued0 + 1));
        ASSERT_TRUE(WaitCounter(1, 2, "issues", issued1 + 1));
        // Whichever paid uploads its record, and it is saved.
        ASSERT_TRUE(sims[0]->WaitForState("2", [&](const std::string&) {
            return w.QueryInt("select count(*) from spSubsidyRecord where scCardID = " +
                              std::to_string(card)) >= 1 &&
                   PaymentHolds.Size() == 0;
        }));
        for (int line = 0; line < 2; ++line)
            ASSERT_TRUE(sims[line]->WaitForState("2", [](const std::string& s) {
                return J::JsonInt(s, "presented_card") == -1 &&
                       J::JsonInt(s, "pending_record") == -1;
            }));
        EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord where scCardID = " +
                             std::to_string(card)),
                  1);
    }
    ReleaseEngine();
    const size_t paid =
        J::LedgerEvents(ledger[0], "payment").size() + J::LedgerEvents(ledger[1], "payment").size();
    EXPECT_EQ(paid, static_cast<size_t>(rounds));
    EXPECT_EQ(J::LedgerEvents(ledger[0], "declined").size() +
                  J::LedgerEvents(ledger[1], "declined").size(),
              static_cast<size_t>(rounds));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), rounds);
}

// A clock that takes its time to be set, long enough for another line's poller to come
// to its own clock check meanwhile.
class SlowToSetClock : public TestClock {
  public:
    using TestClock::TestClock;
    bool SetLocalTime(const DateTime& dt) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return TestClock::SetLocalTime(dt);
    }
};

// Cards on both lines at once while the PC's date is wrong: the clock is set once, by
// the poller that checks first, and the other finds it right.
TEST_F(LinePollers, TwoLinesThatFindTheDateWrongSetTheClockOnce) {
    AddPersonCard(2, 5001, 12.34);
    AddPersonCard(3, 5002, 20.00);
    SlowToSetClock clock(AddDays(LocalNow(), -1));
    SetCurrentClock(&clock);
    ASSERT_TRUE(Present(0, 1, 5001));
    ASSERT_TRUE(Present(1, 1, 5002));
    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(WaitCounter(0, 1, "acks", 1));
    EXPECT_TRUE(WaitCounter(1, 1, "acks", 1));
    ReleaseEngine();
    SetCurrentClock(&w.clock);
    EXPECT_EQ(clock.SetCalls().size(), 1u);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 2);
}

// The database answers line 1's lookup late. The pollers share the one connection, a
// call at a time, but line 0's poller, which needs nothing of it meanwhile, goes on
// sweeping its terminals; a card presented there afterwards waits its turn, and both
// records are saved once.
TEST_F(LinePollers, ASlowDatabaseHoldsOnlyTheLinesThatWaitForIt) {
    AddPersonCard(2, 5001, 12.34);
    AddPersonCard(3, 5002, 20.00);
    TdsServerOptions o;
    o.dbFile = w.dbPath;
    TdsServer server(o);
    w.Reconnect(server.ConnectionString());
    server.Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "action": "delay",
                     "seconds": 2})");
    std::atomic<int> line0Visits{0};
    std::atomic<int> line0AtIssue{-1};
    Gate issued;
    w.display.SetHook([&](const Snapshot& s) {
        if (LineOf(s.stationNo) == 0) ++line0Visits;
        if (s.stationNo == 2 && s.status == ssCardFound && line0AtIssue < 0)
            issued.Note([&] { line0AtIssue = line0Visits.load(); });
    });
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(Present(1, 1, 5002));
    // The lookup has reached the server, which holds its answer.
    ASSERT_TRUE(sims[1]->WaitForState(
        "1", [&](const std::string&) { return server.Count({"\"event\": \"fault\""}) > 0; }));
    const int atCall = line0Visits;
    ASSERT_TRUE(WaitCounter(1, 1, "issues", 1));
    // The terminal counts the issue before its poller hands that visit to the display.
    ASSERT_TRUE(issued.WaitUntil([&] { return line0AtIssue >= 0; }));
    EXPECT_GE(line0AtIssue - atCall, 6)
        << "line 0 stood still while line 1 waited for the database";
    ASSERT_TRUE(Present(0, 1, 5001));
    ASSERT_TRUE(WaitCounter(0, 1, "acks", 1));
    ASSERT_TRUE(WaitCounter(1, 1, "acks", 1));
    ReleaseEngine();
    sql::Connection lite;  // the engine's own goes through the server
    lite.SetConnectionString("Provider=SQLite;Data Source=" + w.dbPath);
    for (const char* card : {"5001", "5002"}) {
        const std::string q =
            std::string("select count(*) from spSubsidyRecord where scCardID = ") + card;
        EXPECT_EQ(lite.Query({q, q}).Field(0, size_t{0}).AsInteger(), 1) << card;
    }
    EXPECT_TRUE(w.LogMessages().empty());
}

// Another program sets the pause event: no line is polled until it is reset, and the
// close then waits for every poller.
TEST_F(LinePollers, PauseEventStopsEveryLine) {
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sims[0]->WaitForState(
        "3", [](const std::string& s) { return J::JsonInt(s, "polls") > 2; }));
    ASSERT_TRUE(sims[1]->WaitForState(
        "3", [](const std::string& s) { return J::JsonInt(s, "polls") > 2; }));
    ASSERT_EQ(RunProgram({SUBEVENT_PATH, "set", "--name", SubEventName()}), 0);
    // Two visits of each line: the first may be that of a poll in flight when it was
    // set; the second began after it was set.
    for (int line = 0; line < 2; ++line)
        for (int k = 0; k < 2; ++k)
            ASSERT_TRUE(w.display.WaitFor(
                [line](const Snapshot& s) { return LineOf(s.stationNo) == line; }));
    const long held0 = LinePolls(0), held1 = LinePolls(1);
    // The display still runs, for both lines.
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) { return LineOf(s.stationNo) == 0; }));
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) { return LineOf(s.stationNo) == 1; }));
    ASSERT_TRUE(w.display.WaitCycles(200));
    EXPECT_EQ(LinePolls(0), held0);
    EXPECT_EQ(LinePolls(1), held1);
    ASSERT_EQ(RunProgram({SUBEVENT_PATH, "reset", "--name", SubEventName()}), 0);
    EXPECT_TRUE(
        sims[0]->WaitForState("1", [&](const std::string&) { return LinePolls(0) > held0 + 3; }));
    EXPECT_TRUE(
        sims[1]->WaitForState("1", [&](const std::string&) { return LinePolls(1) > held1 + 3; }));
    StopEngine();
    for (TSubThread* p : Pollers()) EXPECT_TRUE(p->Finished());
}

}  // namespace
