// Records whose bytes were damaged on the line or in the terminal, through the real
// engine against termsim: none of them may become a payment, and the genuine record,
// when it finally comes whole, is saved exactly once. On a port with the strict check
// the check bytes catch damage on the line; on a port with the default check the
// framing (a reply must end in a quiet line) and the record checks (the limit, the
// issue in hand, a second copy byte for byte) do. Damage the terminal holds comes the
// same every time with right check bytes: only the issue in hand tells it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "engine/log_messages.h"
#include "engine_world.h"
#include "platform/text_file.h"
#include "service_files/app_paths.h"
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
        Prepare(check, paced);
        ASSERT_TRUE(w.Start());
    }
    // All of Start but the engine's start: for what the terminal must hold before its
    // first poll.
    void Prepare(const std::string& check, uint32_t paced = 0) {
        ledger = w.dir + "/ledger.jsonl";
        std::vector<std::string> args = {"--terminal", "1:5", "--ledger", ledger};
        if (paced) args.insert(args.end(), {"--baud", std::to_string(paced), "--line-time"});
        sim = std::make_unique<TermsimProcess>(args);
        w.UsePort(0, sim->DevicePath(), check);
        // Short: a reply that did not come lets the line settle for a reply time-out.
        if (paced)
            UsePacedTimeouts();
        else
            w.SetStoreValue("ReplyTimeout", "150");
        w.AddTerminal(5, "1", 0, paced ? static_cast<int>(paced) : 19200);
        w.AddCard(kCard, kAmount / 100.0);
        WriteDelays(2, 0, 0, 0);
    }

    // termsim times each paced byte itself: a simulator kept off the processor for longer
    // than the default time-outs would cut a reply short, or pause its noise long enough
    // for the next request to be sent into it. Its noise after a reply may go on for a
    // second.
    void UsePacedTimeouts() {
        w.SetStoreValue("ReplyTimeout", "1000");
        w.SetStoreValue("ByteTimeout", "500");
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
    // n more polls of the terminal from now.
    bool WaitPolls(int n) {
        const int64_t until = J::JsonInt(sim->State("1"), "polls") + n;
        return sim->WaitForState(
            "1", [until](const std::string& s) { return J::JsonInt(s, "polls") >= until; });
    }
    // Log entries that contain text.
    size_t LogCount(const std::string& text) {
        const auto log = w.LogMessages();
        return std::count_if(log.begin(), log.end(), [&](const std::string& m) {
            return m.find(text) != std::string::npos;
        });
    }
    // The record addresses the visits that took an upload gave the terminal, in order:
    // kNoRecord for one not acknowledged.
    std::vector<uint32_t> UploadAnswers() {
        std::vector<uint32_t> out;
        for (const Snapshot& s : w.display.History())
            if (s.stationNo == 5 && (s.status == ssUpload || s.status == ssAlarm) &&
                s.card.FType == stateRecordUpload)
                out.push_back(s.recordAddr);
        return out;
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
    // Card 2005 of the same cardholder as 4660: the plan due is the same.
    void AddSecondCard() {
        w.Exec(
            "insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (2005, "
            "'NO2005', 1, 0)");
    }
    // Card 4660 is presented, and the issues sent for it never reach the terminal
    // until the cardholder takes it away.
    void LoseIssuesUntilTheCardIsTakenAway() {
        ASSERT_TRUE(sim->CommandSync("fault 1 deaf"));
        PresentCard();
        ASSERT_TRUE(WaitPolls(3));
        ASSERT_TRUE(sim->CommandSync("withdraw 1"));
        // The issue that follows a card report sent before the withdrawal comes before
        // the next poll: it must still meet the deaf terminal.
        ASSERT_TRUE(WaitPolls(1));
        ASSERT_TRUE(sim->CommandSync("clear 1"));
        EXPECT_EQ(J::JsonInt(sim->State("1"), "issues"), 0);
    }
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
    // Held before the first poll, so that every reply up to the upload is the record's.
    Prepare("none");
    ASSERT_TRUE(sim->CommandSync("fault 1 shift --state 2 --times 3"));
    HoldRecord();
    ASSERT_TRUE(w.Start());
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
    UsePacedTimeouts();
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
                          "45.67，交易次数 5，卡上余额 100.00），StationNo = 5"),
              std::string::npos)
        << log[0];
}

