// The SQL Server back end against a server: real FreeTDS and unixODBC talking TDS to the
// test server (tds_test_server.py), which answers from the same embedded database file
// that the SQLite back end reads. What the embedded tests see, this back end must see.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "database/database.h"
#include "database/query_catalogue.h"
#include "database/tds_prelogin.h"
#include "tds_server.h"

namespace {

namespace q = sql::queries;
using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

Rows AsText(const sql::ResultSet& rs) {
    Rows out{rs.columns};
    for (const auto& r : rs.rows) {
        std::vector<std::string> row;
        for (const auto& v : r) {
            // Whole amounts come back as reals from one side and integers from the other.
            if (v.IsNull())
                row.push_back("NULL");
            else if (v.IsFloat())
                row.push_back(std::to_string(v.AsFloat()));
            else
                row.push_back(v.AsString());
        }
        out.push_back(row);
    }
    return out;
}

struct Pair {
    TdsServer server;
    sql::Connection lite, tds;
    explicit Pair(TdsServerOptions o = {}) : server(std::move(o)) {
        lite.SetConnectionString("Provider=SQLite;Data Source=" + server.DbFile());
        tds.SetConnectionString(server.ConnectionString());
        tds.SetConnectTimeout(5);
    }
};

TEST(TdsBackend, EveryCatalogueTextGivesWhatTheEmbeddedDatabaseGives) {
    Pair p;
    std::vector<std::pair<sql::Text, sql::Params>> texts = {
        {q::Roster(1, 1), {}},
        {q::Roster(64, 1), {}},
        {q::GroupLevelNo(1), {}},
        {q::GroupLevelNo(2), {}},
        {q::FreeStations, {{"Pattern", sql::Value("%")}}},
        {q::FreeStations, {{"Pattern", sql::Value("001%")}}},
        {q::FreeStations, {{"Pattern", sql::Value("x' or '1'='1")}}},
        {q::ClientNoByName, {{"A", sql::Value("DEMO-PC")}}},
        {q::ClientNoByName, {{"A", sql::Value("demo-pc  ")}}},
        {q::CardTypeInfo, {}},
        {q::PMark, {}},
        {q::LookupPlaceholder, {}},
        {q::RecordStored,
         {{"Address", sql::Value(7)}, {"CardID", sql::Value(1001)}, {"CardCount", sql::Value(3)}}},
    };
    for (int index = 0; index <= 8; ++index)
        for (int systemNo : {1, 2, 32, 64})
            if (auto t = q::LookupList(index, systemNo)) texts.push_back({*t, {}});
    for (const auto& [text, params] : texts) {
        SCOPED_TRACE(text.tsql);
        EXPECT_EQ(AsText(p.tds.Query(text, params)), AsText(p.lite.Query(text, params)));
    }
    // Chinese text came back whole through GBK.
    EXPECT_EQ(p.tds.Query(q::Roster(1, 1)).Field(0, "grpName").AsString(), "第一食堂[1]");
    EXPECT_EQ(p.server.Count({"unknown_text"}), 0u);
}

// One call of the subsidy procedure through a prepared command.
std::map<std::string, std::string> Subsidy(sql::Connection& c, int mode, int card, int count,
                                           double cost = 0, int address = 0,
                                           sql::Retry retry = sql::Retry::Once) {
    sql::StoredProc sp(c);
    sp.Prepare("ComPSubsidyMachine;1");
    sp.SetParam("@Ifsearch", mode);
    sp.SetParam("@CardID", card);
    sp.SetParam("@CardMoney", 50.0);
    sp.SetParam("@Cost", cost);
    sp.SetParam("@CardCount", count);
    sp.SetParam("@ClientNo", 1);
    sp.SetParam("@SystemID", 1);
    sp.SetParam("@StationNo", 3);
    sp.SetParam("@Address", address);
    sp.Execute(retry);
    std::map<std::string, std::string> out;
    for (const char* n : {"@RETURN_VALUE", "@scCardStatus", "@Month", "@Money"}) {
        const sql::Value v = sp.GetParam(n);
        out[n] = v.IsNull() ? "NULL" : v.IsFloat() ? std::to_string(v.AsFloat()) : v.AsString();
    }
    return out;
}

int64_t Records(sql::Connection& lite) {
    return lite.Query({"select count(*) as n from spSubsidyRecord", ""}).Field(0, "n").AsInteger();
}

TEST(TdsBackend, TheSubsidyProcedureAnswersAsTheEmbeddedOne) {
    Pair p;
    for (int card : {1001, 1002, 1003, 1004, 1005, 1006}) {
        SCOPED_TRACE(card);
        EXPECT_EQ(Subsidy(p.tds, 0, card, 7), Subsidy(p.lite, 0, card, 7));
    }
    // A save over TDS is stored once, and a resend stores nothing more.
    const int64_t before = Records(p.lite);
    Subsidy(p.tds, 1, 1001, 8, 100.0, 4711);
    Subsidy(p.tds, 1, 1001, 8, 100.0, 4711);
    EXPECT_EQ(Records(p.lite), before + 1);
    EXPECT_EQ(Subsidy(p.tds, 0, 1001, 9), Subsidy(p.lite, 0, 1001, 9));
    // A card the procedure refuses is the server's error, with its text.
    try {
        Subsidy(p.tds, 0, 1007, 1);
        ADD_FAILURE() << "no error";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("1007 不存在或已经注销"), std::string::npos)
            << e.what();
    }
    // The parameters as FreeTDS sends them: by position, outputs marked, typed.
    const auto rpc = p.server.LogLines({"\"rpc\"", "ComPSubsidyMachine"});
    ASSERT_FALSE(rpc.empty());
    EXPECT_NE(rpc.back().find("\"status\": 1, \"type\": \"DATETIME2N(7)\""), std::string::npos)
        << rpc.back();
}

