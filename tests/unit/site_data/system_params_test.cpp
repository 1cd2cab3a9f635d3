/*
 * Checks how LoadSystemParams turns rows of comconfig into global settings, prepares the shared
 * stored procedures and creates the lookup lists. It works on the global SysData, whose connection
 * must be open beforehand, and takes the date from the installed clock. The fixture therefore sets
 * up both for each test and removes them afterwards. The accounting period rules are also tested
 * on their own through SetAccountingPeriod, without a database.
 */
#include "site_data/system_params.h"

#include <gtest/gtest.h>

#include "data_module/data_module.h"
#include "data_module/number_parsing.h"
#include "platform/clock.h"
#include "site_data/lookup_lists.h"
#include "test_clock.h"
#include "test_world.h"

namespace {

DateTime D(int y, int m, int d) { return DateTime{y, m, d}; }

class SystemParamsTest : public ::testing::Test {
  protected:
    // LookupDict is a global raw pointer, and LoadSystemParams keeps one that exists. A dictionary
    // left by an earlier test would therefore change the result, so it is deleted and set to null.
    void SetUp() override {
        db = world.MakeDatabase();
        SysData = std::make_unique<TSysData>();
        SysData->Corvane.SetConnectionString(TestWorld::SqliteConnectionString(db));
        SysData->Corvane.Open();
        SetCurrentClock(&clock);
        delete LookupDict;
        LookupDict = nullptr;
    }
    // The clock is a member of the fixture, so the global pointer to it is cleared before it dies.
    // The lists were built on SysData's connection and go before it.
    void TearDown() override {
        SetCurrentClock(nullptr);
        delete LookupDict;
        LookupDict = nullptr;
        SysData.reset();
    }
    void Exec(const std::string& s) { SysData->Corvane.Execute(sql::Text{s, s}); }
    // Throws for an unknown name, so a missing field fails the test. The reference points into the
    // given vector and is valid only while that is unchanged.
    const FieldDef& Field(const std::vector<FieldDef>& fields, const std::string& name) {
        for (const FieldDef& f : fields)
            if (f.FieldName == name) return f;
        throw std::runtime_error("no field " + name);
    }

    TestWorld world;
    std::string db;
    TestClock clock{DateTime{2026, 3, 1, 13, 45, 10}};
};

}  // namespace

