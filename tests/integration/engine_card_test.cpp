// A card's road through the real engine: termsim on a pseudo-terminal, the embedded
// database, the polling thread.
#include <gtest/gtest.h>

#include <atomic>

#include "engine_world.h"
#include "one_terminal_line.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

class EngineCard : public ::testing::Test {
  protected:
    void SetUp() override { sim = StartOneTerminalLine(w); }

    std::vector<std::string> Ledger(const std::string& event) {
        return J::LedgerEvents(w.dir + "/ledger.jsonl", event);
    }
    bool WaitAcks(int n) {
        return sim->WaitForState("1",
                                 [n](const std::string& s) { return J::JsonInt(s, "acks") >= n; });
    }

    // Declared first so that it goes last: a poller still running would otherwise
    // reopen the pty name of a simulator that has gone, which a test started
    // meanwhile may have been given.
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
};

TEST_F(EngineCard, ServedEndToEndAndSavedOnce) {
    w.AddCard(4660, 12.34);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(WaitAcks(1));

    auto payments = Ledger("payment");
    ASSERT_EQ(payments.size(), 1u);
    EXPECT_EQ(J::JsonInt(payments[0], "amount"), 1234);
    EXPECT_EQ(J::JsonInt(payments[0], "status"), 0xEE);
    EXPECT_EQ(J::JsonInt(payments[0], "card_month"), LocalNow().Month);
    auto acks = Ledger("ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(J::JsonInt(acks[0], "record"), J::JsonInt(payments[0], "record"));

    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord"), 5);
    EXPECT_EQ(w.QueryInt("select srAddress from spSubsidyRecord"),
              J::JsonInt(payments[0], "record"));
    EXPECT_EQ(w.QueryInt("select scCardID from spSubsidyRecord"), 4660);
    EXPECT_EQ(w.QueryInt("select srCardCount from spSubsidyRecord"), 6);
    EXPECT_EQ(w.QueryInt("select round(srCost * 100) from spSubsidyRecord"), 1234);
    EXPECT_EQ(w.QueryInt("select round(srCardMoney * 100) from spSubsidyRecord"), 10000 + 1234);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyPlan where spDT is not null"), 1);

    // What the window was shown: the card found, then the upload with its record.
    auto h = w.display.History();
    auto found =
        std::find_if(h.begin(), h.end(), [](const Snapshot& s) { return s.status == ssCardFound; });
    ASSERT_NE(found, h.end());
    EXPECT_EQ(found->card.FType, 1);
    EXPECT_EQ(found->card.FCardID, 4660u);
    EXPECT_FLOAT_EQ(found->card.FCardMoney, 100.0f);
    EXPECT_EQ(found->card.FCardCount, 5u);
    EXPECT_EQ(found->card.FCardStatus, csNormal);
    EXPECT_FLOAT_EQ(found->card.FSubsidyMoney, 12.34f);
    auto upload =
        std::find_if(found, h.end(), [](const Snapshot& s) { return s.status == ssUpload; });
    ASSERT_NE(upload, h.end());
    EXPECT_EQ(upload->card.FType, 2);
    EXPECT_EQ(upload->card.FCardMonth, 0);
    EXPECT_EQ(upload->card.FCardCount, 6u);
    EXPECT_FLOAT_EQ(upload->card.FCardMoney, 112.34f);
    EXPECT_EQ(upload->recordAddr, static_cast<uint32_t>(J::JsonInt(payments[0], "record")));
    EXPECT_TRUE(w.LogMessages().empty());
}

// The database refuses the save: the terminal gets FF FF FF instead of the address,
// keeps its record, sends it again, and it is saved once.
TEST_F(EngineCard, FailedSaveIsAnsweredWithNoRecordAndSavedAfterTheResend) {
    w.AddCard(4660, 12.34);
    SysData->Corvane.SetCommandTimeout(1);
    std::unique_ptr<WriterLock> lock;
    std::atomic<bool> sawNoRecordUpload{false};
    // The hook runs inside the hand-off, while the poller stands still.
    w.display.SetHook([&](const Snapshot& s) {
        if (s.status == ssCardFound && !lock && !sawNoRecordUpload)
            lock = std::make_unique<WriterLock>(w.dbPath);
        if (s.status == ssUpload && lock) {
            if (s.recordAddr == kNoRecord) sawNoRecordUpload = true;
            lock.reset();
        }
    });
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_TRUE(sawNoRecordUpload);

    EXPECT_EQ(Ledger("payment").size(), 1u);
    EXPECT_EQ(Ledger("ack").size(), 1u);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyPlan where spDT is not null"), 1);
    ASSERT_EQ(w.LogCountStartingWith(""), 1u);
    std::string line = w.LogMessages().at(0);
    // The reply buffer: state 2, sub-code, record address 10 00 00, card 4660 (34 12).
    EXPECT_EQ(line.substr(0, 14), "02001000003412");
    EXPECT_EQ(line.find("补助入库错误，CardID = 4660, CardMoney = 112.339996337891, "
                        "SubsidyMoney = 12.3400001525879, Subsidy Date = "),
              82u);
    EXPECT_EQ(
        line.substr(82 + std::string("补助入库错误，CardID = 4660, CardMoney = 112.339996337891, "
                                     "SubsidyMoney = 12.3400001525879, Subsidy Date = ")
                             .size()),
        FormatYMD(LocalNow()));
}

// The engine is stopped right after it saved a record, before the next poll could
// acknowledge it: closing loses nothing, and after the restart the terminal sends
// the record again (every slot starts at FF FF FF), which must not pay twice.
TEST_F(EngineCard, RecordSentAgainAfterALostAcknowledgementIsOnePayment) {
    w.AddCard(4660, 12.34);
    w.display.SetHook([&](const Snapshot& s) {
        if (s.status == ssUpload && SubThread) SubThread->Terminate();
    });
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5"));
    ASSERT_TRUE(sim->WaitForState(
        "1", [](const std::string& s) { return J::JsonInt(s, "payments") == 1; }));
    // Wait for the thread to end by itself after the saving cycle.
    for (int i = 0; i < 1000 && !SubThread->Finished(); ++i) SleepMs(10);
    ASSERT_TRUE(SubThread->Finished());
    StopEngine();
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(J::JsonInt(sim->State("1"), "acks"), 0);

    ReleaseEngine();
    w.display.SetHook(nullptr);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select round(sum(srCost) * 100) from spSubsidyRecord"), 1234);
    EXPECT_EQ(Ledger("payment").size(), 1u);
    EXPECT_TRUE(w.LogMessages().empty());
}

TEST_F(EngineCard, CardNumberZeroIsNeitherLookedUpNorIssued) {
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 0 --balance 500"));
    // Many visits with the card presented.
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) { return s.card.FType == 1; }));
    ASSERT_TRUE(w.display.WaitCycles(20));
    std::string st = sim->State("1");
    EXPECT_EQ(J::JsonInt(st, "issues"), 0);
    EXPECT_EQ(J::JsonInt(st, "presented_card"), 0);
    for (const auto& s : w.display.History())
        EXPECT_NE(s.status, ssCardFound);  // the status stays as it was
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_TRUE(w.LogMessages().empty());
}

// A card the database does not know: the lookup fails, is logged, and the terminal is
// still answered, with card status 0xAA and the month of the card's month date.
TEST_F(EngineCard, FailedLookupIsAnsweredWithLookupFailed) {
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->Command("card 1 999 --month 0"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "issues") >= 1; }));
    ASSERT_TRUE(w.display.WaitCycles(1));
    auto h = w.display.History();
    auto found =
        std::find_if(h.begin(), h.end(), [](const Snapshot& s) { return s.status == ssCardFound; });
    ASSERT_NE(found, h.end());
    EXPECT_EQ(found->card.FCardStatus, csLookupFailed);
    auto declined = Ledger("declined");
    ASSERT_GE(declined.size(), 1u);
    EXPECT_EQ(J::JsonInt(declined[0], "status"), csLookupFailed);
    EXPECT_EQ(J::JsonInt(declined[0], "amount"), 0);  // no earlier transaction: 0
    EXPECT_TRUE(w.LogHas("查找补助错误，CardID = 999, Subsidy Month in Card = 1899-12-30"));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
}

}  // namespace
