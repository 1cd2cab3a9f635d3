// The locks that make each change of a shared file whole (the settings file, the event
// log, the store): nobody outside the file's users can take them, a lock that another
// process of ours keeps is waited for a bounded time only, and nothing waits for one
// while it holds another lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "held_elsewhere.h"
#include "platform/store.h"
#include "platform/text_file.h"
#include "scratch_folder.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"
#include "site_users.h"

namespace {

// The three files that the service changes under a lock, in one folder; each change
// gives "" when it was made, else what it was refused with.
struct SharedFiles {
    explicit SharedFiles(const std::string& folder)
        : settings(folder + "/svc.ini"),
          log(folder + "/svc.log"),
          store(folder + "/registry.reg") {}

    struct Change {
        const char* what;
        std::string path;
        std::function<std::string()> make;
    };
    std::vector<Change> Changes() const {
        return {
            {"a write of the settings file", settings,
             [this] {
                 try {
                     IniFile(settings).WriteInteger("Select Group", "12", 3);
                     return std::string();
                 } catch (const IniWriteError& e) {
                     return std::string(e.what());
                 }
             }},
            {"an entry of the event log", log,
             [this] {
                 LogFileName = log;
                 WriteLogEntry("an entry");
                 return FlushEventLog() ? std::string() : EventLogError();
             }},
            {"the trimming of the event log", log,
             [this] {
                 try {
                     TrimEventLog(log);
                     return std::string();
                 } catch (const std::runtime_error& e) {
                     return std::string(e.what());
                 }
             }},
            {"a write of the store", store,
             [this] {
                 try {
                     RegKey key(store);
                     if (!key.OpenKey("Software\\Corvane\\ConnectionString", true))
                         return std::string("the key cannot be opened to write");
                     key.WriteString("Provider", "SQLite");
                     return std::string();
                 } catch (const StoreError& e) {
                     return std::string(e.what());
                 }
             }},
        };
    }
    // Every change once: the files and their lock files are there afterwards.
    bool MakeAll() const {
        for (const Change& c : Changes()) {
            const std::string refusal = c.make();
            if (!refusal.empty()) {
                std::fprintf(stderr, "%s: %s\n", c.what, refusal.c_str());
                return false;
            }
        }
        return true;
    }

    std::string settings, log, store;
};

class FileLocks : public ::testing::Test {
  protected:
    void TearDown() override {
        CloseEventLog();
        LogFileName.clear();
        SetFileLockWait(kFileLockWait);
    }
};

// A lock that another process of ours keeps beyond the wait makes the change fail as a
// write that cannot be done, and leaves the file as it was; once it is let go, the
// same change is made.
TEST_F(FileLocks, AChangeThatAnotherProcessKeepsLockedFailsAfterABoundedWait) {
    ScratchFolder dir(0700);
    const SharedFiles files(dir.Path());
    ASSERT_TRUE(files.MakeAll());
    SetFileLockWait(std::chrono::milliseconds(200));
    const char* refusals[] = {"Unable to write to ", "Unable to write to ",
                              "Unable to rewrite the event log ", "the key cannot be opened"};
    size_t i = 0;
    for (const auto& change : files.Changes()) {
        SCOPED_TRACE(change.what);
        const std::string before = ReadBytes(change.path);
        HeldElsewhere other(LockFileOf(change.path));
        ASSERT_TRUE(other.Held());
        auto made = std::async(std::launch::async, change.make);
        // Not a measure of speed: a change stuck behind the lock would never end.
        ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the change waited without a bound";
        const std::string refusal = made.get();
        EXPECT_EQ(refusal.rfind(refusals[i++], 0), 0u) << refusal;
        EXPECT_EQ(ReadBytes(change.path), before);
        other.Release();
        EXPECT_EQ(change.make(), "");
    }
}

// The event log's writer that waits for the log's lock holds nothing meanwhile: the
// poller reads the settings file (the group refresh) and the window writes it.
TEST_F(FileLocks, NothingWaitsBehindAWriterThatWaitsForALock) {
    ScratchFolder dir(0700);
    const SharedFiles files(dir.Path());
    ASSERT_TRUE(files.MakeAll());
    SetFileLockWait(std::chrono::minutes(5));
    HeldElsewhere other(LockFileOf(files.log));
    ASSERT_TRUE(other.Held());
    LogFileName = files.log;
    WriteLogEntry("waits for the lock");
    auto flushed = std::async(std::launch::async, [] { return FlushEventLog(); });
    // Time for the writer to reach its wait; if it had not yet, the reads below still
    // must not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto readAndWrite = std::async(std::launch::async, [&] {
        IniFile ini(files.settings);
        ini.WriteInteger("Select Group", "14", 2);
        return ini.ReadInteger("Select Group", "12", -1) == 3 &&
               ini.ReadInteger("Select Group", "14", -1) == 2;
    });
    ASSERT_EQ(readAndWrite.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the settings file waited for the event log's lock";
    EXPECT_TRUE(readAndWrite.get());
    EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the writer did not wait for the lock";

    other.Release();
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(flushed.get());
    EXPECT_NE(ReadBytes(files.log).find("=waits for the lock\r\n"), std::string::npos);
}

// A site: the operators' shared folder (set-group-ID, group-writable), readable by every
// local user. A user outside the group can lock the folder itself and reach no lock
// file, and every change of an operator's service goes on while that user holds what
// they can.
TEST_F(FileLocks, AUserOutsideTheOperatorsCanHoldNoLockOfTheirs) {
    SiteUsers users(1);
    if (!users.Available()) GTEST_SKIP() << users.Why();
    ScratchFolder top(0755);
    const std::string site = top / "site";
    ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
    ASSERT_EQ(::chown(site.c_str(), 0, users.Group()), 0);
    ASSERT_EQ(::chmod(site.c_str(), 02775), 0);
    const SharedFiles files(site);
    ASSERT_EQ(RunAsUser(users.Operator(0), [&] { return files.MakeAll() ? 0 : 1; }), 0);

    const UserIdentity outsider = IdentityOfUser(users.Outsider());
    HeldElsewhere folder(site, &outsider);
    EXPECT_TRUE(folder.Held()) << "the outsider should be able to lock the folder itself";
    for (const std::string& file : {files.settings, files.log, files.store}) {
        SCOPED_TRACE(file);
        const std::string lockFile = LockFileOf(file);
        EXPECT_EQ(lockFile, file + ".lock");
        struct stat st {};
        ASSERT_EQ(::stat(lockFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, users.Group());
        EXPECT_FALSE(HeldElsewhere(lockFile, &outsider).Held()) << "the outsider got the lock file";
        EXPECT_FALSE(HeldElsewhere(file, &outsider).Held()) << "the outsider got the file";
    }

    for (const auto& change : files.Changes()) {
        SCOPED_TRACE(change.what);
        // Ended by an alarm if it waits for ever.
        const int rc = RunAsUser(users.Operator(0), [&] {
            ::alarm(30);
            return change.make().empty() ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << (rc == 126 ? "it waited for the outsider's lock" : "it failed");
    }
}

}  // namespace