// With "2" a period starts on the 26th. On 2026-01-10 the day is below 26, so it began in the
// month before, 2025-12-26. "1" starts on the first of the month; other texts, even " 1" and "01",
// start today.
TEST(AccountingPeriod, Rules) {
    struct Case {
        const char* define;
        DateTime today;
        DateTime begin;
    };
    const Case cases[] = {
        {"1", D(2026, 3, 15), D(2026, 3, 1)},
        {"2", D(2026, 3, 26), D(2026, 3, 26)},  // on the 26th: today
        {"2", D(2026, 3, 25), D(2026, 2, 26)},  // the day before: the previous month's
        {"2", D(2026, 3, 1), D(2026, 2, 26)},
        {"2", D(2026, 1, 10), D(2025, 12, 26)},  // over the year's end
        {"2", D(2026, 12, 31), D(2026, 12, 26)},
        {"3", D(2026, 3, 15), D(2026, 3, 15)},
        {" 1", D(2026, 3, 15), D(2026, 3, 15)},  // exact text comparison
        {"01", D(2026, 3, 15), D(2026, 3, 15)},
        {"", D(2026, 3, 15), D(2026, 3, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.define + "\" on " + FormatYMD(c.today));
        DateTime now = c.today;
        // A time just before midnight would show up in the results if it weren't cut off.
        now.Hour = 23;
        now.Minute = 59;
        now.Millisecond = 999;
        SetAccountingPeriod(c.define, now);
        EXPECT_EQ(PeriodBegin, c.begin);
        EXPECT_EQ(PeriodEnd, c.today) << "no time of day";
        // The month is that of today, not of the start: 2026-03-25 begins in February but counts
        // as month 3.
        EXPECT_EQ(PeriodMonth, c.today.Month);
    }
}

TEST_F(SystemParamsTest, ReadsTheConfigurationAndPreparesTheSharedProcedures) {
    Exec(
        "INSERT INTO comconfig VALUES ('sMonthDefine', '2'), ('MaxCardMoney', '1234.5'),"
        " ('MaxSubsidyMoney', ' 99 '), ('UnitName', '第一食堂')");
    LoadSystemParams(1);

    EXPECT_EQ(SystemNo, 1);
    EXPECT_EQ(PeriodBegin, D(2026, 2, 26)) << "the date of the installed clock";
    EXPECT_EQ(PeriodEnd, D(2026, 3, 1));
    EXPECT_EQ(PeriodMonth, 3);
    EXPECT_FLOAT_EQ(MaxCardMoney, 1234.5f);
    // Spaces around the number are accepted: ' 99 ' reads as 99.
    EXPECT_FLOAT_EQ(MaxSubsidyMoney, 99.0f);
    EXPECT_EQ(UnitName, "第一食堂");

    EXPECT_EQ(SysData->spGetNoCardPI.ProcedureName(), "ComPGetNoCardPI;1");
    // A filled parameter list shows that the procedure's description was read, not just its name
    // set.
    EXPECT_FALSE(SysData->spGetNoCardPI.Params().empty());
    EXPECT_EQ(SysData->spGetNoCardPI.GetParam("@deptID").AsInteger(), 0);
    EXPECT_EQ(SysData->sp_WriteOperateLog.ProcedureName(), "ComPWriteOperateLog;1");
    EXPECT_FALSE(SysData->sp_WriteOperateLog.Params().empty());
    EXPECT_EQ(SysData->sp_GetSubsidyPlan.ProcedureName(), "ComPSubsidyMachine;1");
    EXPECT_FALSE(SysData->sp_GetSubsidyPlan.Params().empty());

    EXPECT_EQ(Field(SysData->spGetNoCardPIFields, "piID").DisplayLabel, "档案编号");
    EXPECT_EQ(Field(SysData->spGetNoCardPIFields, "piStamp").DisplayLabel, "特征值");
    // Fields without a caption of their own keep an empty label.
    EXPECT_EQ(Field(SysData->spGetNoCardPIFields, "piSpell").DisplayLabel, "");
    EXPECT_EQ(Field(SysData->sp_GetSubsidyPlanFields, "spActMoney").DisplayLabel, "实际补助");
    EXPECT_EQ(Field(SysData->sp_GetSubsidyPlanFields, "deptName").DisplayLabel, "部门");
    EXPECT_EQ(Field(SysData->sp_GetSubsidyPlanFields, "spID").DisplayLabel, "");

    ASSERT_NE(LookupDict, nullptr);
    // The lists are built for 64 even though system 1 was loaded; SystemNo doesn't reach them.
    EXPECT_EQ(LookupDict->ListSystemNo, 64);
}

// With no rows in comconfig each setting falls back: the period rule to "3", the limits to 60000
// and 6000, the unit name to empty.
TEST_F(SystemParamsTest, DefaultsWhenNothingIsConfigured) {
    LoadSystemParams(1);
    EXPECT_EQ(PeriodBegin, D(2026, 3, 1)) << "\"3\": today";
    EXPECT_FLOAT_EQ(MaxCardMoney, 60000.0f);
    EXPECT_FLOAT_EQ(MaxSubsidyMoney, 6000.0f);
    EXPECT_EQ(UnitName, "");
}

TEST_F(SystemParamsTest, ExistingLookupListsAreKept) {
    auto* existing = new TCvDict(2, SysData->Corvane);
    // LookupDict takes over ownership here; TearDown deletes the object.
    LookupDict = existing;
    LoadSystemParams(1);
    EXPECT_EQ(LookupDict, existing);
    EXPECT_EQ(LookupDict->ListSystemNo, 2);
}

// The default of 6000 covers only a missing row. A value that is present but can't be read as a
// number throws instead.
TEST_F(SystemParamsTest, MoneyThatIsNoNumberStopsTheStartUp) {
    Exec("INSERT INTO comconfig VALUES ('MaxSubsidyMoney', '6k')");
    EXPECT_THROW(LoadSystemParams(1), ConvertError);
}

// One missing description is enough: the error leaves LoadSystemParams instead of being swallowed.
TEST_F(SystemParamsTest, ProcedureThatCannotBeDescribedStopsTheStartUp) {
    Exec("DELETE FROM sysProcedure WHERE procName = 'ComPWriteOperateLog'");
    EXPECT_THROW(LoadSystemParams(1), sql::Error);
}

TEST_F(SystemParamsTest, GetConfigValueGoesThroughTheDataModule) {
    Exec("INSERT INTO comconfig VALUES ('UnitName', 'u')");
    EXPECT_EQ(GetConfigValue("UnitName", "d"), "u");
    EXPECT_EQ(GetConfigValue("Nothing", "d"), "d");
    // Without a data module the default isn't returned; the call throws std::logic_error. TearDown
    // can still reset the empty pointer.
    SysData.reset();
    EXPECT_THROW(GetConfigValue("UnitName", "d"), std::logic_error);
}
