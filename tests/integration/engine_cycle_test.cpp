// The poll cycle against termsim: failure counting, idle sub-codes, the hold-off after
// the roster load and the pause event held by another process.
#include <gtest/gtest.h>

#include "engine_world.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

class EngineCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "1:5"});
        w.UsePort(0, sim->DevicePath());
        w.SetStoreValue("ReplyTimeout", "40");
        w.AddTerminal(5, "1", 0);
        WriteDelays(2, 0, 0, 0);
    }
    long Polls() { return J::JsonInt(sim->State("1"), "polls"); }

    // Declared first so that it goes last: a poller still running would otherwise
    // reopen the pty name of a simulator that has gone, which a test started
    // meanwhile may have been given.
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
};

TEST_F(EngineCycle, SilentTerminalAndPortThatDidNotOpen) {
    w.UsePort(1, w.dir + "/no-such-device");
    w.AddTerminal(6, "2", 1);
    ASSERT_TRUE(sim->Command("fault 1 silent"));
    ASSERT_TRUE(sim->WaitForState(
        "1", [](const std::string& s) { return J::JsonString(s, "fault") == "silent"; }));
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(SubStations.at(1).Status, ssPortError);
    ASSERT_TRUE(w.display.WaitCycles(20));
    std::vector<uint8_t> counts5, counts6;
    for (const auto& s : w.display.History()) {
        if (s.stationNo == 5) {
            EXPECT_EQ(s.status, ssNoConnect);
            counts5.push_back(s.failCount);
        } else {
            EXPECT_EQ(s.status, ssPortError);
            counts6.push_back(s.failCount);
        }
    }
    ASSERT_GE(counts5.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(counts5[i], (i + 1) % 4) << i;
    for (size_t i = 0; i < 8 && i < counts6.size(); ++i) EXPECT_EQ(counts6[i], (i + 1) % 4) << i;

    // It answers again: its decoded state shows at once, the counter stays where it was.
    ASSERT_TRUE(sim->Command("clear 1"));
    ASSERT_TRUE(sim->Command("status 1 8"));
    ASSERT_TRUE(w.display.WaitFor(
        [](const Snapshot& s) { return s.stationNo == 5 && s.status == ssLossError; }));
    ASSERT_TRUE(sim->Command("status 1 3"));
    ASSERT_TRUE(w.display.WaitFor(
        [](const Snapshot& s) { return s.stationNo == 5 && s.status == ssUnknownError; }));
    ASSERT_TRUE(sim->Command("status 1 1"));
    ASSERT_TRUE(w.display.WaitFor(
        [](const Snapshot& s) { return s.stationNo == 5 && s.status == ssAlarm; }));
    ASSERT_TRUE(sim->Command("status 1 2"));
    ASSERT_TRUE(w.display.WaitFor(
        [](const Snapshot& s) { return s.stationNo == 5 && s.status == ssParamError; }));
    // A reply with a wrong first byte counts as a failure and leaves the status.
    ASSERT_TRUE(sim->Command("fault 1 badhead --times 1"));
    ASSERT_TRUE(w.display.WaitFor([](const Snapshot& s) {
        return s.stationNo == 5 && s.status == ssParamError && s.failCount != 0;
    }));
    EXPECT_TRUE(w.LogMessages().empty());
}

TEST_F(EngineCycle, HoldOffAfterTheLoadSkipsTrafficButNotTheDisplay) {
    WriteDelays(2, 60000, 0, 0);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.display.WaitCycles(30));
    EXPECT_EQ(Polls(), 0);
    for (const auto& s : w.display.History()) EXPECT_EQ(s.status, ssNoConnect);
}

TEST_F(EngineCycle, PauseEventSetByAnotherProgramStopsAllTraffic) {
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "polls") > 2; }));
    ASSERT_EQ(RunProgram({SUBEVENT_PATH, "set", "--name", SubEventName()}), 0);
    ASSERT_TRUE(w.display.WaitCycles(5));  // a poll in flight when it was set ends
    const long held = Polls();
    ASSERT_TRUE(w.display.WaitCycles(200));  // the display still runs, at full speed
    EXPECT_EQ(Polls(), held);
    ASSERT_EQ(RunProgram({SUBEVENT_PATH, "reset", "--name", SubEventName()}), 0);
    EXPECT_TRUE(sim->WaitForState(
        "1", [&](const std::string& s) { return J::JsonInt(s, "polls") > held; }));
}

// An empty roster: nothing is started, no terminal is spoken to, and closing writes
// no timings (they were never read).
TEST(EngineCycleEmpty, EmptyRosterStartsNothing) {
    EngineWorld w;
    TermsimProcess sim({"--terminal", "1:5"});
    w.UsePort(0, sim.DevicePath());
    EXPECT_TRUE(w.Start());  // loaded, and the window goes on with its empty list
    EXPECT_TRUE(SubStations.empty());
    EXPECT_EQ(SubThread, nullptr);
    EXPECT_FALSE(StartEngine(&w.display, nullptr));
    StopEngine();
    EXPECT_FALSE(std::filesystem::exists(SettingsFileName));
    EXPECT_EQ(J::JsonInt(sim.State("1"), "polls"), 0);
    EXPECT_EQ(w.display.Count(), 0u);
}

}  // namespace
