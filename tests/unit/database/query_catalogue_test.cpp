// Every SQLite query text of the catalogue against a small fixture. The expected rows are
// those the Transact-SQL text returns on the same data: isnull, REPLICATE with a negative
// count (null), Len without trailing blanks, convert of a number too long for its varchar
// ("*"), the bracketed codes.
#include "database/query_catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "test_database.h"

namespace {

namespace q = sql::queries;
using Row = std::vector<std::optional<std::string>>;
// Stands for a null cell in the expected rows. Rows makes an empty optional of nulls alone, so a
// query that returned "" where null is due would fail the comparison.
constexpr std::nullopt_t NUL = std::nullopt;

// The odd rows are deliberate. Ids such as 123456 are too long for the bracketed code and give
// "*"; level numbers shorter than four characters ('1', '10', '100') give a negative indent; '1003
// ' and '1002001   ' end in blanks; group 8 and credential 2 have no name; group 9 is marked
// removed; '甲组' stands twice. Several expected lists below depend on one such row, so a change
// here moves results in more than one test.
const char* kFixture = R"(
    INSERT INTO ComStationList (slID, slStationNo, slStationName, slDescription, slCom485, slBaudRate,
                                slSystemNo, slKind, slStatus, ClientNo) VALUES
        (1, 2, '补助机2', '2', 0, 19200, 1, 3, 0, 1),
        (2, 1, '补助机1', '1', 0, 19200, 1, 3, 0, 1),
        (3, 3, '补助机3', '3', 1, 9600, 1, 3, 0, 1),
        (4, 4, '补助机4', 'x4', 0, 19200, 1, 3, 0, 1),
        (5, 5, '别的客户机', '5', 0, 19200, 1, 3, 0, 2),
        (6, 6, '消费机', '6', 0, 19200, 1, 1, 0, 1),
        (7, 7, '水控的', '7', 0, 19200, 64, 3, 0, 1),
        (20, 1234, '一食堂消费机', '', 0, 0, 1, 1, 0, 1),
        (21, 5, '二食堂消费机', '', 0, 0, 1, 1, 0, 1),
        (30, 1, '水控1', '', 0, 0, 64, 50000, 0, 1),
        (31, 2, '水控2', '', 0, 0, 64, 50000, 3, 1),
        (32, 3, '水控3', '', 0, 0, 64, 50000, 4, 1),
        (33, 4, '水控4', '', 0, 0, 64, 50000, 1, 1),
        (34, 123456, '水控存款', '', 0, 0, 64, 2, 2, 1),
        (35, 6, '水控5', '', 0, 0, 64, 50000, 0, 1);
    INSERT INTO sStationGroup (grpID, grpName, grpLevelNo, grpRemove) VALUES
        (7, '一号食堂', '1001', 0), (8, NULL, '1002', 0), (123456, '远程', '1003', 0),
        (9, '已删除', '1004', 1), (10, '二楼', '1001001', 0), (11, '短', '100', 0);
    INSERT INTO sStationList (slID, grpID) VALUES (1, 7), (3, 123456), (4, 8), (20, 7), (21, 7);
    INSERT INTO jsStationGroup (grpID, grpName, grpLevelNo) VALUES
        (1, '学生公寓', '1001'), (2, '一号楼', '1001001'), (3, '一层', '1001001001'),
        (4, '教工楼', '1002'), (5, '临时', '10'), (6, '尾空', '1003  '), (123456, '大号', '1004');
    INSERT INTO jsStationList (slID, grpID) VALUES
        (30, 1), (31, 2), (32, 3), (33, 3), (34, 4), (35, 5);
    INSERT INTO ComClient (ClientNo, ClientName) VALUES (1, 'DEMO-PC'), (2, '财务室');
    INSERT INTO ComCredName (cnNo, cnName) VALUES (1, '身份证'), (100, '长号'), (2, NULL);
    INSERT INTO ComType (TypeNo, TypeName) VALUES (1, '教职工'), (2, '学生');
    INSERT INTO ComDuty (DutyNo, DutyName) VALUES (3, '教师');
    INSERT INTO ComDept (deptID, deptNo, deptName, deptOwnerNo) VALUES
        (1, '01', '总务处', '1001'), (2, '0101', '食堂科', '1001001'), (3, 'X', '短码', '1'),
        (4, '02', '教务处', '1002'), (5, '0201', '教务科', '1002001   '), (123456, '03', '长', '1003');
    INSERT INTO rjGroupList (grpNo, grpName) VALUES (1, '甲组'), (1, '甲组'), (2, '乙组');
    INSERT INTO kClassGroupSetup (cgsNo, cgsName) VALUES (1, '早班'), (2, '晚班');
    INSERT INTO ComOperator (opName, opCardNo) VALUES ('管理员', '00001');
)";

