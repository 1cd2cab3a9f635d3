// The subsidy procedure of the embedded database: lookup cases and the exactly-once save.
#include <gtest/gtest.h>

#include <ctime>

#include "test_database.h"

namespace {

using sql::Value;

struct Ym {
    int year, month;
};

Ym ThisMonth(int offset = 0) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    int m = tm.tm_year * 12 + tm.tm_mon + offset;
    return {m / 12 + 1900, m % 12 + 1};
}

std::string MonthText(Ym ym) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d", ym.year, ym.month);
    return buf;
}

DateTime FirstDay(Ym ym) {
    DateTime d;
    d.Year = ym.year;
    d.Month = ym.month;
    d.Day = 1;
    return d;
}

class SubsidyProc : public ::testing::Test {
  protected:
    void SetUp() override {
        // One cardholder per case; plans relative to the current month.
        db.Exec(R"(
            INSERT INTO ComPersonInfo (piID, piName) VALUES (1, '张三'), (2, '李四'), (3, '王五'),
                (4, '赵六'), (5, '钱七'), (6, '孙八'), (7, '周九');
            INSERT INTO ComSmartCard (scCardID, scCardNo, piID, scStatus) VALUES
                (101, 'C101', 1, 0), (102, 'C102', 2, 0), (103, 'C103', 3, 0), (104, 'C104', 4, 1),
                (105, 'C105', 5, 0), (106, 'C106', 6, 0), (107, 'C107', 7, 2);
        )");
        AddPlan(1, ThisMonth(), 100.0, false);
        AddPlan(2, ThisMonth(-1), 80.0, false);  // unpaid last month comes first
        AddPlan(2, ThisMonth(), 150.5, false);
        AddPlan(3, ThisMonth(), 120.0, true);
        AddPlan(4, ThisMonth(), 90.0, false);
        AddPlan(6, ThisMonth(1), 60.0, false);                 // next month's is not due yet
        AddPlan(6, ThisMonth(-2), 70.0, false, "2000-01-31");  // past its deadline
    }

    void AddPlan(int piID, Ym ym, double money, bool paid, const char* deadline = nullptr) {
        db.conn.Execute({"",
                         "INSERT INTO spSubsidyPlan (piID, spDate, spDeadLine, spPlanMoney, "
                         "spActPlanMoney, spDT) VALUES (:p, :d, :dl, :m, :m2, :dt)"},
                        {{"p", piID},
                         {"d", MonthText(ym)},
                         {"dl", deadline ? Value(deadline) : Value()},
                         {"m", money},
                         {"m2", money},
                         {"dt", paid ? Value("2000-01-01 10:00:00") : Value()}});
    }

    sql::StoredProc Lookup(int cardID) {
        sql::StoredProc sp(db.conn);
        sp.SetProcedureName("ComPSubsidyMachine;1");
        sp.Refresh();
        sp.SetParam("@Ifsearch", 0);
        sp.SetParam("@CardID", cardID);
        sp.SetParam("@CardMoney", 12.5);
        sp.SetParam("@CardCount", 3);
        sp.SetParam("@CardMonth", ZeroDate());
        sp.SetParam("@CostDT", ZeroDate());
        sp.SetParam("@ClientNo", 1);
        sp.SetParam("@SystemID", 1);
        sp.Execute();
        return sp;
    }

    void Save(int cardID, int station, int address, int count, double cost) {
        sql::StoredProc sp(db.conn);
        sp.SetProcedureName("ComPSubsidyMachine;1");
        sp.Refresh();
        DateTime now{2026, 3, 20, 8, 30, 0, 0};
        sp.SetParam("@Ifsearch", 1);
        sp.SetParam("@CardID", cardID);
        sp.SetParam("@CardMoney", 212.5);
        sp.SetParam("@Cost", cost);
        sp.SetParam("@CardCount", count);
        sp.SetParam("@CardMonth", now);
        sp.SetParam("@CostDT", now);
        sp.SetParam("@ClientNo", 1);
        sp.SetParam("@SystemID", 1);
        sp.SetParam("@StationNo", station);
        sp.SetParam("@Address", address);
        sp.SetParam("@Month", now);
        sp.SetParam("@Money", 0);
        sp.Execute();
    }

    static DateTime ZeroDate() { return DateTime{}; }

