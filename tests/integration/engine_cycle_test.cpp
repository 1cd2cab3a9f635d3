// The poll cycle against termsim: failure counting, idle sub-codes, the hold-off after
// the roster load and the pause event held by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // The port that did not open is named once; the failed exchanges log nothing.
    EXPECT_EQ(w.LogMessages(), std::vector<std::string>{PortOpenFailureText(
                                   1, "no such device: " + w.dir + "/no-such-device")});
}

TEST_F(EngineCycle, HoldOffAfterTheLoadSkipsTrafficButNotTheDisplay) {
    // The longest hold-off the file may give: a longer one is refused for the default.
    WriteDelays(2, kMaxDelay, 0, 0);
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

// The pause event's object, as another process reaches it.
int OpenEventObject() { return ::shm_open(SharedMemoryName(SubEventName()).c_str(), O_RDWR, 0); }

// Another local user made the object first and set it, to hold the service's traffic:
// it is refused, polling goes on, and the log says why and what to do, once.
TEST_F(EngineCycle, PauseEventOfAnotherUserIsRefusedAndPollingGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
    SubEvent.Close();
    RemoveNamedEvent(SubEventName());
    {
        NamedEvent theirs;
        ASSERT_TRUE(theirs.Create(SubEventName()));
        ASSERT_TRUE(theirs.Set());
    }
    const int fd = OpenEventObject();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);

    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "polls") > 5; }));
    ReleaseEngine();
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "the object was taken over";
    ::close(fd);
    RemoveNamedEvent(SubEventName());
    const std::string prefix = "暂停事件 " + SubEventName() + " 的共享内存对象 /dev/shm/";
    ASSERT_EQ(w.LogCountStartingWith(prefix), 1u);
    EXPECT_EQ(w.LogMessages().size(), 1u);
    EXPECT_NE(w.LogMessages()[0].find("属于另一个用户（uid 65534）"), std::string::npos)
        << w.LogMessages()[0];
}

// The owner (this user) shrinks the object while the poller waits on it: the service
// does not die of SIGBUS, and polls on without the pause.
TEST_F(EngineCycle, PauseEventShrunkWhileInUseIsLoggedOnceAndPollingGoesOn) {
    WriteDelays(20, 0, 0, 0);  // most of each visit is spent waiting on the event
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "polls") > 2; }));
    const int fd = OpenEventObject();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    const long before = Polls();
    EXPECT_TRUE(sim->WaitForState(
        "1", [&](const std::string& s) { return J::JsonInt(s, "polls") > before + 5; }));
    ReleaseEngine();
    const std::vector<std::string> log = w.LogMessages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("在使用中被改变了大小"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("照常与补助机通讯"), std::string::npos) << log[0];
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