// GoogleTest builds a new fixture object for each test, so each one starts from its own database
// holding just kFixture. Rows that one test inserts or deletes are not seen by the next.
class Queries : public ::testing::Test {
  protected:
    void SetUp() override { db.Exec(kFixture); }

    // Turns a result into text cells, so numbers are compared as they print ("19200"). The order
    // of the rows is kept, which means that comparing with a literal list also checks the query's
    // sorting.
    std::vector<Row> Rows(const sql::Text& text, const sql::Params& p = {}) {
        auto rs = db.conn.Query(text, p);
        std::vector<Row> out;
        for (const auto& r : rs.rows) {
            Row row;
            // Null has to be asked for first, because AsString gives "" for a null value and the
            // difference would be lost.
            for (const auto& v : r)
                row.push_back(v.IsNull() ? std::nullopt : std::optional(v.AsString()));
            out.push_back(row);
        }
        return out;
    }

    // Runs the list's query twice: once to check that iName is column 0 and iNo column 1, then
    // through Rows for the data. Each expected row therefore reads {name, number}.
    std::vector<Row> List(int index, int systemNo) {
        auto text = q::LookupList(index, systemNo);
        EXPECT_TRUE(text.has_value()) << index << "/" << systemNo;
        // EXPECT_TRUE records the failure but goes on, so without this return the next line would
        // dereference an empty optional.
        if (!text) return {};
        auto rs = db.conn.Query(*text);
        EXPECT_EQ(rs.ColumnIndex("iName"), 0);
        EXPECT_EQ(rs.ColumnIndex("iNo"), 1);
        return Rows(*text);
    }

    sqltest::TestDb db;
};

// Only stations of kind 3 with the given system and client count. Station 2 has slID 1 and station
// 1 has slID 2, so the expected order proves sorting by station number and not by id. Station 1 is
// in no group and station 4 is in a group whose name is null; both must show the same "ungrouped"
// text.
TEST_F(Queries, Roster) {
    auto rs = db.conn.Query(q::Roster(1, 1));
    ASSERT_EQ(rs.columns, (std::vector<std::string>{"slStationNo", "slDescription", "slCom485",
                                                    "slBaudRate", "grpName"}));
    EXPECT_EQ(Rows(q::Roster(1, 1)), (std::vector<Row>{
                                         {"1", "1", "0", "19200", "未分组"},
                                         {"2", "2", "0", "19200", "一号食堂[7]"},
                                         {"3", "3", "1", "9600", "远程[*]"},
                                         {"4", "x4", "0", "19200", "未分组"},  // group without name
                                     }));
    // Client 2 has station 5 alone and client 0 has none. For system 64 and client 1 only slID 7
    // is of kind 3; the other stations of that system are of kind 50000 or 2.
    EXPECT_EQ(Rows(q::Roster(1, 2)), (std::vector<Row>{{"5", "5", "0", "19200", "未分组"}}));
    EXPECT_TRUE(Rows(q::Roster(1, 0)).empty());
    EXPECT_EQ(Rows(q::Roster(64, 1)).size(), 1u);
    // What the server receives: the eight lines, each ended by CR LF.
    const std::string t = q::Roster(1, 7).tsql;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 8);
    EXPECT_NE(t.find("\r\nwhere slSystemNo = 1\r\nand slKind = 3\r\nand ClientNo = 7\r\norder by "
                     "SL.slStationNo\r\n"),
              std::string::npos);
}

TEST_F(Queries, GroupRefresh) {
    EXPECT_EQ(Rows(q::GroupLevelNo(2)), (std::vector<Row>{{"1001001"}}));
    EXPECT_TRUE(Rows(q::GroupLevelNo(0)).empty());
    // The pattern is matched against the level number of the station's group, so a prefix takes in
    // the whole subtree. "1001%" covers groups 1, 2 and 3 with stations 30 to 33, less 32, which
    // makes 3; "1001001%" drops group 1 and its station 30, which leaves 2.
    struct Case {
        const char* pattern;
        size_t count;
    } cases[] = {
        {"1001%", 3},                          // 30 (0), 31 (3), 33 (1); 32 has status 4
        {"1001001%", 2}, {"%", 5},             // 34 (status 2) and 35 too
        {"1009%", 0},    {"x' or '1'='1", 0},  // a bound value, never part of the SQL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Rows(q::FreeStations, {{"Pattern", c.pattern}}).size(), c.count);
    }
    // The level number must not appear in the server's text either: there too the pattern travels
    // as a parameter.
    EXPECT_EQ(q::FreeStations.tsql.find("1001"), std::string::npos);
}

