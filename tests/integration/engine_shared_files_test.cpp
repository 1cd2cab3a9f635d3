// The program folder (its settings file, event log and store beside the executable)
// locked by another local user, as `flock -x FOLDER sleep 300` does: the engine starts,
// polls, logs, reads and writes its settings and stops as if nobody did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "engine_world.h"
#include "held_elsewhere.h"
#include "site_users.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

TEST(EngineSharedFiles, AnotherUserHoldingTheProgramFolderStopsNothing) {
    // Declared first so that it goes last (see EngineCycle).
    auto sim = std::make_unique<TermsimProcess>(std::vector<std::string>{"--terminal", "1:5"});
    EngineWorld w;
    w.UsePort(0, sim->DevicePath());
    w.SetStoreValue("ReplyTimeout", "40");
    w.AddTerminal(5, "1", 0);
    WriteDelays(2, 0, 0, 0);
    // Another user where the tests can make one; a process of this user otherwise, which
    // the folder's lock stops as much.
    SiteUsers users(0);
    const UserIdentity other = IdentityOfUser(users.Available() ? users.Outsider() : ::geteuid());
    // Readable by every local user, as a program folder is.
    ASSERT_EQ(::chmod(w.dir.c_str(), 0755), 0);
    HeldElsewhere held(w.dir, &other);
    ASSERT_TRUE(held.Held());

    // An error met now: the log's writer goes to the file at once.
    WriteLogEntry("an error while the folder is held");
    auto started = std::async(std::launch::async, [&] { return w.Start(); });
    // Not a measure of speed: a start stuck behind the lock would never end.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the engine's start waited for the folder";
    ASSERT_TRUE(started.get());
    EXPECT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "polls") > 5; }));

    // The window's choice of a group, read back as the group refresh reads it.
    IniFile(SettingsFileName).WriteInteger("Select Group", "5", 2);
    EXPECT_EQ(IniFile(SettingsFileName).ReadInteger("Select Group", "5", 0), 2);
    // The close writes the timings back.
    auto stopped = std::async(std::launch::async, [&] { w.service.Closing(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the close waited for the folder";
    stopped.get();
    EXPECT_EQ(IniFile(SettingsFileName).ReadInteger("Delay Time", "Delay WaitFor", -1), 2);
    EXPECT_TRUE(w.LogHas("an error while the folder is held"));
}

}  // namespace