TEST(TdsBackend, EveryCallStartsWithItsOutputsNull) {
    // A procedure whose output is set on one path only: the second call takes the other.
    for (const char* backend : {"sqlite", "tds"}) {
        SCOPED_TRACE(backend);
        Pair p;
        p.lite.Execute({"",
                        "INSERT INTO sysProcedure (procName, procBody) VALUES ('OnePath', "
                        "'SELECT 500.0 AS Money WHERE @Pay = 1;');"
                        "INSERT INTO sysProcedureParam (procName, ordinal, paramName, "
                        "direction, dataType, size) VALUES "
                        "('OnePath', 0, '@RETURN_VALUE', 'RETURN', 'int', 10),"
                        "('OnePath', 1, '@Pay', 'IN', 'int', 10),"
                        "('OnePath', 2, '@Money', 'INOUT', 'float', 19);"});
        sql::Connection& c = std::string(backend) == "tds" ? p.tds : p.lite;
        sql::StoredProc sp(c);
        sp.Prepare("OnePath;1");
        sp.SetParam("@Pay", 1);
        sp.Execute();
        EXPECT_EQ(sp.GetParam("@Money").AsFloat(), 500.0);
        sp.SetParam("@Pay", 0);
        sp.Execute();
        EXPECT_TRUE(sp.GetParam("@Money").IsNull()) << sp.GetParam("@Money").AsString();
        if (std::string(backend) == "tds") {
            const auto rpc = p.server.LogLines({"\"rpc\"", "\"name\": \"OnePath\""});
            ASSERT_EQ(rpc.size(), 2u);
            EXPECT_NE(rpc[1].find("\"status\": 1, \"type\": \"FLTN(8)\", \"value\": null"),
                      std::string::npos)
                << rpc[1];
        }
    }
}