TEST_F(Queries, ServerTimeIsLocalTime) {
    // A zone far from UTC, so that a UTC answer cannot pass.
    setenv("TZ", "CST-8", 1);
    // localtime_r need not look at TZ again by itself, so the new zone counts for certain only
    // after this call. In POSIX notation "CST-8" lies eight hours east of UTC.
    tzset();
    auto rs = db.conn.Query(q::ServerTime);
    ASSERT_EQ(rs.RowCount(), 1u);
    const DateTime server = rs.Field(0, "ServerDT").AsDateTime();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_isdst = 0;
    std::tm st{};
    // A tm counts years from 1900 and months from 0, while DateTime holds the calendar's own
    // numbers.
    st.tm_year = server.Year - 1900;
    st.tm_mon = server.Month - 1;
    st.tm_mday = server.Day;
    st.tm_hour = server.Hour;
    st.tm_min = server.Minute;
    st.tm_sec = server.Second;
    // Both clock readings go through timegm as if they were UTC, so the zone drops out and only
    // the readings are compared. An answer in UTC would be 28800 seconds off, far over the 600
    // allowed for a slow run.
    EXPECT_LT(std::abs(std::difftime(timegm(&st), timegm(&tm))), 600.0);
    EXPECT_EQ(q::ServerTime.tsql, "select getdate() as ServerDT");
}

TEST_F(Queries, ClientInfo) {
    EXPECT_EQ(Rows(q::ClientNoByName, {{"A", "DEMO-PC"}}), (std::vector<Row>{{"1"}}));
    EXPECT_EQ(Rows(q::ClientNoByName, {{"A", "demo-pc"}}), (std::vector<Row>{{"1"}}));
    EXPECT_EQ(Rows(q::ClientNoByName, {{"A", "财务室"}}), (std::vector<Row>{{"2"}}));
    EXPECT_TRUE(Rows(q::ClientNoByName, {{"A", "NOBODY"}}).empty());
    // Trailing blanks do not count on either side; leading ones do.
    db.Exec("INSERT INTO ComClient (ClientNo, ClientName) VALUES (3, 'Padded  ')");
    EXPECT_EQ(Rows(q::ClientNoByName, {{"A", "PADDED"}}), (std::vector<Row>{{"3"}}));
    EXPECT_EQ(Rows(q::ClientNoByName, {{"A", "DEMO-PC   "}}), (std::vector<Row>{{"1"}}));
    EXPECT_TRUE(Rows(q::ClientNoByName, {{"A", " DEMO-PC"}}).empty());

    // An empty table gives no row at all. The defaults tested next replace a null inside an
    // existing row, so a caller has to handle both cases.
    EXPECT_TRUE(Rows(q::CardTypeInfo).empty());
    EXPECT_TRUE(Rows(q::PMark).empty());
    db.Exec(
        "INSERT INTO ComCardType VALUES (NULL, 3); INSERT INTO comconfig VALUES ('PMark  ', "
        "NULL);");
    // A null crdVersion reads as 5, and below a null crdArithmetic reads as 0. PMark's null value
    // reads as 2, and its row is found although the stored name ends in two blanks.
    EXPECT_EQ(Rows(q::CardTypeInfo), (std::vector<Row>{{"5", "3"}}));
    EXPECT_EQ(Rows(q::PMark), (std::vector<Row>{{"2"}}));
    db.Exec(
        "UPDATE ComCardType SET crdVersion = 6, crdArithmetic = NULL; UPDATE comconfig SET "
        "cfgvalue = '7';");
    EXPECT_EQ(Rows(q::CardTypeInfo), (std::vector<Row>{{"6", "0"}}));
    EXPECT_EQ(Rows(q::PMark), (std::vector<Row>{{"7"}}));
}

