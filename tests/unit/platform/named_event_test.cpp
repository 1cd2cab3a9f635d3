#include "platform/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "scratch_folder.h"

extern char** environ;

namespace {

// Each test's own event, removed again at the end.
class EventName {
  public:
    EventName() {
        static std::atomic<int> counter{0};
        name_ = "corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        RemoveNamedEvent(name_);
    }
    ~EventName() { RemoveNamedEvent(name_); }
    const std::string& str() const { return name_; }

  private:
    std::string name_;
};

struct CommandRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs the subevent command with args; env entries are added to our environment.
CommandRun Subevent(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    int pipefd[2];
    if (!FileExists(SUBEVENT_PATH)) {
        ADD_FAILURE() << SUBEVENT_PATH << " is missing: build the subevent target first";
        return {};
    }
    if (::pipe(pipefd) != 0) return {};
    ScratchFolder dir;
    const std::string errPath = dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<std::string> all = {SUBEVENT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(env);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, SUBEVENT_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    CommandRun r;
    if (rc != 0) {
        ::close(pipefd[0]);
        return r;
    }
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    r.err = ReadBytes(errPath);
    return r;
}

TEST(PlatformNamedEvent, NewEventIsNotSignalledAndFollowsSetAndReset) {
    EventName name;
    NamedEvent ev;
    EXPECT_FALSE(ev.IsOpen());
    EXPECT_EQ(ev.Wait(0), WaitResult::Failed);
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_FALSE(ev.IsSet());
    EXPECT_EQ(ev.Wait(0), WaitResult::Timeout);
    EXPECT_EQ(ev.Wait(20), WaitResult::Timeout);
    ASSERT_TRUE(ev.Set());
    // Manual reset: the event stays signalled for every waiter.
    EXPECT_EQ(ev.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(ev.Wait(60000), WaitResult::Signaled);
    ASSERT_TRUE(ev.Reset());
    EXPECT_EQ(ev.Wait(10), WaitResult::Timeout);

    // A second handle in this process sees the same event, and creating again keeps
    // its state.
    ev.Set();
    NamedEvent other;
    ASSERT_TRUE(other.Create(name.str()));
    EXPECT_TRUE(other.IsSet());
    ev.Close();
    EXPECT_FALSE(ev.IsOpen());
    EXPECT_TRUE(other.IsSet());
}

TEST(PlatformNamedEvent, OpenNeedsAnExistingEventAndNamesAreChecked) {
    EventName name;
    NamedEvent ev;
    EXPECT_FALSE(ev.Open(name.str()));
    for (const char* bad : {"", "a/b"}) EXPECT_FALSE(ev.Create(bad)) << bad;
    EXPECT_EQ(SharedMemoryName("subEvent"), "/subEvent");
}

TEST(PlatformNamedEvent, ForeignObjectOfThatNameIsRefusedNotTrusted) {
    EventName name;
    const int fd = ::shm_open(SharedMemoryName(name.str()).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string junk(4096, '\x5A');
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    NamedEvent ev;
    EXPECT_FALSE(ev.Create(name.str()));
    EXPECT_FALSE(ev.Open(name.str()));
    EXPECT_EQ(ev.Wait(0), WaitResult::Failed);
    EXPECT_FALSE(ev.Set());
}

TEST(PlatformNamedEvent, EventLeftHalfMadeByADeadCreatorIsMadeAnew) {
    EventName name;
    const int fd = ::shm_open(SharedMemoryName(name.str()).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string halfMade(256, '\0');
    halfMade[0] = 1;  // the "being set up" mark, and nothing else
    ASSERT_EQ(::write(fd, halfMade.data(), halfMade.size()), static_cast<ssize_t>(halfMade.size()));
    ::close(fd);
    NamedEvent opener;
    EXPECT_FALSE(opener.Open(name.str()));
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_EQ(ev.Wait(0), WaitResult::Timeout);
    EXPECT_TRUE(ev.Set());
    EXPECT_TRUE(opener.Open(name.str()));
    EXPECT_TRUE(opener.IsSet());
}

TEST(PlatformNamedEvent, AnotherProcessSetsAndResetsIt) {
    EventName name;
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_EQ(Subevent({"status", "--name", name.str()}).out, "reset\n");

    CommandRun set = Subevent({"set", "--name", name.str()});
    ASSERT_EQ(set.exitCode, 0);
    EXPECT_EQ(ev.Wait(60000), WaitResult::Signaled);
    CommandRun status = Subevent({"status", "--name", name.str()});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, "set\n");

    ASSERT_EQ(Subevent({"reset", "--name", name.str()}).exitCode, 0);
    EXPECT_EQ(ev.Wait(10), WaitResult::Timeout);
    EXPECT_EQ(Subevent({"status", "--name", name.str()}).out, "reset\n");
}

TEST(PlatformNamedEvent, WaiterInAnotherProcessIsWokenBySet) {
    EventName name;
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NamedEvent child;
        if (!child.Open(name.str())) ::_exit(3);
        const char c = 'r';
        (void)::write(ready[1], &c, 1);
        // Long enough never to time out on a slow machine; the set ends it.
        ::_exit(child.Wait(120000) == WaitResult::Signaled ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(Subevent({"set", "--name", name.str()}).exitCode, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformNamedEvent, CommandCreatesTheEventBeforeTheServiceDoes) {
    EventName name;
    // The default name comes from the environment, as in the service.
    ASSERT_EQ(Subevent({"set"}, {"CORVANE_SUBEVENT_NAME=" + name.str()}).exitCode, 0);
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_TRUE(ev.IsSet());
    EXPECT_EQ(ev.Wait(0), WaitResult::Signaled);
}

TEST(PlatformNamedEvent, CommandRejectsBadUsage) {
    EventName name;
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"toggle"},
        {"set", "reset"},
        {"set", "--name"},
        {"set", "--name", ""},
        {"status", "--name", "a/b"},
        {"--name", name.str()},
    };
    for (const auto& args : bad) {
        CommandRun r = Subevent(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: subevent set|reset|status [--name NAME]"), std::string::npos);
    }
    NamedEvent ev;
    EXPECT_FALSE(ev.Open(name.str())) << "bad usage created the event";
}

TEST(PlatformNamedEvent, NameIsReadOnceFromTheEnvironment) {
    const int rc = RunUnprivileged([] {
        ::setenv("CORVANE_SUBEVENT_NAME", "corvane-test-own", 1);
        const std::string first = SubEventName();
        ::setenv("CORVANE_SUBEVENT_NAME", "corvane-test-other", 1);
        return first == "corvane-test-own" && SubEventName() == first ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
