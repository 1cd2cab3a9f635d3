// One card at two terminals through the real engine, termsim and the embedded
// database: while the first terminal's record of a payment is not saved, the card
// gets nothing at the second, whether the two share a line or not; once that record
// is saved, or the first terminal shows that it did not pay, the card is served
// normally again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <tuple>

#include "engine/card_holds.h"
#include "engine_world.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

constexpr int kCard = 4660;
// The card's two plans, in the order they fall due: last month's, then this month's.
constexpr int kFirstPlan = 2000;
constexpr int kSecondPlan = 1234;

struct Terminal {
    TermsimProcess* sim = nullptr;
    std::string address;  // its bus address on its line, as termsim's commands name it
    int station = 0;
    std::string ledger;
};

// How the first terminal's record is kept from being saved for a while.
enum class HeldBack {
    late,        // its uploads come later than the reply time-out
    lost,        // its uploads are lost on the line
    saveFailed,  // its first save fails, then its uploads are lost
};
const char* NameOf(HeldBack how) {
    return how == HeldBack::late   ? "RecordLate"
           : how == HeldBack::lost ? "RecordLost"
                                   : "SaveFailedOnce";
}
void PrintTo(HeldBack how, std::ostream* os) { *os << NameOf(how); }

// Station 5 and station 6, on one line (bus addresses 1 and 2) or on two lines.
class CardHoldWorld : public ::testing::Test {
  protected:
    // replyTimeout: the store's ReplyTimeout, longer than any reply delayed on purpose
    // that must still count.
    void Build(bool twoLines, int replyTimeout) {
        const std::string ledger0 = w.dir + "/ledger0.jsonl", ledger1 = w.dir + "/ledger1.jsonl";
        if (twoLines) {
            sims[0] = std::make_unique<TermsimProcess>(
                std::vector<std::string>{"--terminal", "1:5", "--ledger", ledger0});
            sims[1] = std::make_unique<TermsimProcess>(
                std::vector<std::string>{"--terminal", "1:6", "--ledger", ledger1});
            w.UsePort(0, sims[0]->DevicePath());
            w.UsePort(1, sims[1]->DevicePath());
            first = {sims[0].get(), "1", 5, ledger0};
            second = {sims[1].get(), "1", 6, ledger1};
        } else {
            sims[0] = std::make_unique<TermsimProcess>(std::vector<std::string>{
                "--terminal", "1:5", "--terminal", "2:6", "--ledger", ledger0});
            w.UsePort(0, sims[0]->DevicePath());
            first = {sims[0].get(), "1", 5, ledger0};
            second = {sims[0].get(), "2", 6, ledger0};
        }
        w.SetStoreValue("ReplyTimeout", std::to_string(replyTimeout));
        w.AddTerminal(5, "1", 0);
        w.AddTerminal(6, twoLines ? "1" : "2", twoLines ? 1 : 0);
        w.AddCard(kCard, kSecondPlan / 100.0);
        w.Exec(
            "insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (1, strftime('%Y-%m', "
            "'now', 'localtime', 'start of month', '-1 months'), " +
            std::to_string(kFirstPlan / 100.0) + ")");
        WriteDelays(5, 0, 0, 0);
    }