    int64_t Count(const std::string& q) { return db.Query(q).Field(0, 0).AsInteger(); }

    sqltest::TestDb db;
};

TEST_F(SubsidyProc, LookupCases) {
    struct Case {
        int card;
        int status;
        Ym month;
        double money;
    } cases[] = {
        {101, 0xEE, ThisMonth(), 100.0},   // due this month
        {102, 0xEE, ThisMonth(-1), 80.0},  // the earliest unpaid month first
        {103, 0x33, ThisMonth(), 0.0},     // this month paid already
        {104, 0x55, ThisMonth(), 0.0},     // lost: nothing is paid to it
        {105, 0xEE, ThisMonth(), 0.0},     // no plan at all
        {106, 0xEE, ThisMonth(), 0.0},     // only a future plan and an expired one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        auto sp = Lookup(c.card);
        EXPECT_EQ(sp.GetParam("@scCardStatus").AsInteger(), c.status);
        EXPECT_EQ(sp.GetParam("@Month").AsDateTime(), FirstDay(c.month));
        EXPECT_DOUBLE_EQ(sp.GetParam("@Money").AsFloat(), c.money);
    }
}

TEST_F(SubsidyProc, UnknownOrReturnedCardIsAnError) {
    for (int card : {999, 107}) {
        try {
            Lookup(card);
            ADD_FAILURE() << card << " was accepted";
        } catch (const sql::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(card)), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(SubsidyProc, SaveStoresOnceAndMarksThePlanPaid) {
    Save(102, 5, 0x10, 7, 80.0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyPlan WHERE piID = 2 AND spDT IS NOT NULL"), 1);
    // The record sent again (its acknowledgement was lost): no second payment.
    Save(102, 5, 0x10, 7, 80.0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyPlan WHERE piID = 2 AND spDT IS NOT NULL"), 1);
    // The same record saved under another station (a late reply on a shared line taken
    // for the next terminal's, then the real terminal's resend): still one payment.
    Save(102, 6, 0x10, 7, 80.0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 1);

    auto r = db.Query(
        "SELECT p.spDate, p.spActMoney, p.scCardNo, p.spDT FROM spSubsidyPlan p "
        "WHERE p.piID = 2 AND p.spDT IS NOT NULL");
    EXPECT_EQ(r.Field(0, "spDate").AsString(), MonthText(ThisMonth(-1)));
    EXPECT_DOUBLE_EQ(r.Field(0, "spActMoney").AsFloat(), 80.0);
    EXPECT_EQ(r.Field(0, "scCardNo").AsString(), "C102");
    EXPECT_EQ(r.Field(0, "spDT").AsString(), "2026-03-20 08:30:00");

    // Now this month's plan is the one due.
    auto sp = Lookup(102);
    EXPECT_EQ(sp.GetParam("@Month").AsDateTime(), FirstDay(ThisMonth()));
    EXPECT_DOUBLE_EQ(sp.GetParam("@Money").AsFloat(), 150.5);

    // Another record of the same card (next transaction count) is a new payment.
    Save(102, 5, 0x11, 8, 150.5);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 2);
    EXPECT_EQ(Lookup(102).GetParam("@scCardStatus").AsInteger(), 0x33);
}

TEST_F(SubsidyProc, SaveThatCannotBeStoredRaisesAndStoresNothing) {
    db.Exec("PRAGMA query_only = 1");
    EXPECT_THROW(Save(101, 1, 1, 1, 100.0), sql::Error);
    db.Exec("PRAGMA query_only = 0");
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyPlan WHERE spDT IS NOT NULL"), 1);
    // An unknown card cannot be stored either.
    EXPECT_THROW(Save(999, 1, 2, 1, 10.0), sql::Error);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 0);
    // The terminal sends the record again and this time it is stored.
    Save(101, 1, 1, 1, 100.0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord"), 1);
}

TEST_F(SubsidyProc, RecordOfALostCardOrWithoutPlanIsStillStored) {
    // The money left the terminal: the record is kept even when nothing was due.
    Save(104, 2, 9, 4, 0.0);
    Save(105, 2, 10, 4, 15.0);
    EXPECT_EQ(Count("SELECT count(*) FROM spSubsidyRecord WHERE spID IS NULL"), 2);
}

}  // namespace
