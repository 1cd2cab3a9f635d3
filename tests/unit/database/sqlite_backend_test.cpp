// The embedded back end behind the Connection: parameters, rows, errors, reopening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "test_database.h"

namespace {

using sql::Value;

// Each test gets a new database with its own table t of two rows. Row 1 has a null note and row 2
// has none, and the counts expected below rest on those two rows.
class SqliteConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        db.Exec(R"(
            CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, at DATETIME, note TEXT);
            INSERT INTO t VALUES (1, '张三', 12.5, '2024-03-20 08:30:00.000', NULL);
            INSERT INTO t VALUES (2, 'Li', 3, '2024-03-21 00:00:00.000', 'x');
        )");
    }
    sqltest::TestDb db;
};

TEST_F(SqliteConnection, RowsByNameAndPositionWithTypesAndNull) {
    auto r = db.Query("select id, name, amount, at, note from t where id = :A", {{"A", 1}});
    ASSERT_EQ(r.RowCount(), 1u);
    EXPECT_EQ(r.Field(0, "ID").AsInteger(), 1);  // names without regard to case
    EXPECT_EQ(r.Field(0, 1).AsString(), "张三");
    EXPECT_DOUBLE_EQ(r.Field(0, "amount").AsFloat(), 12.5);
    ASSERT_TRUE(r.Field(0, "at").IsDateTime());
    EXPECT_EQ(r.Field(0, "at").AsDateTime(), (DateTime{2024, 3, 20, 8, 30, 0, 0}));
    EXPECT_TRUE(r.Field(0, "note").IsNull());
    EXPECT_EQ(r.Field(0, "note").AsString(), "");
    // An unknown column name, a row past the end (the result has row 0 only) and a column past the
    // fifth each throw; none of them passes for a null value.
    EXPECT_THROW(r.Field(0, "nope"), sql::Error);
    EXPECT_THROW(r.Field(1, 0), sql::Error);
    EXPECT_THROW(r.Field(0, 9), sql::Error);
}

TEST_F(SqliteConnection, NamedPositionalAndDateTimeParameters) {
    // Values with an empty name fill the question marks in the order given.
    auto r = db.Query("select name from t where id = ? and name = ?", {{"", 2}, {"", "Li"}});
    EXPECT_EQ(r.RowCount(), 1u);
    // A name may be given with or without its colon and in another case: "N" fills :n. The bound
    // time lies between the times of the two rows, 08:30 on the 20th and midnight of the 21st, so
    // only row 2 counts.
    r = db.Query("select count(*) from t where at >= :From and name <> :n",
                 {{":From", DateTime{2024, 3, 20, 9, 0, 0, 0}}, {"N", "x"}});
    EXPECT_EQ(r.Field(0, 0).AsInteger(), 1);
    // The same name twice in the text takes the one value.
    r = db.Query("select :v + :v as s", {{"v", 2}});
    EXPECT_EQ(r.Field(0, "s").AsInteger(), 4);
    // Values bound are data, never SQL.
    r = db.Query("select count(*) from t where name = :A", {{"A", "x' or '1'='1"}});
    EXPECT_EQ(r.Field(0, 0).AsInteger(), 0);
}

// The check works in both directions: first a value whose name is not in the text, then a name in
// the text that got no value. Without the second check SQLite would take the unbound parameter as
// null, and the query would quietly find nothing.
TEST_F(SqliteConnection, ParameterErrorsNameTheParameter) {
    try {
        db.Query("select * from t where id = :A", {{"B", 1}});
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("B"), std::string::npos) << e.what();
    }
    try {
        db.Query("select * from t where id = :A and name = :Name", {{"A", 1}});
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find(":Name"), std::string::npos) << e.what();
    }
}

TEST_F(SqliteConnection, DatabaseErrorsCarryTheDatabaseMessage) {
    try {
        db.Query("select * from NoSuchTable");
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("no such table: NoSuchTable"), std::string::npos)
            << e.what();
    }
    // The connection goes on working after an error.
    EXPECT_TRUE(db.conn.Connected());
    EXPECT_EQ(db.Query("select count(*) from t").Field(0, 0).AsInteger(), 2);
}

TEST_F(SqliteConnection, ExecuteCountsChangedRows) {
    // The first member of the text is the Transact-SQL and the second is what SQLite runs, so it
    // may be left empty here. The update has no WHERE clause, hence both rows are counted.
    EXPECT_EQ(db.conn.Execute({"", "update t set note = :n"}, {{"n", "y"}}), 2);
}