    // Presents the card as it stands after `paid` payments (each of one plan).
    static std::string CardCommand(const Terminal& t, int paid) {
        int balance = 10000, count = 5;
        if (paid >= 1) balance += kFirstPlan, ++count;
        if (paid >= 2) balance += kSecondPlan, ++count;
        return "card " + t.address + " " + std::to_string(kCard) + " --balance " +
               std::to_string(balance) + " --count " + std::to_string(count);
    }
    static long long Counter(const Terminal& t, const char* key) {
        return J::JsonInt(t.sim->State(t.address), key);
    }
    static bool WaitCounter(const Terminal& t, const char* key, long long n) {
        return t.sim->WaitForState(t.address,
                                   [&](const std::string& s) { return J::JsonInt(s, key) >= n; });
    }
    // The ledger lines of one event at one terminal.
    static std::vector<std::string> Events(const Terminal& t, const std::string& event) {
        std::vector<std::string> out;
        for (auto& l : J::LedgerEvents(t.ledger, event))
            if (J::JsonInt(l, "station") == t.station) out.push_back(std::move(l));
        return out;
    }
    // Every record in the database marks the plan of its own amount paid.
    void ExpectRecordsMatchTheirPlans(int64_t records) {
        EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), records);
        EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord r join spSubsidyPlan p on "
                             "p.spID = r.spID where round(p.spPlanMoney * 100) = round(r.srCost "
                             "* 100) and p.spDT is not null"),
                  records);
    }
    size_t HeldLines() {
        return w.LogCountStartingWith("CardID = " + std::to_string(kCard) + " 在");
    }

    // Declared first so that they go last (see engine_card_test.cpp); the lock too,
    // which a display hook may hold until the engine has stopped.
    std::unique_ptr<TermsimProcess> sims[2];
    std::unique_ptr<WriterLock> lock;
    std::atomic<bool> saveFailed{false};
    EngineWorld w;
    Terminal first, second;
};

class CardHold : public CardHoldWorld,
                 public ::testing::WithParamInterface<std::tuple<bool, HeldBack>> {
  protected:
    void SetUp() override { Build(std::get<0>(GetParam()), 300); }
};

class CardHoldRelease : public CardHoldWorld, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { Build(GetParam(), 1500); }
};

// The first terminal's record is held back in three ways while the card comes to the
// second terminal, twice: it gets "already received" and nothing to pay, logged once.
// Then the record is saved, and the card is paid its next plan at the second terminal.
TEST_P(CardHold, CardAtASecondTerminalGetsNothingUntilTheFirstRecordIsSaved) {
    const HeldBack how = std::get<1>(GetParam());
    const std::string held = "fault " + first.address +
                             (how == HeldBack::late ? " late 450 --state 2" : " silent --state 2");
    if (how == HeldBack::saveFailed) {
        // The first save times out under another writer's lock; from then on the
        // record's uploads are lost until the test lets them through.
        SysData->Corvane.SetCommandTimeout(1);
        w.display.SetHook([&](const Snapshot& s) {
            if (s.stationNo != first.station) return;
            if (s.status == ssCardFound && !lock && !saveFailed)
                lock = std::make_unique<WriterLock>(w.dbPath);
            if (s.status == ssUpload && lock && s.recordAddr == kNoRecord) {
                lock.reset();
                first.sim->CommandSync(held);
                saveFailed = true;
            }
        });
    } else {
        ASSERT_TRUE(first.sim->CommandSync(held));
    }
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(first.sim->CommandSync(CardCommand(first, 0)));
    ASSERT_TRUE(WaitCounter(first, "payments", 1));
    if (how == HeldBack::saveFailed) {
        for (int i = 0; i < 1000 && !saveFailed; ++i) SleepMs(10);
        ASSERT_TRUE(saveFailed);
    }

    // The card at the second terminal, twice, while the first record is held back.
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(second.sim->CommandSync(CardCommand(second, 1)));
        ASSERT_TRUE(WaitCounter(second, "issues", n));
    }
    ASSERT_TRUE(w.display.WaitCycles(1));  // the visit of that issue
    EXPECT_EQ(Counter(second, "payments"), 0);
    auto declined = Events(second, "declined");
    ASSERT_EQ(declined.size(), 2u);
    for (const auto& d : declined) {
        EXPECT_EQ(J::JsonInt(d, "status"), csSubsidised);
        EXPECT_EQ(J::JsonInt(d, "amount"), 0);
    }
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_EQ(HeldLines(), 1u);
    EXPECT_TRUE(
        w.LogHas("CardID = 4660 在站点号 5 的补助机领取的补助尚未入库，站点号 6 "
                 "的补助机不予补助，答复已经补助。"));
    bool shown = false;
    for (const auto& s : w.display.History())
        if (s.stationNo == second.station && s.card.FType == 1) {
            shown = true;
            EXPECT_EQ(s.status, ssCardFound);
            EXPECT_EQ(s.card.FCardStatus, csSubsidised);
            EXPECT_EQ(s.card.FSubsidyMoney, 0.0f);
        }
    EXPECT_TRUE(shown);

    // The first record comes through and is saved: the card is served again, and
    // paid its next plan.
    ASSERT_TRUE(first.sim->CommandSync("clear " + first.address));
    ASSERT_TRUE(WaitCounter(first, "acks", 1));
    ASSERT_TRUE(second.sim->CommandSync(CardCommand(second, 1)));
    ASSERT_TRUE(WaitCounter(second, "acks", 1));

    auto paidFirst = Events(first, "payment");
    auto paidSecond = Events(second, "payment");
    ASSERT_EQ(paidFirst.size(), 1u);
    ASSERT_EQ(paidSecond.size(), 1u);
    EXPECT_EQ(J::JsonInt(paidFirst[0], "amount"), kFirstPlan);
    EXPECT_EQ(J::JsonInt(paidSecond[0], "amount"), kSecondPlan);
    ExpectRecordsMatchTheirPlans(2);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord where round(srCost * 100) = " +
                         std::to_string(kFirstPlan)),
              first.station);
    EXPECT_EQ(HeldLines(), 1u);
    EXPECT_EQ(PaymentHolds.Size(), 0u);
}

