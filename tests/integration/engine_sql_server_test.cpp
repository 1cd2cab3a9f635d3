// The real engine on the SQL Server back end: termsim on a pseudo-terminal, real FreeTDS
// and unixODBC, and the TDS test server answering from the engine world's own database.
// The faults a site's server shows: a connection closed while idle, one lost during the
// save, a late answer, a refused login, an error from the procedure. Money is the
// measure: each payment saved exactly once, and no "no record" answer (FF FF FF) where
// opening the connection again and running the call once more would serve.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_world.h"
#include "one_terminal_line.h"
#include "tds_server.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

class EngineSqlServer : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = StartOneTerminalLine(w);
        w.AddCard(4660, 12.34);
        lite.SetConnectionString("Provider=SQLite;Data Source=" + w.dbPath);
        // Every upload's answer, seen while the poller waits for the hand-off.
        w.display.SetHook([this](const Snapshot& s) {
            if (s.status == ssUpload && s.recordAddr == kNoRecord) ++noRecordAnswers;
        });
    }

    // From here on the engine reaches its database through the test server only.
    void UseServer(TdsServerOptions o = {}) {
        o.dbFile = w.dbPath;
        server = std::make_unique<TdsServer>(o);
        w.Reconnect(server->ConnectionString());
    }

    int64_t Count(const std::string& sql) {
        return lite.Query({sql, sql}).Field(0, size_t{0}).AsInteger();
    }
    std::vector<std::string> Ledger(const std::string& event) {
        return J::LedgerEvents(w.dir + "/ledger.jsonl", event);
    }
    bool WaitAcks(int n) {
        return sim->WaitForState("1",
                                 [n](const std::string& s) { return J::JsonInt(s, "acks") >= n; });
    }
    bool WaitPolls(int n) {
        return sim->WaitForState("1",
                                 [n](const std::string& s) { return J::JsonInt(s, "polls") >= n; });
    }
    // One card through lookup, issue, payment, upload, save and acknowledgement.
    void OneCard() {
        ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
        ASSERT_TRUE(WaitAcks(1));
        const auto payments = Ledger("payment");
        ASSERT_EQ(payments.size(), 1u);
        EXPECT_EQ(J::JsonInt(payments[0], "amount"), 1234);
        const auto acks = Ledger("ack");
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(J::JsonInt(acks[0], "record"), J::JsonInt(payments[0], "record"));
        EXPECT_EQ(Count("select count(*) from spSubsidyRecord"), 1);
        EXPECT_EQ(Count("select round(srCost * 100) from spSubsidyRecord"), 1234);
        EXPECT_EQ(Count("select srAddress from spSubsidyRecord"),
                  J::JsonInt(payments[0], "record"));
        EXPECT_EQ(Count("select count(*) from spSubsidyPlan where spDT is not null"), 1);
    }
    size_t Calls(const std::string& name) {
        return server->Count({"\"event\": \"rpc\"", "\"name\": \"" + name + "\""});
    }

    // Declared first so that it goes last (see engine_card_test).
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
    sql::Connection lite;
    std::unique_ptr<TdsServer> server;
    std::atomic<int> noRecordAnswers{0};
};

TEST_F(EngineSqlServer, ACardIsServedEndToEndAndSavedOnce) {
    UseServer();
    ASSERT_TRUE(w.Start());
    OneCard();
    EXPECT_EQ(noRecordAnswers, 0);
    EXPECT_TRUE(w.LogMessages().empty());
    // The roster and the procedure went over the wire, the lookup and then the save.
    EXPECT_EQ(server->Count({"\"catalogue\"", "\"Roster\""}), 1u);
    EXPECT_EQ(Calls("ComPSubsidyMachine"), 2u);
    EXPECT_EQ(server->Count({"unknown_text"}), 0u);
}

TEST_F(EngineSqlServer, AConnectionTheServerClosedWhileIdleCostsNothing) {
    UseServer();
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(WaitPolls(3));
    server->Control("drop-all");
    OneCard();
    EXPECT_EQ(noRecordAnswers, 0);
    EXPECT_TRUE(w.LogMessages().empty());
    EXPECT_EQ(server->Count({"\"event\": \"login\""}), 2u);
}