// Values that a password, a user name or a database name can hold and that must all
// log in: FreeTDS's connection-string parser would cut or keep several of them wrongly.
TEST(TdsBackend, ConnectionValuesThatMustLogIn) {
    struct Case {
        std::string user, password, database;
    } cases[] = {
        {"sa", "a;b=c", "Corvane"},
        {"sa", "p}w", "Corvane"},
        {"sa", "p};w", "Corvane"},
        {"sa", "{pw}", "Corvane"},
        {"sa", "}}", "Corvane"},
        {"sa", "it's \"quoted\"", "Corvane"},
        {"sa", " edge blanks ", "Corvane"},
        {"sa", "补助密码", "Corvane"},
        {"u;ser={x}};", "pw", "Corvane"},
        {" 用户 ", "pw", "Corvane"},
        {"sa", "pw", "Db;{x}};='\""},
        {"sa", "pw", " 补助 ]库 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user [" + c.user + "] password [" + c.password + "] database [" + c.database +
                     "]");
        TdsServerOptions o;
        o.user = c.user;
        o.password = c.password;
        o.database = c.database;
        TdsServer server(o);
        sql::Connection conn;
        conn.SetConnectionString(server.ConnectionString());
        conn.SetConnectTimeout(5);
        try {
            conn.Open();
        } catch (const sql::Error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(conn.Query(q::CardTypeInfo).RowCount(), 1u);
        EXPECT_EQ(server.Count({"\"password_matches\": true"}), 1u);
        // The program's name goes with the login wherever a connect string can carry the
        // login unchanged (no "}" in it).
        const bool named = (c.user + c.password).find('}') == std::string::npos;
        EXPECT_EQ(server.Count({"\"event\": \"login\"", "\"app\": \"subsidy-service\""}),
                  named ? 1u : 0u);
        // A wrong password is refused, and its text is in no message.
        sql::Connection wrong;
        wrong.SetConnectionString(server.ConnectionStringFor(c.user, c.password + "x", c.database));
        wrong.SetConnectTimeout(5);
        try {
            wrong.Open();
            ADD_FAILURE() << "a wrong password logged in";
        } catch (const sql::Error& e) {
            EXPECT_NE(std::string(e.what()).find("Login failed"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(c.password + "x"), std::string::npos);
        }
    }
}

TEST(TdsBackend, AConnectionTheServerClosedWhileIdleIsOpenedAgainForTheCall) {
    Pair p;
    EXPECT_EQ(p.tds.Query(q::CardTypeInfo).RowCount(), 1u);
    p.server.Control("drop-all");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(AsText(p.tds.Query(q::Roster(1, 1))), AsText(p.lite.Query(q::Roster(1, 1))));
    EXPECT_EQ(p.server.Count({"\"event\": \"login\""}), 2u);
    // A server that answers and then closes the connection: the next command, on a
    // connection that looks idle and well, still finds its amount.
    p.server.Fault(R"({"on": "batch", "match": "ComCardType", "action": "answer_then_drop"})");
    EXPECT_EQ(p.tds.Query(q::CardTypeInfo).RowCount(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Subsidy(p.tds, 0, 1001, 7)["@Money"], std::to_string(100.0));
    EXPECT_EQ(p.server.Count({"\"event\": \"login\""}), 3u);
}

TEST(TdsBackend, ASaveWhoseAnswerIsLostIsRunOnceMoreAndStoredOnce) {
    Pair p;
    Subsidy(p.tds, 0, 1001, 7);  // prepared and connected
    const int64_t before = Records(p.lite);
    p.server.Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "action": "drop",
                       "execute": true})");
    EXPECT_NO_THROW(Subsidy(p.tds, 1, 1001, 8, 100.0, 4711));
    EXPECT_EQ(Records(p.lite), before + 1);
    // The lookup, the save, and the save once more on a new connection.
    EXPECT_EQ(p.server.Count({"\"event\": \"rpc\"", "\"name\": \"ComPSubsidyMachine\""}), 3u);
    EXPECT_EQ(p.server.Count({"\"event\": \"login\""}), 2u);
}

// A write that its caller does not let run again: the lost connection reaches the caller
// as such, the call is not sent again, and the connection serves the next call.
TEST(TdsBackend, AWriteThatMayNotRunAgainGivesTheLossToItsCaller) {
    Pair p;
    Subsidy(p.tds, 0, 1001, 7);
    const int64_t before = Records(p.lite);
    p.server.Fault(TdsServer::CommitThenLoseAnswer("ComPSubsidyMachine", 0, "drop"));
    try {
        Subsidy(p.tds, 1, 1001, 8, 100.0, 4711, sql::Retry::Never);
        ADD_FAILURE() << "no error";
    } catch (const sql::Error& e) {
        EXPECT_EQ(e.Kind(), sql::ErrorKind::ConnectionLost) << e.what();
    }
    EXPECT_EQ(p.server.Count({"\"event\": \"rpc\"", "\"name\": \"ComPSubsidyMachine\""}), 2u);
    // It ran and committed all the same: the question finds it.
    EXPECT_EQ(Records(p.lite), before + 1);
    const sql::Params key = {
        {"Address", sql::Value(4711)}, {"CardID", sql::Value(1001)}, {"CardCount", sql::Value(8)}};
    EXPECT_EQ(p.tds.Query(q::RecordStored, key).Field(0, "Stored").AsInteger(), 1);
    EXPECT_EQ(p.server.Count({"\"event\": \"login\""}), 2u);
}

TEST(TdsBackend, AServerErrorIsNotRunAgain) {
    Pair p;
    Subsidy(p.tds, 0, 1001, 7);
    p.server.Control("clear");
    p.server.Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "action": "error",
                       "message": "deadlock victim", "number": 1205, "severity": 13})");
    try {
        Subsidy(p.tds, 1, 1001, 8, 100.0, 4711);
        ADD_FAILURE() << "no error";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("deadlock victim"), std::string::npos) << e.what();
        EXPECT_EQ(e.Kind(), sql::ErrorKind::Other);
    }
    // The lookup and the one save that failed.
    EXPECT_EQ(p.server.Count({"\"event\": \"rpc\"", "\"name\": \"ComPSubsidyMachine\""}), 2u);
}