// SQLite left to its defaults creates a missing file, opens a temporary database for an empty
// name, and notices a file that is no database only when it first reads it. Open has to turn all
// three into an error at once.
TEST(SqliteOpen, MissingOrBadFileIsAnErrorAndNothingIsCreated) {
    sqltest::TempDir dir;
    const std::string missing = dir.Path() + "/missing.db";
    const std::string junk = dir.Path() + "/junk.db";
    std::ofstream(junk) << "this is not a database file, just some text that is long enough......";
    for (const auto& file : {missing, junk, std::string()}) {
        SCOPED_TRACE(file);
        sql::Connection c;
        c.SetConnectionString(sqltest::SqliteConnectionString(file));
        EXPECT_THROW(c.Open(), sql::Error);
        EXPECT_FALSE(c.Connected());
        // A query opens a closed connection by itself, so it must run into the same error as Open.
        EXPECT_THROW(c.Query({"", "select 1"}), sql::Error);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    sql::Connection c;
    c.SetConnectionString("Provider=sqlite;Data Source=" + missing);
    // The dialect follows from the provider in the connection string alone; neither of these two
    // strings is opened.
    EXPECT_EQ(c.GetDialect(), sql::Dialect::SQLite);
    c.SetConnectionString("Provider=SQLOLEDB.1;Data Source=srv");
    EXPECT_EQ(c.GetDialect(), sql::Dialect::TSql);
}

// On POSIX systems an open handle goes on reading a file that has been deleted or replaced. The
// connection therefore has to notice the change before each use, or the counts below would still
// come from the old file.
TEST(SqliteReopen, ReplacedDeletedAndRecreatedFileIsSeen) {
    sqltest::TempDir dir;
    const std::string file = dir.Path() + "/corvane.db";
    sql::CreateEmbeddedDatabase(file, true, sqltest::SqlDir());
    sql::Connection c;
    c.SetConnectionString(sqltest::SqliteConnectionString(file));
    const sql::Text count{"", "select count(*) from ComClient"};
    EXPECT_EQ(c.Query(count).Field(0, 0).AsInteger(), 1);  // opens on first use
    EXPECT_TRUE(c.Connected());

    // Replaced by a new database without sample data.
    sql::CreateEmbeddedDatabase(file, false, sqltest::SqlDir());
    EXPECT_EQ(c.Query(count).Field(0, 0).AsInteger(), 0);

    // Deleted: an error, not the old data.
    std::filesystem::remove(file);
    // Failing to find the file also ends the connection's open state, which lets the later query
    // start afresh.
    EXPECT_THROW(c.Query(count), sql::Error);
    EXPECT_FALSE(c.Connected());

    // Created again: the next use opens it.
    sql::CreateEmbeddedDatabase(file, true, sqltest::SqlDir());
    EXPECT_EQ(c.Query(count).Field(0, 0).AsInteger(), 1);
    EXPECT_TRUE(c.Connected());

    // Closed by the caller: opened again on use, as with a connection that does not keep open.
    c.Close();
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.Query(count).Field(0, 0).AsInteger(), 1);
}

TEST(SqliteThreads, OneConnectionSharedByTwoThreads) {
    sqltest::TestDb db(true);
    // Thread 1 asks for the values 1000 to 1199 and thread 2 for 2000 to 2199. The ranges do not
    // overlap, so a result handed to the wrong thread is noticed.
    auto work = [&](int seed, int& failures) {
        for (int i = 0; i < 200; ++i) {
            try {
                auto r = db.conn.Query({"", "select :x as v, count(*) as n from ComStationList"},
                                       {{"x", seed * 1000 + i}});
                if (r.Field(0, "v").AsInteger() != seed * 1000 + i) ++failures;
                sql::StoredProc sp(db.conn);
                sp.SetProcedureName("ComPGetConfigValue;1");
                sp.Refresh();
                sp.SetParam("@SetName", "CommandTimeOut");
                sp.SetParam("@SetValue", "x");
                sp.Execute();
                // "x" goes in as the default and must come back as the configured 30. Any other
                // text means that the call did not complete or that its parameters were mixed up
                // with the other thread's.
                if (sp.GetParam("@SetValue").AsString() != "30") ++failures;
            } catch (const sql::Error&) {
                // An exception leaving a thread's function would end the whole test program, so it
                // is counted instead.
                ++failures;
            }
        }
    };
    int f1 = 0, f2 = 0;
    // std::thread copies its arguments; std::ref lets each thread count in its own variable, which
    // is read only after the joins.
    std::thread a(work, 1, std::ref(f1)), b(work, 2, std::ref(f2));
    a.join();
    b.join();
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(f2, 0);
}

}  // namespace

namespace {

TEST(SqliteTimeouts, AnotherWriterAndALongCommandEndWithAnError) {
    sqltest::TestDb db(true);
    sql::Connection other;
    other.SetConnectionString(sqltest::SqliteConnectionString(db.file));
    // Holds the write lock until the COMMIT below. The insert can then only wait, and the
    // one-second command time-out limits how long.
    other.Execute({"", "BEGIN EXCLUSIVE"});
    db.conn.SetCommandTimeout(1);
    const sql::Text insert{"", "insert into ComOperator (opName, opCardNo) values ('x', '1')"};
    try {
        db.conn.Execute(insert);
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    // Readers are not held up by the other program's write.
    EXPECT_EQ(db.Query("select count(*) from ComOperator").Field(0, 0).AsInteger(), 1);
    other.Execute({"", "COMMIT"});
    EXPECT_EQ(db.conn.Execute(insert), 1);

    try {
        // The recursion has no end, so only the time-out can stop this query. The connection must
        // remain open afterwards.
        db.Query(
            "with recursive n(i) as (select 1 union all select i + 1 from n) "
            "select count(*) from n");
        FAIL();
    } catch (const sql::Error& e) {
        EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(db.conn.Connected());
}

}  // namespace
