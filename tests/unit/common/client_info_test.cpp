// The data-module routines that fill the process-wide identity: the workstation name
// from its settings file, then client number, card parameters and identifier mark.
#include <gtest/gtest.h>

#include <fstream>

#include "common/system_params.h"
#include "data_module/data_module.h"
#include "db_test_world.h"
#include "platform/gbk.h"
#include "platform/message_box.h"

namespace {

const char* kNoClient = "您的客户机号为空，权限设置错误！";
const char* kNoCardType = "获得卡片信息时出现严重错误！";
const char* kNoPMark = "获得标识符时出现严重错误！";

// ClientNo, CardVersion, CardArithmetic and PMark are process-wide and outlive each test. Setting
// them to 9, a value no test here expects, keeps an assertion from passing on what an earlier test
// left behind.
class ClientInfoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearRecordedMessages();
        const std::string db = world.MakeDatabase();
        sd.Corvane.SetConnectionString(TestWorld::SqliteConnectionString(db));
        sd.Corvane.Open();
        ClientNo = 9;
        CardVersion = 9;
        CardArithmetic = 9;
        PMark = 9;
    }
    void Exec(const std::string& s) { sd.Corvane.Execute(sql::Text{s, s}); }

    // Declared before sd, so it is destroyed after it: the scratch folder with the database file
    // outlasts the connection that uses it.
    TestWorld world;
    TSysData sd;
};

}  // namespace

// ClientNo keeps its low 16 bits as a signed number, 70003 - 65536 = 4467. CardVersion keeps 8:
// 261 - 256 = 5. As 5 is also the default for a missing row, it is the 3 in CardArithmetic that
// proves the row was read.
TEST_F(ClientInfoTest, RowsFoundAndCutToTheirWidth) {
    Exec("INSERT INTO ComClient VALUES (70003, 'WS-1'), (2, 'other')");
    Exec("INSERT INTO ComCardType VALUES (261, 3)");
    Exec("INSERT INTO comconfig VALUES ('pmark', '7')");
    // Differs in case from the stored 'WS-1', so the lookup must ignore case.
    ClientName = "ws-1";
    sd.LoadClientInfo();
    EXPECT_EQ(ClientNo, 70003 - 65536);
    EXPECT_EQ(CardVersion, 5) << "261 keeps its low 8 bits";
    EXPECT_EQ(CardArithmetic, 3);
    EXPECT_EQ(PMark, 7);
    EXPECT_TRUE(RecordedMessages().empty());
}

// The tables exist but hold no matching rows. One missing row must not stop the later lookups, so
// all three messages come, in the order of the lookups.
TEST_F(ClientInfoTest, EachMissingRowHasItsMessageAndDefault) {
    ClientName = "unknown";
    sd.LoadClientInfo();
    EXPECT_EQ(ClientNo, 0);
    EXPECT_EQ(CardVersion, 5);
    EXPECT_EQ(CardArithmetic, 0);
    EXPECT_EQ(PMark, 2);
    EXPECT_EQ(RecordedMessages(), (std::vector<std::string>{kNoClient, kNoCardType, kNoPMark}));
}

TEST_F(ClientInfoTest, MessagesAreShownExactlyAsWritten) {
    // Boxes like the window's: an error text gets a full stop when it lacks one.
    struct Boxes : MessageBoxes {
        void ShowError(const std::string& text) override { shown.push_back(text + "."); }
        void ShowErrorText(const std::string& text) override { shown.push_back(text); }
        std::vector<std::string> shown;
    } boxes;
    // The full stop that ShowError adds would make the comparison fail, so the load has to use
    // ShowErrorText. The boxes object is local, hence the reset to nullptr before the test ends.
    SetMessageBoxes(&boxes);
    ClientName = "unknown";
    sd.LoadClientInfo();
    SetMessageBoxes(nullptr);
    EXPECT_EQ(boxes.shown, (std::vector<std::string>{kNoClient, kNoCardType, kNoPMark}));
}

// A row that is there with NULL in it is no configuration error: it gives the same defaults as a
// missing row, but silently.
TEST_F(ClientInfoTest, NullColumnsTakeTheirDefaultsWithoutMessage) {
    Exec("INSERT INTO ComClient VALUES (3, 'WS')");
    Exec("INSERT INTO ComCardType VALUES (NULL, NULL)");
    Exec("INSERT INTO comconfig VALUES ('pmark', NULL)");
    ClientName = "WS";
    sd.LoadClientInfo();
    EXPECT_EQ(ClientNo, 3);
    EXPECT_EQ(CardVersion, 5);
    EXPECT_EQ(CardArithmetic, 0);
    EXPECT_EQ(PMark, 2);
    EXPECT_TRUE(RecordedMessages().empty());
}

// Unlike a missing row, a failing query is not turned into a message and a default.
TEST_F(ClientInfoTest, DatabaseErrorReachesTheCaller) {
    Exec("DROP TABLE ComCardType");
    ClientName = "x";
    EXPECT_THROW(sd.LoadClientInfo(), sql::Error);
}

TEST(WorkstationIdentity, NameFromTheWorkstationSettingsFile) {
    TestWorld world;
    TSysData sd;
    ClientName = "before";
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "") << "no key";
    RegKey reg;
    EXPECT_TRUE(reg.OpenKeyReadOnly("SOFTWARE\\Corvane\\spath")) << "created empty";

    const std::string ini = world.Path("client.ini");
    // The file is GBK on disk while ClientName is UTF-8, so the load must convert. The entry under
    // [other] comes first, to catch a reader that ignores sections.
    std::ofstream(ini, std::ios::binary) << Utf8ToGbk(
        "[other]\r\nClientName=wrong\r\n[system]\r\nServer=x\r\nClientName=食堂一号\r\n");
    world.SetStoreStrings("Software\\Corvane\\spath", {{"path", ini}});
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "食堂一号");

    // A settings file that is not there clears the name found before instead of keeping it.
    world.SetStoreStrings("Software\\Corvane\\spath", {{"path", world.Path("missing.ini")}});
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "");
}

// The wrong type raises an error before ClientName is assigned, so the old name survives. This
// differs from a missing key or file, which empties it.
TEST(WorkstationIdentity, PathOfAnotherTypeIsAnError) {
    TestWorld world;
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]\n\"path\"=dword:00000002\n");
    TSysData sd;
    ClientName = "kept";
    try {
        sd.LoadWorkstationIdentity();
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("path"), std::string::npos);
    }
    EXPECT_EQ(ClientName, "kept");
}

// A store that cannot be opened is no error here: the load returns normally and clears the name.
TEST(WorkstationIdentity, UnopenableStoreGivesAnEmptyName) {
    TestWorld world;
    world.MakeStoreUnopenable();
    TSysData sd;
    ClientName = "x";
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "");
}
