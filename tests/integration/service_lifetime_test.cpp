// The start-up order and its release, as the program runs them, on the embedded
// database: what each step leaves behind, an error inside the window's creation,
// and the release that leaves nothing of the service behind.
#include "app/service_lifetime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "data_module/password_codec.h"
#include "data_module/workstation_identity.h"
#include "database/tds_prelogin.h"
#include "event_log_file.h"
#include "link/port_objects.h"
#include "platform/message_box.h"
#include "service_files/event_log.h"
#include "site_data/lookup_lists.h"
#include "site_data/system_params.h"
#include "tds_server.h"
#include "test_clock.h"
#include "test_world.h"

namespace {

class ServiceLifetimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world.SetWorkstation("WS7");
        ClearRecordedMessages();
    }

    ServiceStart OpenedStart() {
        auto dm = std::make_unique<TSysData>();
        dm->Corvane.SetConnectionString(TestWorld::SqliteConnectionString(world.MakeDatabase()));
        dm->Corvane.Open();
        const auto exec = [&](const std::string& s) { dm->Corvane.Execute({s, s}); };
        exec("insert into ComClient (ClientNo, ClientName) values (7, 'WS7')");
        exec("insert into ComCardType (crdVersion, crdArithmetic) values (5, 0)");
        exec("insert into comconfig (cfgname, cfgvalue) values ('pmark', '2')");
        ServiceStart start;
        start.openedDataModule = std::move(dm);
        start.clock = &clock;
        start.executablePath = world.Path("svc.bin");
        return start;
    }

    TestWorld world;
    TestClock clock{DateTime{2026, 3, 1, 12, 0, 0}};
};

TEST_F(ServiceLifetimeTest, StartRunsEveryStepAndReleaseUndoesThem) {
    {
        ServiceLifetime service;
        for (const auto& port : CommPorts) EXPECT_NE(port, nullptr) << "from process start";
        EXPECT_THROW(ServiceLifetime second, std::logic_error);

        std::vector<std::string> steps;
        ServiceStart start = OpenedStart();
        start.createWindow = [&] {
            // The settings are loaded before the window exists.
            steps.push_back("window, client " + std::to_string(ClientNo));
        };
        start.windowCreation = [&] {
            // Between the pause event and the paths.
            steps.push_back(std::string("tray, event ") + (SubEvent.IsOpen() ? "open" : "shut") +
                            ", " + (sp_GetSubsidy ? "prepared" : "unprepared"));
        };
        ASSERT_EQ(service.Start(std::move(start)), StartResult::Started);
        EXPECT_EQ(steps,
                  (std::vector<std::string>{"window, client 7", "tray, event open, unprepared"}));
        EXPECT_EQ(ClientName, "WS7");
        EXPECT_EQ(SystemNo, 1);
        EXPECT_NE(LookupDict, nullptr);
        EXPECT_EQ(&CurrentClock(), &clock);
        EXPECT_EQ(LogFileName, world.Path("svc.log"));
        EXPECT_EQ(SettingsFileName, world.Path("svc.ini"));
        EXPECT_TRUE(FileExists(LogFileName)) << "the trim makes the event log";
        ASSERT_NE(sp_SaveSubsidy, nullptr);
        EXPECT_EQ(sp_SaveSubsidy->ProcedureName(), "ComPSubsidyMachine;1");
        EXPECT_TRUE(RecordedMessages().empty());
    }
    EXPECT_EQ(SysData, nullptr);
    EXPECT_EQ(sp_GetSubsidy, nullptr);
    EXPECT_EQ(sp_SaveSubsidy, nullptr);
    EXPECT_EQ(LookupDict, nullptr);
    for (const auto& port : CommPorts) EXPECT_EQ(port, nullptr);
    EXPECT_NE(&CurrentClock(), &clock);
    ServiceLifetime again;  // one may come up again once the first is gone
}

// As the windowing framework does for a creation handler: the error is shown, the
// rest of the creation is skipped, and the start goes on to the trim.
TEST_F(ServiceLifetimeTest, ErrorInTheWindowsCreationIsShownAndTheStartGoesOn) {
    LogFileName = world.Path("earlier.log");
    SettingsFileName.clear();
    ServiceLifetime service;
    ServiceStart start = OpenedStart();
    start.windowCreation = [] { throw std::runtime_error("no tray today"); };
    EXPECT_EQ(service.Start(std::move(start)), StartResult::Started);
    EXPECT_EQ(RecordedMessages(), (std::vector<std::string>{"no tray today"}));
    EXPECT_EQ(LogFileName, world.Path("earlier.log")) << "the paths come after the failed step";
    EXPECT_TRUE(SettingsFileName.empty());
    EXPECT_EQ(sp_GetSubsidy, nullptr) << "nor are the commands prepared";
    EXPECT_TRUE(FileExists(world.Path("earlier.log"))) << "the trim still runs";
}

}  // namespace

// A server without encryption while the store asks for it: FreeTDS only says that it
// could not connect. The dialog pass after each attempt shows why, and the event log
// beside the program says it once, although the start ends without a connection.
TEST_F(ServiceLifetimeTest, ARefusalWhoseReasonIsKnownIsShownAndLogged) {
    TdsServer server;
    world.SetStoreStrings(kConnectionKeyPath,
                          {{"Provider", "SQLOLEDB.1"},
                           {"Data Source", "127.0.0.1," + std::to_string(server.Port())},
                           {"Initial Catalog", "Corvane"},
                           {"User ID", "sa"},
                           {"Password", EncodeStoredPassword("pw")},
                           {"Integrated Security", ""},
                           {"Encrypt", "require"}});
    struct Recording : DataServerDialog {
        std::string server;
        std::vector<std::string> shown;
        bool Show(DataServerEntries& e) override {
            shown.push_back(e.Refusal);
            if (shown.size() > 1) return false;  // the operator gives up
            e.DataSource = server;
            e.UserID = "sa";
            e.Password = "pw";
            return true;
        }
    } dialog;
    dialog.server = "127.0.0.1," + std::to_string(server.Port());
    ServiceStart start;
    start.dialog = &dialog;
    start.clock = &clock;
    start.executablePath = world.Path("svc.bin");
    {
        ServiceLifetime service;
        EXPECT_EQ(service.Start(std::move(start)), StartResult::NoConnection);
    }
    const std::string reason = sql::kEncryptionNotOffered;
    EXPECT_EQ(dialog.shown, (std::vector<std::string>{reason, reason}));
    FlushEventLog();
    size_t logged = 0;
    for (const auto& [key, message] : EventLogFileEntries(world.Path("svc.log")))
        if (message == "数据库连接被拒绝：" + reason) ++logged;
    EXPECT_EQ(logged, 1u);
    // The server saw no login: FreeTDS refused before it, as "require" asks.
    EXPECT_EQ(server.Count({"\"event\": \"login\""}), 0u);
}