INSTANTIATE_TEST_SUITE_P(Fields, DamagedAgainstTheIssue,
                         ::testing::Values(IssueCase{"Card", Bit(15, 0)},
                                           IssueCase{"Amount", Bit(20, 3)},
                                           IssueCase{"Count", Bit(23, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RepeatCase {
    const char* name;
    const char* check;
    const char* fault;  // "damage": right check bytes; "flip": wrong ones
    int bit;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class RepeatedDamage : public DamagedRecord, public ::testing::WithParamInterface<RepeatCase> {};

// The terminal paid 45.67 to card 4660 as issued, but every copy of its record comes
// with the same bit wrong: coming again proves only what the terminal holds. Never
// saved, logged once; once the copies come right, saved once, and the log says how
// many were refused.
TEST_P(RepeatedDamage, ContradictingTheIssueIsNeverSavedHoweverOftenItComes) {
    const RepeatCase& c = GetParam();
    Start(c.check);
    ASSERT_TRUE(sim->CommandSync("fault 1 " + std::string(c.fault) + " " + std::to_string(c.bit) +
                                 " --state 2"));
    PresentCard();
    ASSERT_TRUE(WaitPolls(12));
    EXPECT_EQ(Saved().size(), 0u);
    EXPECT_EQ(J::JsonInt(sim->State("1"), "acks"), 0);
    EXPECT_NE(J::JsonInt(sim->State("1"), "pending_record"), -1) << "the terminal keeps it";
    EXPECT_EQ(w.display.History().back().status, ssAlarm);
    EXPECT_EQ(LogCount("补助记录不可信，未入库："), 1u);

    ASSERT_TRUE(sim->CommandSync("clear 1"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
    ASSERT_TRUE(w.display.WaitCycles(1));
    EXPECT_EQ(LogCount("补助记录不可信，未入库："), 1u);
    EXPECT_EQ(LogCount("同一补助记录共拒收 "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RepeatedDamage,
    ::testing::Values(RepeatCase{"CardWrongSumDefaultPort", "none", "flip", Bit(15, 0)},
                      RepeatCase{"CardDefaultPort", "none", "damage", Bit(15, 0)},
                      RepeatCase{"AmountDefaultPort", "none", "damage", Bit(22, 0)},
                      RepeatCase{"BalanceDefaultPort", "none", "damage", Bit(18, 5)},
                      RepeatCase{"CardStrictPort", "strict", "damage", Bit(15, 0)},
                      RepeatCase{"AmountStrictPort", "strict", "damage", Bit(22, 0)},
                      RepeatCase{"BalanceStrictPort", "strict", "damage", Bit(18, 5)}),
    [](const auto& info) { return std::string(info.param.name); });

class CountDamage : public DamagedRecord, public ::testing::WithParamInterface<const char*> {};

// The terminal counts a payment one up, as its first record shows. The next card comes
// with an even count, and every copy of its payment's record has the count's lowest
// bit wrong: the count of the card report, which a terminal that counts only purchases
// would record. Not saved until the copies come right, then saved once.
TEST_P(CountDamage, IntoTheOtherWayOfCountingIsRefusedOnceTheTerminalShowedItsWay) {
    Start(GetParam());
    w.Exec("insert into ComPersonInfo (piID, piName) values (2, 'P2')");
    w.Exec(
        "insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (4661, "
        "'NO4661', 2, 0)");
    w.Exec(
        "insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (2, strftime('%Y-%m', "
        "'now', 'localtime'), 12.34)");
    PresentCard();  // count 5, recorded as 6
    ASSERT_TRUE(WaitAcks(1));
    ASSERT_TRUE(sim->CommandSync("fault 1 damage " + std::to_string(Bit(23, 0)) + " --state 2"));
    ASSERT_TRUE(sim->CommandSync("card 1 4661 --balance 20000 --count 8"));
    ASSERT_TRUE(WaitPolls(12));
    EXPECT_EQ(Saved().size(), 1u);
    EXPECT_EQ(J::JsonInt(sim->State("1"), "acks"), 1);
    EXPECT_EQ(w.display.History().back().status, ssAlarm);
    EXPECT_EQ(LogCount("补助记录不可信，未入库："), 1u);

    ASSERT_TRUE(sim->CommandSync("clear 1"));
    ASSERT_TRUE(WaitAcks(2));
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 2u);
}

// Held, but not for ever: a terminal replaced by one that counts the other way sends its
// record the same way every time. Once the same bytes came that often, the record is
// saved as it came (its card, amount and balance are the issue's: the terminal paid
// it), once, and the log says so.
TEST_P(CountDamage, ThatStaysIsSavedAsItCameOnceItCameTheSameThatOften) {
    Start(GetParam());
    w.Exec("insert into ComPersonInfo (piID, piName) values (2, 'P2')");
    w.Exec(
        "insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (4661, "
        "'NO4661', 2, 0)");
    w.Exec(
        "insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (2, strftime('%Y-%m', "
        "'now', 'localtime'), 12.34)");
    PresentCard();
    ASSERT_TRUE(WaitAcks(1));
    ASSERT_TRUE(sim->CommandSync("fault 1 damage " + std::to_string(Bit(23, 0)) + " --state 2"));
    ASSERT_TRUE(sim->CommandSync("card 1 4661 --balance 20000 --count 8"));
    ASSERT_TRUE(WaitAcks(2));
    const int64_t polls = J::JsonInt(sim->State("1"), "polls");
    EXPECT_GE(polls, static_cast<int64_t>(kCountDoubtCopies));
    const auto saved = Saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1], (Row{5, 0x11, 4661, 8, 1234}));
    EXPECT_EQ(LogCount("补助记录不可信，未入库："), 1u);
    EXPECT_EQ(LogCount("交易次数存疑的补助记录已同样上传 " + std::to_string(kCountDoubtCopies) +
                       " 次，按补助机所记入库"),
              1u);
    EXPECT_EQ(LogCount("同一补助记录共拒收 "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, CountDamage, ::testing::Values("none", "strict"),
                         [](const auto& info) {
                             return std::string(info.param) == "none" ? "DefaultPort"
                                                                      : "StrictPort";
                         });

class LineHitWithoutIssue : public DamagedRecord, public ::testing::WithParamInterface<FlipCase> {};

// A record from before a restart of the service, no issue in hand, one bit of its first
// copy flipped on a port with the default check: the next copy differs, so neither is
// saved until one comes twice. Only the genuine one is, once.
TEST_P(LineHitWithoutIssue, SavedOnlyOnceTheSameBytesCameTwice) {
    Start("none");
    ASSERT_TRUE(sim->CommandSync("fault 1 flip " + std::to_string(GetParam().bit) +
                                 " --state 2 --times 1"));
    HoldRecord();
    ASSERT_TRUE(WaitAcks(1));
    ExpectFaultSpent();
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
    EXPECT_EQ(UploadAnswers(), (std::vector<uint32_t>{kNoRecord, kNoRecord, 0x10}));
}

INSTANTIATE_TEST_SUITE_P(Fields, LineHitWithoutIssue,
                         ::testing::Values(FlipCase{"Card", Bit(15, 0)},
                                           FlipCase{"Amount", Bit(20, 3)},
                                           FlipCase{"AmountHighByte", Bit(22, 1)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SumCase {
    const char* name;
    int bit;  // of the check bytes, flipped in every copy; -1 for none
    std::vector<uint32_t> answers;
};
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }

class RecordAsIssuedOnADefaultPort : public DamagedRecord,
                                     public ::testing::WithParamInterface<SumCase> {};

// A record as issued is saved at its first copy when it ends in its sum; when its
// check bytes are not the sum (a terminal that does not fill them, or a hit on them)
// at its second, byte for byte the same.
TEST_P(RecordAsIssuedOnADefaultPort, IsSavedAtOnceOnlyWhenSummed) {
    Start("none");
    if (GetParam().bit >= 0)
        ASSERT_TRUE(
            sim->CommandSync("fault 1 flip " + std::to_string(GetParam().bit) + " --state 2"));
    PresentCard();
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(UploadAnswers(), GetParam().answers);
    EXPECT_EQ(Saved(), Paid());
    EXPECT_EQ(Saved().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(CheckBytes, RecordAsIssuedOnADefaultPort,
                         ::testing::Values(SumCase{"Summed", -1, {0x10}},
                                           SumCase{"NotSummed", Bit(31, 0), {kNoRecord, 0x10}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The issue for card 4660 never reached the terminal (a terminal that restarted between
// issue and upload), the card was taken away, and the terminal showed itself idle:
// the issue was not paid. A record that comes after that, of another card, is held
// against no issue, and saved once it has come twice.
TEST_F(DamagedRecord, IssueNotPaidEndsWhenTheTerminalIsIdle) {
    Start("none");
    AddSecondCard();
    LoseIssuesUntilTheCardIsTakenAway();
    // Idle replies to polls sent more than the idle wait after the issue.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIssueIdleEndMs + 200));
    ASSERT_TRUE(WaitPolls(2));
    ASSERT_TRUE(sim->CommandSync("record 1 2005 --amount 70103 --balance 80000 --count 9"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(Saved(), Paid());
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_EQ(std::get<2>(Saved()[0]), 2005);
}

// The cardholder took card 4660 away before it was paid and another card was paid: its
// card report came first, and the record is held against its issue.
TEST_F(DamagedRecord, AnotherCardReportedAndPaidReplacesTheIssue) {
    Start("none");
    AddSecondCard();
    LoseIssuesUntilTheCardIsTakenAway();
    ASSERT_TRUE(sim->CommandSync("card 1 2005 --balance 500 --count 2"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(Saved(), Paid());
    ASSERT_EQ(Saved().size(), 1u);
    EXPECT_EQ(std::get<2>(Saved()[0]), 2005);
    EXPECT_EQ(UploadAnswers(), (std::vector<uint32_t>{0x10}));
}

// An amount above MaxSubsidyMoney is saved from no terminal and issued to none. Such a
// record that the terminal holds (it comes twice byte for byte) is kept in the file
// beside the event log, logged once and acknowledged, so that the terminal's records
// behind it get out.
TEST_F(DamagedRecord, AmountAboveTheLimitIsSetAsideAndTheTerminalGoesOn) {
    Start("strict");
    ASSERT_TRUE(sim->CommandSync("record 1 4660 --amount 600001 --count 6"));
    ASSERT_TRUE(WaitAcks(1));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_EQ(UploadAnswers(), (std::vector<uint32_t>{kNoRecord, 0x10}));
    for (const Snapshot& s : w.display.History())
        if (s.card.FType == stateRecordUpload) {
            EXPECT_EQ(s.status, ssAlarm);
        }

    const std::string file = SetAsideFileName();
    EXPECT_EQ(file, ChangeFileExt(LogFileName, ".rec"));
    std::string kept;
    ASSERT_EQ(ReadWholeFile(file, kept), FileRead::Ok) << file;
    EXPECT_EQ(SplitLines(kept).size(), 1u) << kept;
    EXPECT_NE(kept.find(" station 5 address 000010 card 4660 balance 0.00 amount 6000.01 count 6 "),
              std::string::npos)
        << kept;
    EXPECT_NE(kept.find("(amount above MaxSubsidyMoney) reply A5B1210005"), std::string::npos)
        << kept;

    const auto log = w.LogMessages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(
        log[0].find("补助记录不可信，未入库：补助金额 6000.01 超出 0 至 6000 "
                    "(MaxSubsidyMoney)，StationNo = 5, CardID = 4660, SubsidyMoney = 6000.01"),
        std::string::npos)
        << log[0];
    EXPECT_EQ(log[1].rfind("A5B1210005", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("补助记录不可信，未入库，已存入 " + file + " 并向补助机确认，请核对："),
              std::string::npos)
        << log[1];

    PresentCard();
    ASSERT_TRUE(WaitAcks(2));
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select round(srCost * 100) from spSubsidyRecord"), kAmount);
}

// Nor is such an amount issued: the terminal is told the lookup failed, nothing to pay.
TEST_F(DamagedRecord, AmountAboveTheLimitIsNotIssued) {
    Start("strict");
    w.Exec("update spSubsidyPlan set spPlanMoney = 7000");
    ASSERT_TRUE(sim->CommandSync("card 1 4660 --count 5"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "issues") >= 1; }));
    const auto declined = J::ReadLedger(ledger);
    ASSERT_GE(declined.size(), 1u);
    EXPECT_EQ(J::JsonString(declined[0], "event"), "declined");
    EXPECT_EQ(J::JsonInt(declined[0], "status"), csLookupFailed);
    EXPECT_EQ(J::JsonInt(declined[0], "amount"), 0);
    EXPECT_TRUE(
        w.LogHas("补助金额 7000 超出 0 至 6000 (MaxSubsidyMoney)，CardID = 4660，未发给补助机。"));
}

// A record to set aside that cannot be kept in the file is not let go: the terminal
// keeps it, and the log says so once.
TEST_F(DamagedRecord, AmountAboveTheLimitStaysWithTheTerminalWhenTheFileCannotBeWritten) {
    Start("strict");
    ASSERT_TRUE(MakeDirectories(SetAsideFileName()));  // a folder where the file would go
    ASSERT_TRUE(sim->CommandSync("record 1 4660 --amount 600001 --count 6"));
    ASSERT_TRUE(WaitPolls(10));
    EXPECT_EQ(J::JsonInt(sim->State("1"), "acks"), 0);
    EXPECT_NE(J::JsonInt(sim->State("1"), "pending_record"), -1);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_EQ(LogCount("补助记录不可信，未入库："), 1u);
    EXPECT_EQ(LogCount("补助记录未能存入 " + SetAsideFileName()), 1u);
}

}  // namespace
