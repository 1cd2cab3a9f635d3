// The start-up order and its release, as the program runs them, on the embedded
// database: what each step leaves behind, an error inside the window's creation,
// and the release that leaves nothing of the service behind.
#include "app/service_lifetime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/lookup_lists.h"
#include "common/system_params.h"
#include "data_module/workstation_identity.h"
#include "ini_files/event_log.h"
#include "link/port_objects.h"
#include "platform/message_box.h"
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
