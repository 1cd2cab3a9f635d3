// A save whose answer is lost after the database committed it, on both back ends: the
// connection drops after the server ran the save, or the answer comes too late for the
// command time-out. The database holds a site's own procedure that stores a record as
// often as it is sent (no unique key, no check for a repeat), so that a save sent again
// blindly, by the connection's retry or by the terminal's resend after FF FF FF, books
// the payment twice. Money is the measure: one record, one payment, the terminal
// acknowledged.
#include <gtest/gtest.h>

#include <atomic>

#include "database/backend.h"
#include "engine_world.h"
#include "one_terminal_line.h"
#include "tds_server.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

struct LostAnswer {
    const char* name;
    bool sqlServer;
    sql::ErrorKind lostBy;  // ConnectionLost: the connection drops; Timeout: too late
};

class EngineLostAnswer : public ::testing::TestWithParam<LostAnswer> {
  protected:
    void SetUp() override {
        sim = StartOneTerminalLine(w);
        w.AddCard(4660, 12.34);
        UseSiteProcedure();
        lite.SetConnectionString("Provider=SQLite;Data Source=" + w.dbPath);
    }
    void TearDown() override { sql::SetSqliteAfterCommitFault({}); }

    // A site's procedure: the project's own, without the unique key on the record and
    // without the clause that lets a repeated record pass unstored.
    void UseSiteProcedure() {
        w.Exec(
            "CREATE TABLE siteRecord (srID INTEGER PRIMARY KEY, srStationNo INTEGER NOT NULL, "
            "srAddress INTEGER NOT NULL, scCardID INTEGER NOT NULL, srCardCount INTEGER NOT NULL, "
            "piID INTEGER, spID INTEGER, srCardMoney REAL, srCost REAL NOT NULL, srCostDT TEXT "
            "NOT NULL, srSaveDT TEXT NOT NULL, ClientNo INTEGER, SystemNo INTEGER);"
            "DROP TABLE spSubsidyRecord;"
            "ALTER TABLE siteRecord RENAME TO spSubsidyRecord;"
            "UPDATE sysProcedure SET procBody = replace(procBody, 'ON CONFLICT (scCardID, "
            "srCardCount, srAddress) DO NOTHING', '') WHERE procName = 'ComPSubsidyMachine'");
        ASSERT_EQ(w.QueryInt("select count(*) from sysProcedure where procBody like '%ON "
                             "CONFLICT%' and procName = 'ComPSubsidyMachine'"),
                  0);
    }

    // The save of the first record loses its answer after its commit.
    void LoseTheFirstSaveAnswer() {
        const LostAnswer& c = GetParam();
        if (c.sqlServer) {
            TdsServerOptions o;
            o.dbFile = w.dbPath;
            server = std::make_unique<TdsServer>(o);
            w.Reconnect(server->ConnectionString());
            SysData->Corvane.SetCommandTimeout(2);
            server->Fault(TdsServer::CommitThenLoseAnswer(
                "ComPSubsidyMachine", 1,
                c.lostBy == sql::ErrorKind::ConnectionLost ? "drop" : "timeout"));
            return;
        }
        // The procedure's body is read once per connection: a new one sees the site's.
        w.Reconnect("Provider=SQLite;Data Source=" + w.dbPath);
        const sql::ErrorKind kind = c.lostBy;
        sql::SetSqliteAfterCommitFault(
            [this, kind](
                const std::string& procedure,
                const std::map<std::string, sql::Value>& in) -> std::optional<sql::ErrorKind> {
                const auto mode = in.find("@ifsearch");
                if (procedure != "ComPSubsidyMachine" || mode == in.end() ||
                    mode->second.AsInteger() != 1 || lost.fetch_add(1) > 0)
                    return std::nullopt;
                return kind;
            });
    }

    int64_t Count(const std::string& sql) {
        return lite.Query({sql, sql}).Field(0, size_t{0}).AsInteger();
    }
    std::vector<std::string> Ledger(const std::string& event) {
        return J::LedgerEvents(w.dir + "/ledger.jsonl", event);
    }

    // Declared first so that it goes last (see engine_card_test).
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
    sql::Connection lite;
    std::unique_ptr<TdsServer> server;
    std::atomic<int> lost{0};
};

TEST_P(EngineLostAnswer, TheRecordIsStoredOnceAndTheTerminalAcknowledged) {
    LoseTheFirstSaveAnswer();
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "acks") >= 1; }));
    ASSERT_TRUE(w.display.WaitCycles(6));

    const auto payments = Ledger("payment");
    ASSERT_EQ(payments.size(), 1u);
    const auto acks = Ledger("ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(J::JsonInt(acks[0], "record"), J::JsonInt(payments[0], "record"));
    EXPECT_EQ(Count("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(Count("select round(sum(srCost) * 100) from spSubsidyRecord"), 1234);
    EXPECT_EQ(Count("select count(*) from spSubsidyPlan where spDT is not null"), 1);
    if (server) {
        // The fault fired (the save ran and committed, and its answer was lost), and the
        // question was asked before anything was sent again.
        EXPECT_EQ(server->Count({"\"event\": \"fault\""}), 1u);
        EXPECT_EQ(server->Count({"\"catalogue\"", "\"RecordStored\""}), 1u);
        EXPECT_EQ(server->Count({"\"event\": \"rpc\"", "\"name\": \"ComPSubsidyMachine\""}), 2u);
    } else {
        EXPECT_EQ(lost.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothBackEnds, EngineLostAnswer,
    ::testing::Values(LostAnswer{"EmbeddedConnectionLost", false, sql::ErrorKind::ConnectionLost},
                      LostAnswer{"EmbeddedTimeout", false, sql::ErrorKind::Timeout},
                      LostAnswer{"SqlServerConnectionDropped", true,
                                 sql::ErrorKind::ConnectionLost},
                      LostAnswer{"SqlServerTimeout", true, sql::ErrorKind::Timeout}),
    [](const ::testing::TestParamInfo<LostAnswer>& i) { return std::string(i.param.name); });

}  // namespace
