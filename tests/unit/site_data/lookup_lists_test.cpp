/*
 * Checks the numbered lookup lists that TCvDict loads from the database, and SplitNameNo, which
 * takes a "name[number]" entry apart again. Each fixture test seeds a new database, builds a
 * dictionary for one system number and compares whole lists, order included. The system number
 * decides what fills lists 4 to 7. A list can be reloaded later by its index through LoadList.
 */
#include "site_data/lookup_lists.h"

#include <gtest/gtest.h>

#include <utility>

#include "test_world.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Names and Numbers run in parallel: entry k of one belongs to entry k of the other. The loop
// follows Names, so Numbers must be at least as long.
Entries ListOf(const TCvDict& d, int i) {
    Entries out;
    for (size_t k = 0; k < d.Names[i].size(); ++k) out.emplace_back(d.Names[i][k], d.Numbers[i][k]);
    return out;
}

// These two entries close a loaded list. They have no brackets, so SplitNameNo rejects them and
// gives number 0.
Entries WithTrailer(Entries e) {
    e.emplace_back(" 未知 ", "0");
    e.emplace_back(" 刷新 ", "0");
    return e;
}

// Stands in lists 4 to 6 for system numbers that have no source for them: one entry with number 1,
// then the usual two.
const Entries kPlaceholder = WithTrailer({{"无效[1]", "1"}});

class CvDictTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string db = world.MakeDatabase();
        conn.SetConnectionString(TestWorld::SqliteConnectionString(db));
        conn.Open();
        for (const char* s : {
                 "INSERT INTO ComCredName VALUES (2, '护照'), (1, ' 身份证 ')",
                 "INSERT INTO ComType VALUES (1, '教工')",
                 // level codes: 3 characters per level after the first; '10' is too short
                 "INSERT INTO ComDept VALUES (1, '001', '总部', '1001'), (2, '002', '食堂', "
                 "'1001001'),"
                 " (3, '003', '短', '10')",
                 "INSERT INTO ComStationList (slID, slStationNo, slStationName, slSystemNo, "
                 "slKind) VALUES"
                 " (1, 7, 'W7', 64, 50000), (2, 8, 'D8', 64, 2), (3, 12, 'C12', 1, 1), (4, 13, "
                 "'S13', 1, 3)",
                 "INSERT INTO jsStationList VALUES (1, 1), (2, 1)",
                 "INSERT INTO sStationList VALUES (3, 5), (4, 5)",
                 "INSERT INTO jsStationGroup VALUES (1, '一组', '1001'), (2, '二组', '1001001'),"
                 " (3, '三组', '1001001001')",
                 "INSERT INTO sStationGroup VALUES (5, 'canteen', '1001', 0), (6, 'removed', "
                 "'1002', 1)",
                 "INSERT INTO rjGroupList VALUES (4, 'g'), (4, 'g')",
                 "INSERT INTO kClassGroupSetup VALUES (1, '早班')",
                 "INSERT INTO ComOperator VALUES (' admin ', ' 001 ')",
             })
            conn.Execute(sql::Text{s, s});
    }
    void Exec(const std::string& s) { conn.Execute(sql::Text{s, s}); }

    // Declared before conn, so conn is destroyed first.
    TestWorld world;
    sql::Connection conn;
};

}  // namespace

// The name is joined with its number before trimming: ' 身份证 ' becomes " 身份证 [1]" and loses only
// the leading space, so the one before the bracket stays. The rows were inserted with 2 first, yet
// 1 leads the list.
TEST_F(CvDictTest, SystemSixtyFourAsThisServiceUsesIt) {
    const TCvDict d(64, conn);
    EXPECT_EQ(d.ListSystemNo, 64);
    EXPECT_EQ(ListOf(d, 0), WithTrailer({{"身份证 [1]", "1"}, {"护照[2]", "2"}}))
        << "trimmed at the ends";
    EXPECT_EQ(ListOf(d, 1), WithTrailer({{"教工[1]", "1"}}));
    EXPECT_EQ(ListOf(d, 2), WithTrailer({})) << "empty table: the two trailing entries only";
    // Untrimmed, indented by level; a code too short gives a null name.
    EXPECT_EQ(ListOf(d, 3), WithTrailer({{"", "3"}, {"总部[001]", "1"}, {" 食堂[002]", "2"}}));
    // Stations are picked by system and kind: for system 64, kind 50000 goes to list 4 and kind 2
    // to list 5. The two stations of system 1 stay out.
    EXPECT_EQ(ListOf(d, 4), WithTrailer({{"W7[7]", "7"}}));
    EXPECT_EQ(ListOf(d, 5), WithTrailer({{"D8[8]", "8"}}));
    // The indent is one space per level below the first: code lengths 4, 7 and 10 give 0, 1 and 2
    // spaces.
    EXPECT_EQ(ListOf(d, 6), WithTrailer({{"一组[1]", "1"}, {" 二组[2]", "2"}, {"  三组[3]", "3"}}));
    EXPECT_TRUE(ListOf(d, 7).empty());
    // Operators carry no bracketed number in the name. Both columns are trimmed, and the number
    // stays text, so 001 keeps its zeros.
    EXPECT_EQ(ListOf(d, 8), WithTrailer({{"admin", "001"}}));
}

