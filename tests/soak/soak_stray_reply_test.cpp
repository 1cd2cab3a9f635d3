// A reply that comes after the reply time-out reaches the line while the poller
// already waits for the next terminal on it. The port object examines only the
// reply's first byte, so the stray reply is taken for that terminal's: a record upload
// is saved under the wrong station (and acknowledged to that terminal, which loses its
// own record when the addresses coincide). Found by the soak with late replies past the
// time-out (CORVANE_SOAK_LATE_PAST_TIMEOUT=1); this is the same in a few seconds.
//
// The terminal library therefore lets the line fall quiet for a whole reply time-out
// after a missed reply before it sends the next request on that line.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine_world.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

TEST(SoakStrayReply, ALateReplyIsNotTakenForTheNextTerminals) {
    EngineWorld w;
    TermsimProcess sim(
        {"--terminal", "1:1", "--terminal", "2:2", "--ledger", w.dir + "/ledger.jsonl"});
    w.UsePort(0, sim.DevicePath());
    w.SetStoreValue("ReplyTimeout", "100");
    w.AddTerminal(1, "1", 0);
    w.AddTerminal(2, "2", 0);
    w.AddCard(4660, 12.34);
    WriteDelays(1, 0, 0, 1);
    SysData->Corvane.SetCommandTimeout(1);

    // Terminal 1 is paid, and then the database refuses the save: its record waits.
    std::unique_ptr<WriterLock> lock;
    std::atomic<bool> locked{false}, saveFailed{false};
    w.display.SetHook([&](const Snapshot& s) {
        if (s.stationNo == 1 && s.status == ssCardFound && !locked) {
            lock = std::make_unique<WriterLock>(w.dbPath);
            locked = true;
        }
        if (s.stationNo == 1 && s.status == ssUpload && s.recordAddr == kNoRecord)
            saveFailed = true;
    });
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim.Command("card 1 4660 --balance 10000 --count 5"));
    ASSERT_TRUE(
        sim.WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "payments") == 1; }));
    ASSERT_TRUE(w.display.WaitFor([&](const Snapshot&) { return saveFailed.load(); }));

    // Terminal 1 answers 150 ms late: past its 100 ms time-out, inside the wait for
    // terminal 2, which does not answer at all.
    ASSERT_TRUE(sim.CommandSync("fault 1 late 150"));
    ASSERT_TRUE(sim.CommandSync("fault 2 silent"));
    const long long polls = J::JsonInt(sim.State("2"), "polls");
    lock.reset();
    ASSERT_TRUE(sim.WaitForState(
        "2", [&](const std::string& s) { return J::JsonInt(s, "polls") >= polls + 10; }, 30000));
    ASSERT_TRUE(sim.CommandSync("clear all"));
    ASSERT_TRUE(
        sim.WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "acks") == 1; }));
    ASSERT_TRUE(
        sim.WaitForState("2", [&](const std::string& s) { return J::JsonInt(s, "replies") > 0; }));

    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord where srStationNo = 2"), 0)
        << "terminal 1's record was saved as terminal 2's";
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
}

}  // namespace
