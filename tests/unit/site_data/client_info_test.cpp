// What the card system knows of this workstation: client number, card parameters and
// identifier mark.
#include "site_data/client_info.h"

#include <gtest/gtest.h>

#include "data_module/data_module.h"
#include "data_module/workstation_identity.h"
#include "platform/message_box.h"
#include "site_data/system_params.h"
#include "test_world.h"

namespace {

// The tests compare whole message lists, so these three texts must come in this order: client,
// card type, mark.
const char* kNoClient = "您的客户机号为空，权限设置错误！";
const char* kNoCardType = "获得卡片信息时出现严重错误！";
const char* kNoPMark = "获得标识符时出现严重错误！";

class ClientInfoTest : public ::testing::Test {
  protected:
    // The loaded values are globals that outlive a test. They start at 9, which no test expects,
    // so a matching result proves that LoadClientInfo wrote it. ClientName isn't reset here; each
    // test sets its own before loading.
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

    TestWorld world;
    TSysData sd;
};

}  // namespace

// The name matches regardless of case: "ws-1" finds 'WS-1'. 70003 is above the signed 16-bit range
// and wraps to 4467; 261 is 256 + 5, which leaves 5.
TEST_F(ClientInfoTest, RowsFoundAndCutToTheirWidth) {
    Exec("INSERT INTO ComClient VALUES (70003, 'WS-1'), (2, 'other')");
    Exec("INSERT INTO ComCardType VALUES (261, 3)");
    Exec("INSERT INTO comconfig VALUES ('pmark', '7')");
    ClientName = "ws-1";
    LoadClientInfo(sd.Corvane);
    EXPECT_EQ(ClientNo, 70003 - 65536);
    EXPECT_EQ(CardVersion, 5) << "261 keeps its low 8 bits";
    EXPECT_EQ(CardArithmetic, 3);
    EXPECT_EQ(PMark, 7);
    EXPECT_TRUE(RecordedMessages().empty());
}

TEST_F(ClientInfoTest, EachMissingRowHasItsMessageAndDefault) {
    ClientName = "unknown";
    LoadClientInfo(sd.Corvane);
    EXPECT_EQ(ClientNo, 0);
    EXPECT_EQ(CardVersion, 5);
    EXPECT_EQ(CardArithmetic, 0);
    EXPECT_EQ(PMark, 2);
    EXPECT_EQ(RecordedMessages(), (std::vector<std::string>{kNoClient, kNoCardType, kNoPMark}));
}

TEST_F(ClientInfoTest, MessagesAreShownExactlyAsWritten) {
    // Boxes like the window's: an error text gets a full stop when it lacks one.
    struct Boxes : MessageBoxes {
        // The added full stop gives away the wrong call: a text sent through ShowError would
        // arrive with one character too many and fail the comparison below.
        void ShowError(const std::string& text) override { shown.push_back(text + "."); }
        void ShowErrorText(const std::string& text) override { shown.push_back(text); }
        std::vector<std::string> shown;
    } boxes;
    SetMessageBoxes(&boxes);
    ClientName = "unknown";
    LoadClientInfo(sd.Corvane);
    // boxes is a local object, so it must be uninstalled before the test returns, or the global
    // pointer would dangle.
    SetMessageBoxes(nullptr);
    EXPECT_EQ(boxes.shown, (std::vector<std::string>{kNoClient, kNoCardType, kNoPMark}));
}

// A row that holds NULL still counts as found: the values equal those for a missing row, but no
// message appears.
TEST_F(ClientInfoTest, NullColumnsTakeTheirDefaultsWithoutMessage) {
    Exec("INSERT INTO ComClient VALUES (3, 'WS')");
    Exec("INSERT INTO ComCardType VALUES (NULL, NULL)");
    Exec("INSERT INTO comconfig VALUES ('pmark', NULL)");
    ClientName = "WS";
    LoadClientInfo(sd.Corvane);
    EXPECT_EQ(ClientNo, 3);
    EXPECT_EQ(CardVersion, 5);
    EXPECT_EQ(CardArithmetic, 0);
    EXPECT_EQ(PMark, 2);
    EXPECT_TRUE(RecordedMessages().empty());
}

// Unlike a missing row, a missing table isn't turned into a default; the exception passes through
// LoadClientInfo.
TEST_F(ClientInfoTest, DatabaseErrorReachesTheCaller) {
    Exec("DROP TABLE ComCardType");
    ClientName = "x";
    EXPECT_THROW(LoadClientInfo(sd.Corvane), sql::Error);
}
