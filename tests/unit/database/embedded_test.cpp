// Building the embedded database from the project's SQL files, and the demo's sample data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "database/query_catalogue.h"
#include "test_database.h"

namespace {

namespace fs = std::filesystem;

TEST(EmbeddedDatabase, ScriptFolderFromTheEnvironmentFirst) {
    sqltest::TempDir dir;
    fs::create_directories(dir.Path() + "/sqlite");
    std::ofstream(dir.Path() + "/sqlite/schema.sql") << "CREATE TABLE only_here (x);";
    // The variable belongs to the whole process, so it is unset at the end to keep later tests on
    // their usual folder.
    setenv("CORVANE_SQL_DIR", dir.Path().c_str(), 1);
    EXPECT_EQ(sql::FindSqlDir(), dir.Path());
    // A folder without the scripts is passed over; the source tree's folder remains.
    setenv("CORVANE_SQL_DIR", "/nonexistent", 1);
    EXPECT_TRUE(fs::exists(sql::FindSqlDir() + "/sqlite/schema.sql"));
    unsetenv("CORVANE_SQL_DIR");
}

// Two failures are provoked: a script that fails while running, over an existing database, and a
// script file that is absent, for a new one. Neither may leave partial output behind.
TEST(EmbeddedDatabase, FailedBuildLeavesTheOldFileAlone) {
    sqltest::TempDir dir;
    fs::create_directories(dir.Path() + "/sqlite");
    fs::copy(sqltest::SqlDir() + "/sqlite", dir.Path() + "/sqlite",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    // Opening the stream truncates the copied script, so this one bad statement is all that
    // remains of it.
    std::ofstream(dir.Path() + "/sqlite/sample.sql") << "INSERT INTO NoSuchTable VALUES (1);";
    const std::string file = dir.Path() + "/db";
    // With false the sample script is not run, so this build succeeds despite the broken file and
    // provides the old database that must survive.
    sql::CreateEmbeddedDatabase(file, false, dir.Path());
    try {
        sql::CreateEmbeddedDatabase(file, true, dir.Path());
        FAIL();
    } catch (const sql::Error& e) {
        // The message has to name the script that failed, since the build runs several.
        EXPECT_NE(std::string(e.what()).find("sample.sql"), std::string::npos) << e.what();
    }
    sql::Connection c;
    c.SetConnectionString(sqltest::SqliteConnectionString(file));
    // Opening the file and counting its procedures shows that it is still a usable database, which
    // a mere existence check would not.
    EXPECT_EQ(c.Query({"", "select count(*) from sysProcedure"}).Field(0, 0).AsInteger(), 4);
    // A procedure body file that is missing fails the build.
    fs::remove(dir.Path() + "/sqlite/proc_ComPGetConfigValue.sql");
    EXPECT_THROW(sql::CreateEmbeddedDatabase(dir.Path() + "/other", false, dir.Path()), sql::Error);
    // Neither the target nor a ".new" file beside it may remain, and this also covers the earlier
    // failed rebuild of db.
    EXPECT_FALSE(fs::exists(dir.Path() + "/other"));
    EXPECT_FALSE(fs::exists(dir.Path() + "/other.new"));
    EXPECT_FALSE(fs::exists(dir.Path() + "/db.new"));
}

TEST(EmbeddedDatabase, SampleDataForTheDemo) {
    sqltest::TestDb db(true);
    EXPECT_EQ(
        db.conn.Query(sql::queries::ClientNoByName, {{"A", "DEMO-PC"}}).Field(0, 0).AsInteger(), 1);
    auto roster = db.conn.Query(sql::queries::Roster(1, 1));
    // A wrong row count stops the test here, because the loop reads rows 0 to 7 by index.
    ASSERT_EQ(roster.RowCount(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        // Row order matters: row 0 must be station 1 and row 7 station 8, with the description
        // holding the same number.
        EXPECT_EQ(roster.Field(i, "slStationNo").AsInteger(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(roster.Field(i, "slDescription").AsInteger(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(roster.Field(i, "slCom485").AsInteger(), 0);
        EXPECT_EQ(roster.Field(i, "slBaudRate").AsInteger(), 19200);
    }
    EXPECT_EQ(roster.Field(0, "grpName").AsString(), "第一食堂[1]");
    EXPECT_EQ(roster.Field(7, "grpName").AsString(), "未分组");
    EXPECT_EQ(db.conn.Query(sql::queries::FreeStations, {{"Pattern", "1001%"}}).RowCount(), 5u);

    // Status and money are independent: card 1005 has the same status as 1001 but a sum of 0.
    struct Case {
        int card;
        int status;
        double money;
    } cases[] = {{1001, 0xEE, 100.0}, {1002, 0xEE, 80.0}, {1003, 0x33, 0.0},
                 {1004, 0x55, 0.0},   {1005, 0xEE, 0.0},  {1006, 0xEE, 200.0}};
    // One procedure object serves all cards, so each pass must replace the output values of the
    // one before.
    sql::StoredProc sp(db.conn);
    sp.SetProcedureName("ComPSubsidyMachine;1");
    sp.Refresh();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        sp.SetParam("@Ifsearch", 0);
        sp.SetParam("@CardID", c.card);
        sp.Execute();
        EXPECT_EQ(sp.GetParam("@scCardStatus").AsInteger(), c.status);
        EXPECT_DOUBLE_EQ(sp.GetParam("@Money").AsFloat(), c.money);
    }
    // Only the card changes; @Ifsearch keeps its 0 from the last pass. Card 1007 is not in the
    // table above, and the procedure reports that as an error, not as a sum of 0.
    sp.SetParam("@CardID", 1007);
    EXPECT_THROW(sp.Execute(), sql::Error);
}

}  // namespace