TEST_F(EngineSqlServer, AConnectionLostDuringTheSaveIsOpenedAgainAndTheSaveStoredOnce) {
    UseServer();
    // The save runs and commits; its answer is lost with the connection.
    server->Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "skip": 1, "action": "drop",
                      "execute": true})");
    ASSERT_TRUE(w.Start());
    OneCard();
    EXPECT_EQ(noRecordAnswers, 0);
    EXPECT_TRUE(w.LogMessages().empty());
    // The lookup and the save; on the new connection the question finds the record
    // stored, and the save is not sent again.
    EXPECT_EQ(Calls("ComPSubsidyMachine"), 2u);
    EXPECT_EQ(server->Count({"\"catalogue\"", "\"RecordStored\""}), 1u);
}

TEST_F(EngineSqlServer, ALateAnswerWithinTheTimeOutIsWaitedFor) {
    UseServer();
    server->Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "skip": 1, "action": "delay",
                      "seconds": 1.5})");
    ASSERT_TRUE(w.Start());
    OneCard();
    EXPECT_EQ(noRecordAnswers, 0);
    EXPECT_TRUE(w.LogMessages().empty());
}

TEST_F(EngineSqlServer, AnErrorFromTheProcedureFailsTheSaveOnceAndTheResendIsSavedOnce) {
    UseServer();
    server->Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "skip": 1, "action": "error",
                      "message": "Transaction was deadlocked", "number": 1205})");
    ASSERT_TRUE(w.Start());
    OneCard();
    // The call really failed: the terminal was told, and the log says which card.
    EXPECT_EQ(noRecordAnswers, 1);
    ASSERT_EQ(w.LogCountStartingWith(""), 1u);
    EXPECT_NE(w.LogMessages()[0].find("补助入库错误，CardID = 4660"), std::string::npos)
        << w.LogMessages()[0];
    EXPECT_EQ(Calls("ComPSubsidyMachine"), 3u);  // lookup, failed save, resent save
}

TEST_F(EngineSqlServer, ARefusedLoginFailsTheLookupAndTheNextCardIsServed) {
    UseServer();
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(WaitPolls(3));
    server->Fault(R"({"on": "login", "action": "refuse", "times": 0})");
    server->Control("drop-all");
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "issues") >= 1; }));
    // The lookup really failed: the terminal is told so, and the log says which card.
    const auto declined = Ledger("declined");
    ASSERT_GE(declined.size(), 1u);
    EXPECT_EQ(J::JsonInt(declined[0], "status"), csLookupFailed);
    EXPECT_EQ(Ledger("payment").size(), 0u);
    EXPECT_EQ(w.LogCountStartingWith("查找补助错误，CardID = 4660"), 1u);
    EXPECT_EQ(Count("select count(*) from spSubsidyRecord"), 0);
    // The server takes logins again: the next card is served on a new connection.
    server->Control("clear");
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(Count("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(noRecordAnswers, 0);
}

TEST_F(EngineSqlServer, AGroupRefreshThatMeetsADeadConnectionCountsTheStations) {
    // Three free water-saving stations in group 1.
    w.Exec("insert into jsStationGroup (grpID, grpName, grpLevelNo) values (1, 'G1', '1001')");
    w.Exec(
        "insert into ComStationList (slID, slStationNo, slSystemNo, slKind, slStatus) values "
        "(101, 101, 64, 50000, 0), (102, 102, 64, 50000, 1), (103, 103, 64, 50000, 3)");
    w.Exec("insert into jsStationList (slID, grpID) values (101, 1), (102, 1), (103, 1)");
    UseServer();
    ASSERT_EQ(LoadStationTable(), RosterLoad::Loaded);
    {
        TSubThread t;
        EXPECT_EQ(t.FFreeStations, 3);
    }
    server->Control("drop-all");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TSubThread t;
    EXPECT_EQ(t.FFreeStations, 3) << "a dead connection must not send 0 free stations";
    EXPECT_TRUE(w.LogMessages().empty());
}

}  // namespace
