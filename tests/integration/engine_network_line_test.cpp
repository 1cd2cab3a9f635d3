// Terminal lines behind a serial device server: Debian's ser2net on 127.0.0.1 bridging
// termsim's pseudo-terminal, as raw TCP and as RFC 2217, served by the real engine
// like a local line; the server killed and started again; servers that cannot be had.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine_world.h"
#include "ser2net_process.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

// Card c of its own person, with a plan of amount for the current month.
void AddPersonCard(EngineWorld& w, int card, double amount) {
    const std::string c = std::to_string(card);
    w.Exec("insert into ComPersonInfo (piID, piName) values (" + c + ", 'P" + c + "')");
    w.Exec("insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (" + c + ", 'NO" +
           c + "', " + c + ", 0)");
    w.Exec("insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (" + c +
           ", strftime('%Y-%m', 'now', 'localtime'), " + std::to_string(amount) + ")");
}

size_t CountStartingWith(const std::vector<std::string>& log, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : log)
        if (m.rfind(prefix, 0) == 0) ++n;
    return n;
}

// What an entry of LineLostText, or of LineUnreachableText, for port begins with,
// whatever the reason.
std::string LostPrefix(uint16_t port, const std::string& line) {
    const std::string whole = LineLostText(port, line, "\x01");
    return whole.substr(0, whole.find('\x01'));
}
std::string UnreachablePrefix(uint16_t port, const std::string& line) {
    const std::string whole = LineUnreachableText(port, line, "\x01");
    return whole.substr(0, whole.find('\x01'));
}

class NetworkLine : public ::testing::TestWithParam<Ser2netProcess::Kind> {
  protected:
    void SetUp() override {
        // Paced at the line's speed and sent on by the server byte by byte as it reads
        // them: every reply comes in many TCP segments.
        sim = std::make_unique<TermsimProcess>(std::vector<std::string>{
            "--terminal", "1:5", "--baud", "19200", "--line-time", "--ledger", Ledger()});
        server = std::make_unique<Ser2netProcess>(
            w.dir, std::vector<Ser2netProcess::Bridge>{{sim->DevicePath(), GetParam()}},
            /*chardelay=*/false);
        w.UsePort(0, server->Address(0));
        w.AddTerminal(5, "1", 0);
        WriteDelays(5, 0, 0, 0);
    }
    std::string Ledger() const { return w.dir + "/ledger.jsonl"; }

    // Declared first so that they go last: the poller is stopped before its peers.
    std::unique_ptr<TermsimProcess> sim;
    std::unique_ptr<Ser2netProcess> server;
    EngineWorld w;
};

TEST_P(NetworkLine, CardIssuedAndItsRecordSavedOnce) {
    AddPersonCard(w, 4660, 12.34);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5"));
    ASSERT_TRUE(sim->WaitForState(
        "1", [](const std::string& s) { return J::JsonInt(s, "acks") >= 1; }, 20000));
    const auto payments = J::LedgerEvents(Ledger(), "payment");
    ASSERT_EQ(payments.size(), 1u);
    EXPECT_EQ(J::JsonInt(payments[0], "amount"), 1234);
    const auto acks = J::LedgerEvents(Ledger(), "ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(J::JsonInt(acks[0], "record"), J::JsonInt(payments[0], "record"));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select srAddress from spSubsidyRecord"),
              J::JsonInt(payments[0], "record"));
    // The strict check held every reply, the first connection is no outage, and the
    // records were read whole although they came in pieces.
    EXPECT_EQ(CommPorts[0]->RepliesFailingStrict, 0u);
    EXPECT_TRUE(w.LogMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetworkLine,
                         ::testing::Values(Ser2netProcess::raw, Ser2netProcess::rfc2217),
                         [](const auto& info) {
                             return info.param == Ser2netProcess::raw ? "RawTcp" : "Rfc2217";
                         });

// Over RFC 2217 the service sets the line: the roster's speed reaches the device the
// server drives, whatever the server's own setting (19200 here).
TEST(NetworkLineSpeed, Rfc2217SetsTheRosterSpeedOnTheLine) {
    // Declared first so that they go last: the poller is stopped before its peers.
    std::unique_ptr<TermsimProcess> simHolder;
    std::unique_ptr<Ser2netProcess> serverHolder;
    EngineWorld w;
    simHolder = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "1:5"});
    TermsimProcess& sim = *simHolder;
    serverHolder = std::make_unique<Ser2netProcess>(
        w.dir, std::vector<Ser2netProcess::Bridge>{{sim.DevicePath(), Ser2netProcess::rfc2217}});
    Ser2netProcess& server = *serverHolder;
    w.UsePort(0, server.Address(0));
    w.AddTerminal(5, "1", 0, 9600);
    WriteDelays(5, 0, 0, 0);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(
        sim.WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "replies") >= 2; }));
    EXPECT_EQ(J::JsonInt(sim.State(), "speed"), 9600);
    ReleaseEngine();
}

