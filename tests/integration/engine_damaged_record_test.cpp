// Records whose bytes were damaged on the line, through the real engine against termsim:
// none of them may become a payment, and the genuine record, when it finally comes
// whole, is saved exactly once. On a port with the strict check the check bytes catch
// the damage; on a port with the default check the framing (a reply must end in a
// quiet line) and the record checks (the limit, the issue in hand) do.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "engine_world.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

// Card 4660 (34 12) with 45.67 (D7 11 00) due, its record in the reply frame at bytes
// 10 (state) to 27: address 12-14, card 15-16, balance 17-19, amount 20-22, count 23-24.
constexpr int kCard = 4660;
constexpr int kAmount = 4567;
constexpr int Bit(int byte, int bit) { return byte * 8 + bit; }

class DamagedRecord : public ::testing::Test {
  protected:
    // paced: termsim puts its bytes on the line at that speed, one character time each,
    // so that what follows a reply comes after the reply has been read.
    void Start(const std::string& check, uint32_t paced = 0) {
        ledger = w.dir + "/ledger.jsonl";
        std::vector<std::string> args = {"--terminal", "1:5", "--ledger", ledger};
        if (paced) args.insert(args.end(), {"--baud", std::to_string(paced), "--line-time"});
        sim = std::make_unique<TermsimProcess>(args);
        w.UsePort(0, sim->DevicePath(), check);
        // Short: a reply that did not come lets the line settle for a reply time-out. A
        // paced line needs longer: its noise after a reply goes on for a second.
        w.SetStoreValue("ReplyTimeout", paced ? "1000" : "150");
        w.AddTerminal(5, "1", 0, paced ? static_cast<int>(paced) : 19200);
        w.AddCard(kCard, kAmount / 100.0);
        WriteDelays(2, 0, 0, 0);
        ASSERT_TRUE(w.Start());
    }

    // The terminal holds a record from before the service started: no issue is in hand.
    void HoldRecord() {
        ASSERT_TRUE(sim->CommandSync("record 1 " + std::to_string(kCard) + " --amount " +
                                     std::to_string(kAmount) + " --balance 14567 --count 6"));
    }
    // The card is presented and served: the issue is in hand when its record comes.
    void PresentCard() {
        ASSERT_TRUE(
            sim->CommandSync("card 1 " + std::to_string(kCard) + " --balance 10000 --count 5"));
    }
    bool WaitAcks(int n) {
        return sim->WaitForState("1",
                                 [n](const std::string& s) { return J::JsonInt(s, "acks") >= n; });
    }