TEST_F(Queries, LookupListsForEverySystem) {
    // A null name makes the whole "name[code]" text null, but the row stays in the list with its
    // number. For id 100 only the bracketed code becomes "*"; iNo still holds 100.
    EXPECT_EQ(List(0, 64), (std::vector<Row>{{"身份证[1]", "1"}, {NUL, "2"}, {"长号[*]", "100"}}));
    EXPECT_EQ(List(1, 1), (std::vector<Row>{{"教职工[1]", "1"}, {"学生[2]", "2"}}));
    EXPECT_EQ(List(2, 2), (std::vector<Row>{{"教师[3]", "3"}}));
    // The indent follows the length of deptOwnerNo without trailing blanks: 4 characters give no
    // blank, 7 give one, and '1' gives a null name. The bracket shows deptNo while iNo is deptID,
    // which is why 123456 turns into "*" in the second column only.
    EXPECT_EQ(List(3, 64), (std::vector<Row>{{NUL, "3"},
                                             {"总务处[01]", "1"},
                                             {" 食堂科[0101]", "2"},
                                             {"教务处[02]", "4"},
                                             {" 教务科[0201]", "5"},
                                             {"长[03]", "*"}}));
    // Station 6 is of kind 1 as well but belongs to no group, so it is left out. Number 1234 fits
    // in the bracket but not in iNo, where it becomes "*".
    EXPECT_EQ(List(4, 1),
              (std::vector<Row>{{"二食堂消费机[5]", "5"}, {"一食堂消费机[1234]", "*"}}));
    EXPECT_EQ(List(4, 64), (std::vector<Row>{{"水控1[1]", "1"},
                                             {"水控2[2]", "2"},
                                             {"水控3[3]", "3"},
                                             {"水控4[4]", "4"},
                                             {"水控5[6]", "6"}}));
    // Stations 1 and 5 are in no group and are missing here. Station 4 is listed although its
    // group has no name.
    EXPECT_EQ(List(5, 1),
              (std::vector<Row>{{"补助机2[2]", "2"}, {"补助机3[3]", "3"}, {"补助机4[4]", "4"}}));
    EXPECT_EQ(List(5, 64), (std::vector<Row>{{"水控存款[*]", "*"}}));
    // Sorted by level number: '100', '1001', '1001001', '1002', '1003'. The removed group 9 is
    // absent. Group 11 has a name, but its three-character level makes it null; group 8 is null
    // because the name itself is.
    EXPECT_EQ(
        List(6, 1),
        (std::vector<Row>{
            {NUL, "11"}, {"一号食堂[7]", "7"}, {" 二楼[10]", "10"}, {NUL, "8"}, {"远程[*]", "*"}}));
    auto groups32 = List(6, 32);
    std::sort(groups32.begin(), groups32.end());  // DISTINCT: no order promised
    EXPECT_EQ(groups32, (std::vector<Row>{{"乙组[2]", "2"}, {"甲组[1]", "1"}}));
    // Three levels show the indent growing: 4, 7 and 10 characters give none, one and two blanks.
    // '1003  ' counts as 4, so its group is not indented.
    EXPECT_EQ(List(6, 64), (std::vector<Row>{{NUL, "5"},
                                             {"学生公寓[1]", "1"},
                                             {" 一号楼[2]", "2"},
                                             {"  一层[3]", "3"},
                                             {"教工楼[4]", "4"},
                                             {"尾空[6]", "6"},
                                             {"大号[*]", "*"}}));
    auto classes = List(7, 2);
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(classes, (std::vector<Row>{{"早班[1]", "1"}, {"晚班[2]", "2"}}));
    EXPECT_EQ(List(8, 64), (std::vector<Row>{{"管理员", "00001"}}));
}

// Two different answers: a list that the system does not have still has a query, which returns the
// single placeholder row, while an empty optional means that there is no query to run. List 7 has
// a query for system 2 but none for 1 or 64.
TEST_F(Queries, PlaceholderAndListsWithoutQuery) {
    const std::vector<Row> placeholder{{"无效[1]", "1"}};
    EXPECT_EQ(List(4, 2), placeholder);
    EXPECT_EQ(List(5, 32), placeholder);
    EXPECT_EQ(List(6, 2), placeholder);
    EXPECT_EQ(List(6, 0), placeholder);
    EXPECT_EQ(Rows(q::LookupPlaceholder), placeholder);
    EXPECT_FALSE(q::LookupList(7, 64).has_value());
    EXPECT_FALSE(q::LookupList(7, 1).has_value());
    EXPECT_FALSE(q::LookupList(9, 64).has_value());
    EXPECT_FALSE(q::LookupList(-1, 64).has_value());
}

// List also checks the column names, so a result without rows must still carry iName and iNo.
TEST_F(Queries, EmptyTablesGiveNoRows) {
    db.Exec("DELETE FROM jsStationGroup; DELETE FROM ComDept; DELETE FROM ComOperator;");
    EXPECT_TRUE(List(6, 64).empty());
    EXPECT_TRUE(List(3, 64).empty());
    EXPECT_TRUE(List(8, 1).empty());
}

}  // namespace