// The server killed while records come in, and started again: every payment saved
// once, one log entry for the outage and one for its end, and the terminal of the
// local line served all the while.
TEST(NetworkLineOutage, ServerKilledDuringUploadsLosesAndDoublesNothing) {
    std::unique_ptr<TermsimProcess> simHolder, localHolder;
    std::unique_ptr<Ser2netProcess> serverHolder;
    EngineWorld w;
    const std::string ledger = w.dir + "/ledger.jsonl";
    simHolder = std::make_unique<TermsimProcess>(
        std::vector<std::string>{"--terminal", "1:5", "--terminal", "2:6", "--ledger", ledger});
    localHolder = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "3:7"});
    TermsimProcess& sim = *simHolder;
    TermsimProcess& local = *localHolder;
    serverHolder = std::make_unique<Ser2netProcess>(
        w.dir, std::vector<Ser2netProcess::Bridge>{{sim.DevicePath(), Ser2netProcess::rfc2217}});
    Ser2netProcess& server = *serverHolder;
    w.UsePort(0, server.Address(0));
    w.UsePort(1, local.DevicePath());
    w.SetStoreValue("ReplyTimeout", "200");
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(6, "2", 0);
    w.AddTerminal(7, "3", 1);
    WriteDelays(5, 0, 0, 0);
    const int kCards = 4;
    for (int k = 0; k < kCards; ++k) AddPersonCard(w, 5000 + k, 1 + k);
    ASSERT_TRUE(w.Start());

    const auto paid = [&] { return J::LedgerEvents(ledger, "payment").size(); };
    const auto localPolls = [&] { return J::JsonInt(local.State("3"), "polls"); };
    for (int k = 0; k < kCards; ++k) {
        const std::string address = k % 2 ? "2" : "1";
        ASSERT_TRUE(sim.Command("card " + address + " " + std::to_string(5000 + k) +
                                " --balance 10000 --count " + std::to_string(10 + k)));
        const size_t before = paid();
        for (int i = 0; i < 2000 && paid() == before; ++i) SleepMs(5);
        ASSERT_EQ(paid(), before + 1) << "card " << k << " not paid";
        if (k == 1) {
            // The terminal has paid and holds its record: the connection goes before the
            // record is saved or its acknowledgement comes.
            server.Kill();
            const long polls = localPolls();
            SleepMs(2500);
            EXPECT_GE(localPolls(), polls + 10) << "the local line stalled during the outage";
            server.Start();
        }
    }
    ASSERT_TRUE(sim.WaitForState(
        "all",
        [&](const std::string&) {
            return J::LedgerEvents(ledger, "ack").size() >= static_cast<size_t>(kCards);
        },
        30000));

    // Each payment once in the database, under its terminal's record address.
    std::set<std::pair<int64_t, int64_t>> keys;
    for (const auto& p : J::LedgerEvents(ledger, "payment"))
        keys.insert({J::JsonInt(p, "station"), J::JsonInt(p, "record")});
    EXPECT_EQ(keys.size(), static_cast<size_t>(kCards));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), kCards);
    for (const auto& [station, record] : keys)
        EXPECT_EQ(
            w.QueryInt("select count(*) from spSubsidyRecord where srStationNo = " +
                       std::to_string(station) + " and srAddress = " + std::to_string(record)),
            1)
            << "station " << station << " record " << record;

    const auto log = w.LogMessages();
    EXPECT_EQ(CountStartingWith(log, LostPrefix(0, server.Address(0))), 1u);
    EXPECT_EQ(std::count(log.begin(), log.end(), LineBackText(0, server.Address(0))), 1);
    EXPECT_EQ(log.size(), 2u);
    ReleaseEngine();
}

// Servers that cannot be had: the service starts, the local line is served, and the
// log says for each what is wrong; a malformed address is refused at the load.
TEST(NetworkLineOutage, UnreachableAndRefusedServersAreNamedAndTheRestServed) {
    std::unique_ptr<TermsimProcess> localHolder;
    EngineWorld w;
    localHolder = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "3:7"});
    TermsimProcess& local = *localHolder;
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(Ser2netProcess::FreePort());
    // An address of the documentation network: nothing answers there.
    const std::string unreachable = "rfc2217://192.0.2.1:2217";
    w.UsePort(0, refused);
    w.UsePort(1, local.DevicePath());
    w.UsePort(2, unreachable);
    w.UsePort(3, "tcp://127.0.0.1");
    w.SetStoreValue("ReplyTimeout", "100");
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(7, "3", 1);
    w.AddTerminal(8, "4", 2);
    w.AddTerminal(9, "5", 3);
    WriteDelays(5, 0, 0, 0);
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(SubStations[3].Status, ssPortError);
    ASSERT_TRUE(local.WaitForState(
        "3", [](const std::string& s) { return J::JsonInt(s, "replies") >= 20; }));
    ASSERT_TRUE(
        w.display.WaitFor([](const Snapshot& s) { return s.stationNo == 5 && s.failCount >= 2; }));

    std::vector<std::string> log;
    for (int i = 0; i < 1000; ++i) {
        log = w.LogMessages();
        if (CountStartingWith(log, UnreachablePrefix(2, unreachable)) > 0) break;
        SleepMs(10);
    }
    const std::string port = refused.substr(refused.rfind(':') + 1);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         LineUnreachableText(
                             0, refused,
                             "cannot connect to 127.0.0.1 port " + port + ": Connection refused")),
              1)
        << ::testing::PrintToString(log);
    EXPECT_EQ(CountStartingWith(log, UnreachablePrefix(2, unreachable)), 1u)
        << ::testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         PortOpenFailureText(3,
                                             "malformed line address tcp://127.0.0.1: no port "
                                             "after the host (HOST:PORT)")),
              1)
        << ::testing::PrintToString(log);
    ReleaseEngine();
}

}  // namespace