// FreeTDS holds a call for its own time-out, cancels, and waits as long again for the
// cancel to be confirmed. A server that answers within the command time-out is waited
// for; one that is slower is cancelled at the command time-out (it confirms the cancel),
// and one that answers nothing at all, not even the cancel, holds the call no longer
// than the command time-out and the watchdog's second. Neither is run again, and the
// connection serves the next call.
TEST(TdsBackend, ACallIsWaitedForWithinTheCommandTimeOutAndNoLonger) {
    constexpr int kCommand = 4;
    struct Case {
        const char* fault;
        bool answered;
    } cases[] = {
        {R"("delay", "seconds": 3)", true},
        {R"("delay", "seconds": 20)", false},
        {R"("never")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Pair p;
        p.tds.SetCommandTimeout(kCommand);
        EXPECT_EQ(p.tds.Query(q::CardTypeInfo).RowCount(), 1u);
        p.server.Fault(std::string(R"({"on": "batch", "match": "ComCardType", "action": )") +
                       c.fault + "}");
        const auto start = Clock::now();
        try {
            EXPECT_EQ(p.tds.Query(q::CardTypeInfo).RowCount(), 1u);
            EXPECT_TRUE(c.answered) << "answered after the command time-out";
        } catch (const sql::Error& e) {
            EXPECT_FALSE(c.answered) << e.what();
            EXPECT_EQ(e.Kind(), sql::ErrorKind::Timeout) << e.what();
        }
        const double held = std::chrono::duration<double>(Clock::now() - start).count();
        // The command time-out and the watchdog's second, with room for a loaded machine,
        // and still short of twice the time-out that FreeTDS waits without the watchdog.
        EXPECT_LT(held, kCommand + 3.0);
        EXPECT_GT(held, 2.5);
        EXPECT_EQ(p.server.Count({"\"event\": \"batch\"", "ComCardType"}), 2u);
        EXPECT_EQ(p.tds.Query(q::CardTypeInfo).RowCount(), 1u);
    }
}

TEST(TdsBackend, ARefusedLoginSaysSoAndNeverShowsThePassword) {
    TdsServerOptions o;
    o.faults = {R"({"on": "login", "action": "refuse"})"};
    TdsServer server(o);
    sql::Connection c;
    c.SetConnectionString(server.ConnectionString());
    c.SetConnectTimeout(5);
    try {
        c.Open();
        ADD_FAILURE() << "logged in";
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Login failed for user 'sa'"), std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(c.Connected());
    // The fault fired once: the next open logs in.
    EXPECT_NO_THROW(c.Open());
}

// A server that forces encryption: the TLS handshake inside the PRELOGIN packets, then
// everything in TLS. The certificate is a throw-away one of the test's own; FreeTDS
// checks no certificate unless it is given a CA file.
TEST(TdsBackend, EncryptionAsTheStoreAsksForIt) {
    ScratchFolder keys;
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-keyout " +
        (keys / "key.pem") + " -out " + (keys / "cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl";
    TdsServerOptions o;
    o.encrypt = "req";
    o.tlsCert = keys / "cert.pem";
    o.tlsKey = keys / "key.pem";
    TdsServer forcing(o);
    TdsServer clear;
    struct Case {
        TdsServer& server;
        const char* encrypt;
        bool connects;
    } cases[] = {
        {forcing, "", true},  // request, the default
        {forcing, "require", true}, {forcing, "off", false},   {clear, "", true},
        {clear, "off", true},       {clear, "require", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(&c.server == &forcing ? "forcing server, " : "clear server, ") +
                     "Encrypt=" + c.encrypt);
        sql::Connection conn;
        conn.SetConnectionString(c.server.ConnectionString(
            *c.encrypt ? std::string(";Encrypt=") + c.encrypt : std::string()));
        conn.SetConnectTimeout(5);
        bool connected = true;
        try {
            conn.Open();
            EXPECT_EQ(AsText(conn.Query(q::Roster(1, 1))).size(), 9u);
        } catch (const sql::Error& e) {
            connected = false;
            if (c.connects) ADD_FAILURE() << e.what();
            // Only a server without encryption, asked for it, is refused for that reason.
            const bool notOffered = &c.server == &clear && std::string(c.encrypt) == "require";
            EXPECT_EQ(e.Reason(), notOffered ? sql::kEncryptionNotOffered : "");
            if (notOffered)
                EXPECT_NE(std::string(e.what()).find(sql::kEncryptionNotOffered), std::string::npos)
                    << e.what();
        }
        EXPECT_EQ(connected, c.connects);
    }
    EXPECT_EQ(forcing.Count({"\"event\": \"login\"", "\"encrypted\": true"}), 2u);
    EXPECT_EQ(forcing.Count({"\"event\": \"login\"", "\"encrypted\": false"}), 0u);
}

TEST(TdsBackend, TdsSevenTwoAndAUtf8Collation) {
    for (auto [tds, collation] : {std::pair{"7.2", "gbk"}, {"7.4", "utf8"}}) {
        SCOPED_TRACE(std::string(tds) + " " + collation);
        TdsServerOptions o;
        o.tds = tds;
        o.collation = collation;
        Pair p(o);
        EXPECT_EQ(AsText(p.tds.Query(q::Roster(1, 1))), AsText(p.lite.Query(q::Roster(1, 1))));
        EXPECT_EQ(Subsidy(p.tds, 0, 1001, 7), Subsidy(p.lite, 0, 1001, 7));
        // A server before 7.3 has no DATETIME2: the dates go as DATETIME.
        const auto rpc = p.server.LogLines({"\"rpc\"", "ComPSubsidyMachine"});
        ASSERT_FALSE(rpc.empty());
        EXPECT_NE(rpc.back().find(std::string(tds) == "7.2" ? "DATETIMN(8)" : "DATETIME2N(7)"),
                  std::string::npos)
            << rpc.back();
        // Chinese text both ways through a text parameter and a text output.
        sql::StoredProc sp(p.tds);
        sp.Prepare("ComPGetConfigValue;1");
        sp.SetParam("@SetName", "没有的设置");
        sp.SetParam("@SetValue", "默认值");
        sp.Execute();
        EXPECT_EQ(sp.GetParam("@SetValue").AsString(), "默认值");
    }
}

}  // namespace