// Here kind 1 fills list 4 and kind 3 fills list 5. The group whose last column is 1 is the one
// dropped.
TEST_F(CvDictTest, SystemOneReadsTheCanteenTables) {
    const TCvDict d(1, conn);
    EXPECT_EQ(ListOf(d, 4), WithTrailer({{"C12[12]", "12"}}));
    EXPECT_EQ(ListOf(d, 5), WithTrailer({{"S13[13]", "13"}}));
    EXPECT_EQ(ListOf(d, 6), WithTrailer({{"canteen[5]", "5"}})) << "removed groups left out";
    EXPECT_TRUE(ListOf(d, 7).empty());
}

// Only list 7 has a table of its own here; it stays wholly empty for systems 64 and 1, without
// even the two closing entries.
TEST_F(CvDictTest, SystemTwoHasClassGroupsAndPlaceholders) {
    const TCvDict d(2, conn);
    EXPECT_EQ(ListOf(d, 4), kPlaceholder);
    EXPECT_EQ(ListOf(d, 5), kPlaceholder);
    EXPECT_EQ(ListOf(d, 6), kPlaceholder);
    EXPECT_EQ(ListOf(d, 7), WithTrailer({{"早班[1]", "1"}}));
}

TEST_F(CvDictTest, OtherSystemNumbers) {
    TCvDict other(7, conn);
    EXPECT_EQ(ListOf(other, 4), kPlaceholder);
    EXPECT_EQ(ListOf(other, 5), kPlaceholder);
    EXPECT_EQ(ListOf(other, 6), kPlaceholder);
    other.LoadList(7);
    EXPECT_TRUE(ListOf(other, 7).empty());
    other.LoadList(9);  // outside the lists: nothing happens
    other.LoadList(-1);
    // Two credential rows plus the two closing entries: the calls with 9 and -1 left the loaded
    // lists alone.
    EXPECT_EQ(ListOf(other, 0).size(), 4u);

    const TCvDict d32(32, conn);
    EXPECT_EQ(ListOf(d32, 6), WithTrailer({{"g[4]", "4"}})) << "distinct groups";
    EXPECT_EQ(ListOf(d32, 4), kPlaceholder);
}

// A failed reload must neither throw nor clear what is already shown, so the three groups survive
// the dropped table.
TEST_F(CvDictTest, QueryThatCannotOpenKeepsTheList) {
    TCvDict d(64, conn);
    const Entries before = ListOf(d, 6);
    Exec("DROP TABLE jsStationGroup");
    d.LoadList(6);
    EXPECT_EQ(ListOf(d, 6), before);

    // During creation a missing table means an empty list without trailing entries.
    Exec("DROP TABLE ComDuty");
    const TCvDict fresh(64, conn);
    EXPECT_TRUE(ListOf(fresh, 2).empty());
    EXPECT_TRUE(ListOf(fresh, 6).empty());
    // One list that fails doesn't stop the others: list 0 still loads its two rows and two closing
    // entries.
    EXPECT_EQ(ListOf(fresh, 0).size(), 4u);

    // A reload that works again replaces the list.
    Exec("CREATE TABLE jsStationGroup (grpID INTEGER, grpName TEXT, grpLevelNo TEXT)");
    d.LoadList(6);
    EXPECT_EQ(ListOf(d, 6), WithTrailer({}));
}

// The index is the same as in Names, Numbers and LoadList, so moving a caption would mislabel a
// list.
TEST(DictCaptions, InListOrder) {
    const std::array<std::string, 9> expected = {"证件类型", "卡类别",   "职务",
                                                 "部门",     "消费站点", "存款站点",
                                                 "消费分组", "考勤班组", "操作员"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(DictCaptions[i], expected[i]);
}

// The first "[" and the first "]" decide. "a]b[3]" fails because its first "]" stands before the
// "[", while "x[1]y[2]" gives x and 1 and ignores the rest. An empty name is accepted, an empty
// number isn't.
TEST(SplitNameNo, Cases) {
    struct Case {
        std::string text;
        bool ok;
        std::string name;
        std::string no;
    };
    const Case cases[] = {
        {"无效[1]", true, "无效", "1"},
        {" 全部 ", false, "", "0"},
        {" 未知 ", false, "", "0"},
        {" 刷新 ", false, "", "0"},
        {"[12]", true, "", "12"},              // nothing before the bracket
        {"name[]", false, "", "0"},            // empty brackets
        {"a]b[3", false, "", "0"},             // "]" before "["
        {"a]b[3]", false, "", "0"},            // the first "]" counts
        {"x[1]y[2]", true, "x", "1"},          // the first pair
        {"  grp[ 5 ]", true, "  grp", " 5 "},  // nothing trimmed
        {"open[7", false, "", "0"},
        {"", false, "", "0"},
    };
    for (const Case& c : cases) {
        // The junk values show that both outputs are overwritten on failure too, with an empty
        // name and "0".
        std::string name = "junk", no = "junk";
        EXPECT_EQ(SplitNameNo(c.text, name, no), c.ok) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(no, c.no) << c.text;
    }
}