// The first terminal takes the issue when the card has already been taken away: it
// pays nothing. While it does not answer, the card still gets nothing elsewhere; once
// it answers idle, the card is paid at the second terminal, once.
TEST_P(CardHoldRelease, HoldEndsWhenTheFirstTerminalShowsItDidNotPay) {
    ASSERT_TRUE(w.Start());
    // The card report reaches the service late; the card is gone before the issue.
    ASSERT_TRUE(
        first.sim->CommandSync("fault " + first.address + " late 1000 --state 1 --times 1"));
    const long long polls = Counter(first, "polls");
    ASSERT_TRUE(first.sim->CommandSync(CardCommand(first, 0)));
    ASSERT_TRUE(WaitCounter(first, "polls", polls + 1));
    ASSERT_TRUE(first.sim->CommandSync("withdraw " + first.address));
    ASSERT_TRUE(first.sim->CommandSync("fault " + first.address + " silent"));
    ASSERT_TRUE(WaitCounter(first, "issues", 1));
    ASSERT_TRUE(PaymentHolds.Find(kCard).has_value());
    EXPECT_EQ(Counter(first, "payments"), 0);

    ASSERT_TRUE(second.sim->CommandSync(CardCommand(second, 0)));
    ASSERT_TRUE(WaitCounter(second, "issues", 1));
    ASSERT_EQ(Events(second, "declined").size(), 1u);
    EXPECT_EQ(Counter(second, "payments"), 0);

    ASSERT_TRUE(first.sim->CommandSync("clear " + first.address));
    for (int i = 0; i < 1000 && PaymentHolds.Find(kCard); ++i) SleepMs(10);
    ASSERT_FALSE(PaymentHolds.Find(kCard).has_value()) << "the idle terminal still holds the card";
    ASSERT_TRUE(second.sim->CommandSync(CardCommand(second, 0)));
    ASSERT_TRUE(WaitCounter(second, "acks", 1));

    EXPECT_EQ(Events(first, "payment").size(), 0u);
    auto paid = Events(second, "payment");
    ASSERT_EQ(paid.size(), 1u);
    EXPECT_EQ(J::JsonInt(paid[0], "amount"), kFirstPlan);
    ExpectRecordsMatchTheirPlans(1);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord"), second.station);
    EXPECT_EQ(HeldLines(), 1u);
}

std::string LinesName(bool twoLines) { return twoLines ? "TwoLines" : "OneLine"; }

INSTANTIATE_TEST_SUITE_P(Ways, CardHold,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(HeldBack::late, HeldBack::lost,
                                                              HeldBack::saveFailed)),
                         [](const auto& info) {
                             return LinesName(std::get<0>(info.param)) +
                                    NameOf(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Lines, CardHoldRelease, ::testing::Bool(),
                         [](const auto& info) { return LinesName(info.param); });

}  // namespace