    using Row = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>;  // station, address,
                                                                          // card, count, amount
    std::vector<Row> Saved() {
        std::vector<Row> rows;
        sql::ResultSet rs = SysData->Corvane.Query(
            {"select srStationNo, srAddress, scCardID, srCardCount, round(srCost * 100) as c "
             "from spSubsidyRecord",
             "select srStationNo, srAddress, scCardID, srCardCount, round(srCost * 100) as c "
             "from spSubsidyRecord"});
        for (size_t i = 0; i < rs.RowCount(); ++i)
            rows.emplace_back(rs.Field(i, "srStationNo").AsInteger(),
                              rs.Field(i, "srAddress").AsInteger(),
                              rs.Field(i, "scCardID").AsInteger(),
                              rs.Field(i, "srCardCount").AsInteger(), rs.Field(i, "c").AsInteger());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::vector<Row> Paid() {
        std::vector<Row> rows;
        for (const auto& l : J::LedgerEvents(ledger, "payment"))
            rows.emplace_back(J::JsonInt(l, "station"), J::JsonInt(l, "record"),
                              J::JsonInt(l, "card"), J::JsonInt(l, "count"),
                              J::JsonInt(l, "amount"));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // The fault was spent on the replies it was meant for.
    void ExpectFaultSpent() { EXPECT_EQ(J::JsonString(sim->State("1"), "fault"), "none"); }
    // Exchanges the engine refused, as its display saw them: the count moves only then
    // (and every fourth time back to 0).
    int FailedExchanges() {
        int failed = 0;
        uint8_t last = 0;
        for (const Snapshot& s : w.display.History()) {
            if (s.failCount != last) ++failed;
            last = s.failCount;
        }
        return failed;
    }

    // Declared first so that it goes last (see engine_card_test.cpp).
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
    std::string ledger;
};

struct FlipCase {
    const char* name;
    int bit;
};
void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class DamagedRecordOnAStrictPort : public DamagedRecord,
                                   public ::testing::WithParamInterface<FlipCase> {};

// One bit of the first upload flipped, no issue in hand to hold it against: only the
// check bytes can tell. Refused, and the clean copy that follows is saved once.
TEST_P(DamagedRecordOnAStrictPort, OneFlippedBitIsRefusedAndTheCleanCopySavedOnce) {
    Start("strict");
    ASSERT_TRUE(sim->CommandSync("fault 1 flip " + std::to_string(GetParam().bit) +
                                 " --state 2 --times 1"));
    HoldRecord();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_EQ(FailedExchanges(), 1);
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedRecordOnAStrictPort,
    ::testing::Values(FlipCase{"HeaderCommand", Bit(1, 0)}, FlipCase{"HeaderLength", Bit(2, 0)},
                      FlipCase{"HeaderStation", Bit(4, 1)}, FlipCase{"State", Bit(10, 0)},
                      FlipCase{"RecordAddress", Bit(12, 2)}, FlipCase{"Card", Bit(15, 0)},
                      FlipCase{"Balance", Bit(18, 5)}, FlipCase{"Amount", Bit(20, 3)},
                      FlipCase{"AmountHighByte", Bit(22, 1)}, FlipCase{"Count", Bit(23, 1)},
                      FlipCase{"CheckByteLow", Bit(31, 0)}, FlipCase{"CheckByteHigh", Bit(32, 7)}),
    [](const auto& info) { return std::string(info.param.name); });

class FloodOnADefaultPort : public DamagedRecord, public ::testing::WithParamInterface<int> {};

// The terminal sends the first bytes of its record while random bytes flood the line:
// the bytes read make a whole frame, but the line does not fall quiet after it.
TEST_P(FloodOnADefaultPort, NoiseThatCompletesAFrameIsNoRecord) {
    Start("none");
    ASSERT_TRUE(
        sim->CommandSync("fault 1 flood " + std::to_string(GetParam()) + " --state 2 --times 6"));
    HoldRecord();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_GE(FailedExchanges(), 6);
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
}

// 20 genuine bytes leave amount and count to the noise; 23 leave only the count, so
// that a frame taken without the framing is always saved with a wrong count.
INSTANTIATE_TEST_SUITE_P(GenuineBytes, FloodOnADefaultPort, ::testing::Values(20, 23));

// One byte more in front of the record: a frame read one byte off, with 0xA5 first.
TEST_F(DamagedRecord, FrameShiftedByOneByteIsRefusedOnADefaultPort) {
    Start("none");
    ASSERT_TRUE(sim->CommandSync("fault 1 shift --state 2 --times 3"));
    HoldRecord();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
    // Read one byte off, the record's frame says "idle": it must not be taken as that.
    for (const Snapshot& s : w.display.History()) {
        if (s.status == ssUpload) break;
        EXPECT_NE(s.status, ssStandby);
    }
    EXPECT_EQ(FailedExchanges(), 3);
}

// The whole record, then noise that follows it on the line: each byte of it comes a
// character time after the one before, after the record has been read. Only the quiet
// window the record waits for before its save can see it.
TEST_F(DamagedRecord, RecordFollowedByNoiseWaitsForItsQuietWindow) {
    Start("none", 1200);
    ASSERT_TRUE(sim->CommandSync("fault 1 flood 33 --state 2 --times 2"));
    HoldRecord();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_EQ(FailedExchanges(), 2);
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
}

// Noise after an idle reply, still on the line when the next terminal's turn comes: it
// must not be read as that terminal's reply. The idle reply carries no money and is
// taken; the next request waits until the line has settled.
TEST_F(DamagedRecord, FloodAfterAnIdleReplyIsNotTheNextTerminalsReply) {
    // At 19200 baud the noise after each idle reply lasts 69 ms; the 20 ms before each
    // poll let it start before the next request is due.
    ledger = w.dir + "/ledger.jsonl";
    sim = std::make_unique<TermsimProcess>(
        std::vector<std::string>{"--terminal", "1:5", "--terminal", "2:6", "--baud", "19200",
                                 "--line-time", "--ledger", ledger});
    w.UsePort(0, sim->DevicePath(), "none");
    w.AddTerminal(5, "1", 0);
    w.AddTerminal(6, "2", 0);
    WriteDelays(0, 0, 20, 0);
    ASSERT_TRUE(sim->CommandSync("status 2 8"));  // a loss error: no reply made of noise shows it
    ASSERT_TRUE(sim->CommandSync("fault 1 flood 33 --state 0 --times 4"));
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(sim->WaitForState(
        "1", [](const std::string& s) { return J::JsonString(s, "fault") == "none"; }));
    ASSERT_TRUE(w.display.WaitCycles(2));

    int visits = 0;
    for (const Snapshot& s : w.display.History()) {
        if (s.stationNo != 6) continue;
        ++visits;
        EXPECT_EQ(s.failCount, 0);
        EXPECT_EQ(s.status, ssLossError);
    }
    EXPECT_GE(visits, 4);
}

struct IssueCase {
    const char* name;
    int bit;
};
void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }

class DamagedAgainstTheIssue : public DamagedRecord,
                               public ::testing::WithParamInterface<IssueCase> {};

// With the default check a flipped bit is not seen on the line; the record is held
// against what the service issued to that terminal. Refused: logged with its bytes,
// the terminal shown in alarm and not acknowledged, so that it sends the record again.
TEST_P(DamagedAgainstTheIssue, RefusedUntilItComesAsIssued) {
    Start("none");
    ASSERT_TRUE(sim->CommandSync("fault 1 flip " + std::to_string(GetParam().bit) +
                                 " --state 2 --times 1"));
    PresentCard();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);

