// Stored procedures addressed by name: the parameter list fetched from the database,
// parameters set by name, outputs read back.
#include <gtest/gtest.h>

#include "test_database.h"

namespace {

using sql::ParamDir;
using sql::ParamType;

// The order of the list matters as well as the names, since the checks below go by position: 0 is
// the return value, 3 @CardMoney, 6 @CardMonth, 12 @scCardStatus.
TEST(SqlProcedure, ParameterListsAreFetchedFromTheDatabase) {
    sqltest::TestDb db;
    auto params = db.conn.DescribeProcedure("ComPSubsidyMachine;1");
    const char* names[] = {"@RETURN_VALUE", "@Ifsearch",  "@CardID",    "@CardMoney",
                           "@Cost",         "@CardCount", "@CardMonth", "@CostDT",
                           "@ClientNo",     "@SystemID",  "@StationNo", "@Address",
                           "@scCardStatus", "@Month",     "@Money"};
    // Has to be an ASSERT: the loop indexes names by the size of params, and a longer list would
    // read past the array.
    ASSERT_EQ(params.size(), std::size(names));
    for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].name, names[i]);
    EXPECT_EQ(params[0].dir, ParamDir::ReturnValue);
    EXPECT_EQ(params[3].type, ParamType::Float);
    EXPECT_EQ(params[6].type, ParamType::DateTime);
    EXPECT_EQ(params[12].dir, ParamDir::InputOutput);

    auto cfg = db.conn.DescribeProcedure("comPGetConfigValue");  // case and ";1" do not matter
    ASSERT_EQ(cfg.size(), 3u);
    EXPECT_EQ(cfg[2].name, "@SetValue");
    EXPECT_EQ(cfg[2].type, ParamType::Text);
    EXPECT_EQ(cfg[2].size, 255);
    EXPECT_EQ(db.conn.DescribeProcedure("ComPGetNoCardPI;1").at(1).name, "@deptID");
    EXPECT_EQ(db.conn.DescribeProcedure("ComPWriteOperateLog;1").size(), 5u);

    try {
        db.conn.DescribeProcedure("NoSuchProc;1");
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("NoSuchProc"), std::string::npos);
    }
}

TEST(SqlProcedure, SetParamByNameAndTheUnknownNameError) {
    sqltest::TestDb db(true);
    sql::StoredProc sp(db.conn);
    sp.SetProcedureName("ComPGetConfigValue;1");
    // Fetches the parameter list that SetParam and GetParam check names against. A misspelt name
    // thus fails where it is set and does not wait for Execute.
    sp.Refresh();
    EXPECT_THROW(sp.SetParam("@NoSuchParam", 1), sql::Error);
    try {
        sp.SetParam("@SetNme", "x");
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("@SetNme"), std::string::npos) << e.what();
    }
    EXPECT_THROW(sp.GetParam("@Other"), sql::Error);

    // @SetValue carries the default in and the result out. A configured value replaces it: "1"
    // goes in and "30" comes back. For a name that is not configured the default is returned as it
    // was.
    struct Case {
        const char* name;
        const char* def;
        const char* expected;
    } cases[] = {
        {"CommandTimeOut", "30", "30"},
        {"commandtimeout", "1", "30"},  // names compare without regard to case
        {"UnitName", "", "示范单位"},
        {"NotConfigured", "dflt", "dflt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sp.SetParam("@setname", c.name);  // parameter names without regard to case too
        // The same object runs for every case, and its @SetValue still holds the last result.
        // Without setting it again, "NotConfigured" would start from the text found for
        // "UnitName".
        sp.SetParam("@SetValue", c.def);
        sp.Execute();
        EXPECT_EQ(sp.GetParam("@SETVALUE").AsString(), c.expected);
        EXPECT_EQ(sp.GetParam("@SetName").AsString(), c.name);
    }
}

TEST(SqlProcedure, ProceduresThatOnlyNeedToExistRun) {
    sqltest::TestDb db(true);
    sql::StoredProc pi(db.conn);
    pi.SetProcedureName("ComPGetNoCardPI;1");
    pi.Refresh();
    pi.SetParam("@deptID", 0);
    EXPECT_NO_THROW(pi.Execute());

    sql::StoredProc log(db.conn);
    log.SetProcedureName("ComPWriteOperateLog;1");
    log.Refresh();
    // Only two of the five parameters are set; the procedure has to store its row with the others
    // left alone.
    log.SetParam("@opName", "管理员");
    log.SetParam("@olContent", "测试");
    log.Execute();
    EXPECT_EQ(db.Query("select olContent from ComOperateLog").Field(0, 0).AsString(), "测试");
}

TEST(SqlProcedure, InputOfTheWrongKindIsAnErrorNamingTheParameter) {
    sqltest::TestDb db(true);
    sql::StoredProc sp(db.conn);
    sp.SetProcedureName("ComPSubsidyMachine;1");
    sp.Refresh();
    sp.SetParam("@Ifsearch", 0);
    // Setting the wrong kind of value is accepted, since this line stands outside the try block
    // and an exception here would fail the test. The value is checked in Execute, whose error must
    // name the parameter.
    sp.SetParam("@CardID", "not a number");
    try {
        sp.Execute();
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("@CardID"), std::string::npos) << e.what();
    }
}

}  // namespace