    auto h = w.display.History();
    auto alarm =
        std::find_if(h.begin(), h.end(), [](const Snapshot& s) { return s.status == ssAlarm; });
    ASSERT_NE(alarm, h.end());
    EXPECT_EQ(alarm->recordAddr, kNoRecord);
    EXPECT_TRUE(std::any_of(alarm, h.end(), [](const Snapshot& s) {
        return s.status == ssUpload && s.recordAddr != kNoRecord;
    }));
    // The damaged copy fails the check bytes as well: the port notes that once.
    auto log = w.LogMessages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], StrictCheckNoticeText(0, 5, "check sum"));
    log.erase(log.begin());
    // The reply's header and payload in hexadecimal: A5 B1 21 00 05 00, ..., state 2.
    EXPECT_EQ(log[0].rfind("A5B1210005", 0), 0u) << log[0];
    EXPECT_EQ(log[0].substr(20, 2), "02");
    EXPECT_NE(log[0].find("补助记录不可信，未入库：与发给该补助机的补助不符（卡号 4660，金额 "
                          "45.67，交易次数 5），StationNo = 5"),
              std::string::npos)
        << log[0];
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedAgainstTheIssue,
                         ::testing::Values(IssueCase{"Card", Bit(15, 0)},
                                           IssueCase{"Amount", Bit(20, 3)},
                                           IssueCase{"Count", Bit(23, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record that differs from the issue but comes again with the same bytes is not line
// noise: it is what the terminal holds (say it paid another amount than it was told),
// and holding it back for ever would keep that payment out of the books.
TEST_F(DamagedRecord, RecordUnlikeTheIssueIsSavedWhenItComesAgainUnchanged) {
    Start("none");
    ASSERT_TRUE(sim->CommandSync("fault 1 flip " + std::to_string(Bit(20, 3)) + " --state 2"));
    PresentCard();
    ASSERT_TRUE(WaitAcks(1));
    // 45.67 with bit 3 of its low byte set: 45.75.
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select round(srCost * 100) from spSubsidyRecord"), 4575);
    auto log = w.LogMessages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], StrictCheckNoticeText(0, 5, "check sum"));
    log.erase(log.begin());
    EXPECT_NE(log[0].find("补助记录不可信，未入库："), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("补助记录再次收到且未变，按补助机所存入库："), std::string::npos)
        << log[1];
    EXPECT_EQ(log[0].substr(0, 62), log[1].substr(0, 62));
}

// An amount above MaxSubsidyMoney is saved from no terminal and issued to none.
TEST_F(DamagedRecord, AmountAboveTheLimitIsNeitherSavedNorIssued) {
    Start("strict");
    ASSERT_TRUE(sim->CommandSync("record 1 4660 --amount 600001 --count 6"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "polls") >= 4; }));
    ASSERT_TRUE(w.display.WaitCycles(2));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_EQ(J::JsonInt(sim->State("1"), "acks"), 0);
    EXPECT_NE(J::JsonInt(sim->State("1"), "pending_record"), -1) << "the terminal keeps it";
    EXPECT_EQ(w.display.History().back().status, ssAlarm);
    const auto log = w.LogMessages();
    ASSERT_GE(log.size(), 1u);
    EXPECT_NE(
        log[0].find("补助记录不可信，未入库：补助金额 6000.01 超出 0 至 6000 "
                    "(MaxSubsidyMoney)，StationNo = 5, CardID = 4660, SubsidyMoney = 6000.01"),
        std::string::npos)
        << log[0];

    ReleaseEngine();
    ASSERT_TRUE(sim->CommandSync("clear 1"));
    J fresh({"--terminal", "1:5", "--ledger", w.dir + "/fresh.jsonl"});
    w.UsePort(0, fresh.DevicePath());
    w.Exec("update spSubsidyPlan set spPlanMoney = 7000");
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(fresh.CommandSync("card 1 4660 --count 5"));
    ASSERT_TRUE(
        fresh.WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "issues") >= 1; }));
    const auto declined = J::ReadLedger(w.dir + "/fresh.jsonl");
    ASSERT_GE(declined.size(), 1u);
    EXPECT_EQ(J::JsonString(declined[0], "event"), "declined");
    EXPECT_EQ(J::JsonInt(declined[0], "status"), csLookupFailed);
    EXPECT_EQ(J::JsonInt(declined[0], "amount"), 0);
    EXPECT_TRUE(
        w.LogHas("补助金额 7000 超出 0 至 6000 (MaxSubsidyMoney)，CardID = 4660，未发给补助机。"));
}

}  // namespace
