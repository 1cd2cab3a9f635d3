#include "platform/named_event.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"
#include "site_users.h"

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

// The object under a test event's name, as another process sees it.
struct ObjectState {
    bool exists = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const ObjectState&) const = default;
};

ObjectState LookAt(const std::string& eventName) {
    ObjectState o;
    const int fd = ::shm_open(SharedMemoryName(eventName).c_str(), O_RDONLY, 0);
    if (fd < 0) return o;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        o.exists = true;
        o.owner = st.st_uid;
        o.group = st.st_gid;
        o.mode = st.st_mode & 07777;
        o.bytes.resize(static_cast<size_t>(st.st_size));
        if (::pread(fd, o.bytes.data(), o.bytes.size(), 0) != st.st_size) o.bytes = "?";
    }
    ::close(fd);
    return o;
}

// Puts an object under the name: a real event, signalled, when bytes is empty, else
// those bytes; then gives it the owner and mode.
void PlantObject(const std::string& eventName, const std::string& bytes, uid_t owner, mode_t mode) {
    if (bytes.empty()) {
        NamedEvent ev;
        ASSERT_TRUE(ev.Create(eventName));
        ASSERT_TRUE(ev.Set());
    }
    const int fd = ::shm_open(SharedMemoryName(eventName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::fchown(fd, owner, owner), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

constexpr uid_t kOtherUser = 65534;  // nobody: owns nothing the tests use

// Whoever can write the object can hold the service's traffic; an object that is not
// an event of ours must not be taken, repaired, removed or changed: by the service,
// and by the subevent command, which says what is wrong.
TEST(PlatformNamedEvent, ObjectNotOursIsRefusedAndLeftAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
    struct Case {
        const char* what;
        std::string bytes;
        uid_t owner;
        mode_t mode;
        EventProblem problem;
        const char* told;
    };
    const std::string eventBytes = [] {
        EventName n;
        NamedEvent ev;
        ev.Create(n.str());
        return LookAt(n.str()).bytes;
    }();
    const Case cases[] = {
        {"another user's event", "", kOtherUser, 0600, EventProblem::NotOwner,
         "belongs to user 65534"},
        {"another user's, open to all", "", kOtherUser, 0666, EventProblem::NotOwner, "belongs to"},
        {"ours, open to all", "", 0, 0666, EventProblem::WrongMode, "mode is 0666"},
        {"ours, open to the group", "", 0, 0640, EventProblem::WrongMode, "mode is 0640"},
        {"ours, too big", std::string(4096, '\x5A'), 0, 0600, EventProblem::WrongSize,
         "4096 bytes"},
        {"ours, too small", std::string(2, '\0'), 0, 0600, EventProblem::WrongSize, "2 bytes"},
        {"ours, the size of an event but junk", std::string(eventBytes.size(), '\x5A'), 0, 0600,
         EventProblem::NotAnEvent, "not an event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventName name;
        PlantObject(name.str(), c.bytes, c.owner, c.mode);
        const ObjectState before = LookAt(name.str());
        ASSERT_TRUE(before.exists);

        NamedEvent ev;
        EXPECT_FALSE(ev.Create(name.str()));
        EXPECT_EQ(ev.Problem().problem, c.problem);
        EXPECT_EQ(ev.Problem().path, "/dev/shm/" + name.str());
        EXPECT_FALSE(ev.IsOpen());
        EXPECT_EQ(ev.Wait(0), WaitResult::Failed);
        EXPECT_FALSE(ev.Set());
        EXPECT_FALSE(ev.Open(name.str()));
        EXPECT_EQ(ev.Problem().problem, c.problem);

        for (const char* command : {"set", "reset", "status"}) {
            CommandRun r = Subevent({command, "--name", name.str()});
            EXPECT_EQ(r.exitCode, 3) << command;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("refusing event \"" + name.str() + "\""), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("rm /dev/shm/" + name.str()), std::string::npos) << r.err;
        }
        EXPECT_TRUE(LookAt(name.str()) == before) << "the object was changed";
    }
}

// As an ordinary user the other user's object cannot even be opened: still told apart
// from a system failure.
TEST(PlatformNamedEvent, AnotherUsersObjectIsNamedAsSuchWhenItCannotBeOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    EventName name;
    NamedEvent rootsOwn;
    ASSERT_TRUE(rootsOwn.Create(name.str()));
    const int rc = RunUnprivileged([&] {
        NamedEvent ev;
        if (ev.Create(name.str()) || ev.Open(name.str())) return 1;
        return ev.Problem().problem == EventProblem::NotOwner && ev.Problem().owner == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    CommandRun r = Subevent({"set", "--name", name.str()});
    EXPECT_EQ(r.exitCode, 0) << "root's own event is root's to set";
}

// A creator of ours that died between making the object and sizing it leaves an empty
// object: that is a new event, not signalled.
TEST(PlatformNamedEvent, EmptyObjectOfOursIsTakenAsANewEvent) {
    EventName name;
    const int fd = ::shm_open(SharedMemoryName(name.str()).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    NamedEvent opener;
    ASSERT_TRUE(opener.Open(name.str()));
    EXPECT_EQ(opener.Wait(0), WaitResult::Timeout);
    EXPECT_TRUE(opener.Set());
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_TRUE(ev.IsSet());
}

// The owner can still shrink the object under us: every use fails from then on, with
// the reason, instead of the process dying of SIGBUS; a waiter too.
TEST(PlatformNamedEvent, ShrunkWhileOpenFailsInsteadOfEndingTheProcess) {
    for (const off_t newSize : {off_t{0}, off_t{4}, off_t{65536}}) {
        SCOPED_TRACE(newSize);
        EventName name;
        NamedEvent ev;
        ASSERT_TRUE(ev.Create(name.str()));
        std::atomic<int> waited{-1};
        std::thread waiter([&] { waited = static_cast<int>(ev.Wait(300)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = ::shm_open(SharedMemoryName(name.str()).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, newSize), 0);
        ::close(fd);
        waiter.join();
        EXPECT_EQ(waited.load(), static_cast<int>(WaitResult::Failed));
        EXPECT_EQ(ev.Wait(0), WaitResult::Failed);
        EXPECT_FALSE(ev.Set());
        EXPECT_FALSE(ev.Reset());
        EXPECT_FALSE(ev.IsSet());
        EXPECT_FALSE(ev.IsOpen());
        EXPECT_EQ(ev.Problem().problem, EventProblem::Shrunk);
        EXPECT_EQ(ev.Problem().size, newSize);
        // A new start takes an emptied object as a new event and refuses any other size.
        NamedEvent again;
        EXPECT_EQ(again.Create(name.str()), newSize == 0);
    }
}

// Several processes of ours creating at once all end up with the one event: a set by
// any other reaches every one of them.
TEST(PlatformNamedEvent, CreatorsRacingEachOtherShareOneEvent) {
    constexpr int kRounds = 20, kCreators = 6;
    for (int round = 0; round < kRounds; ++round) {
        EventName name;
        int go[2], ready[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(ready), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < kCreators; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                char c;
                ::close(go[1]);
                if (::read(go[0], &c, 1) != 0) ::_exit(4);  // all start when the pipe closes
                NamedEvent ev;
                if (!ev.Create(name.str())) ::_exit(3);
                (void)::write(ready[1], "r", 1);
                ::_exit(ev.Wait(20000) == WaitResult::Signaled ? 0 : 1);
            }
            pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        int readyCount = 0;
        char c;
        while (readyCount < kCreators && ::read(ready[0], &c, 1) == 1) ++readyCount;
        NamedEvent setter;
        ASSERT_TRUE(setter.Open(name.str()));
        ASSERT_TRUE(setter.Set());
        ::close(ready[0]);
        ::close(ready[1]);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        }
        EXPECT_EQ(readyCount, kCreators);
    }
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

// Sets $CORVANE_OPERATORS_GROUP for the scope (the event reads it at every Create).
class OperatorsGroupSetting {
  public:
    explicit OperatorsGroupSetting(const std::string& group) {
        ::setenv("CORVANE_OPERATORS_GROUP", group.c_str(), 1);
    }
    ~OperatorsGroupSetting() { ::unsetenv("CORVANE_OPERATORS_GROUP"); }
};

std::string GroupNameOf(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g ? g->gr_name : std::string();
}

// A member of the operators' group makes the event theirs together: of that group and
// open to it (0660), made whole before anybody can open it. A process outside the group
// keeps an event of its own user's (0600); such an event of ours is handed to the group
// once we run as one of the operators.
TEST(PlatformNamedEvent, AnOperatorsEventIsOpenToTheirGroupOnly) {
    const std::string ownGroup = GroupNameOf(::getegid());
    ASSERT_FALSE(ownGroup.empty());
    EventName name;
    {
        OperatorsGroupSetting outside("corvane-test-no-such-group");
        NamedEvent ev;
        ASSERT_TRUE(ev.Create(name.str()));
        ASSERT_TRUE(ev.Set());
        EXPECT_EQ(LookAt(name.str()).mode, 0600u);
        EXPECT_EQ(ev.Problem().operators, "");
    }
    OperatorsGroupSetting operators(ownGroup);
    NamedEvent ev;
    ASSERT_TRUE(ev.Create(name.str()));
    EXPECT_TRUE(ev.IsSet()) << "the event handed to the group is the same event";
    ObjectState o = LookAt(name.str());
    EXPECT_EQ(o.mode, 0660u);
    EXPECT_EQ(o.group, ::getegid());

    EventName fresh;
    NamedEvent made;
    ASSERT_TRUE(made.Create(fresh.str()));
    o = LookAt(fresh.str());
    EXPECT_EQ(o.mode, 0660u);
    EXPECT_EQ(o.group, ::getegid());
    EXPECT_EQ(o.bytes.size(), 8u);
    EXPECT_FALSE(made.IsSet());
    // Nothing of the making is left beside it.
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        EXPECT_EQ(e.path().filename().string().find("." + fresh.str() + "."), std::string::npos)
            << e.path();
}

// The operators of a site, one after the other: the first one's service made the event
// and crashed while it was set; the next one's takes it, set, and releases it; at the
// next shift the first one's again, and the subevent command as any of them. A user
// outside the group can neither open it, nor take it, nor change it.
TEST(PlatformNamedEvent, ThePauseWorksForEveryOperatorInTurn) {
    SiteUsers users(2);
    if (!users.Available()) GTEST_SKIP() << users.Why();
    OperatorsGroupSetting operators(users.GroupName());
    EventName name;
    const std::string event = name.str();
    auto run = [&](uid_t uid, const std::function<int(NamedEvent&)>& body) {
        return RunAsUser(uid, [&] {
            NamedEvent ev;
            if (!ev.Create(event)) return 10 + static_cast<int>(ev.Problem().problem);
            return body(ev);
        });
    };
    auto subevent = [&](uid_t uid, const char* command) {
        return RunAsUser(uid, [&] {
            ::execl(SUBEVENT_PATH, "subevent", command, "--name", event.c_str(),
                    static_cast<char*>(nullptr));
            return 127;
        });
    };
    // A crash: the service ends without closing anything.
    EXPECT_EQ(run(users.Operator(0),
                  [](NamedEvent& ev) {
                      ev.Set();
                      ::kill(::getpid(), SIGKILL);
                      return 1;
                  }),
              126);
    const ObjectState made = LookAt(event);
    EXPECT_EQ(made.mode, 0660u);
    EXPECT_EQ(made.group, users.Group());
    EXPECT_EQ(
        run(users.Operator(1), [](NamedEvent& ev) { return ev.IsSet() && ev.Reset() ? 0 : 1; }), 0);
    EXPECT_EQ(subevent(users.Operator(1), "set"), 0);
    EXPECT_EQ(
        run(users.Operator(0), [](NamedEvent& ev) { return ev.IsSet() && ev.Reset() ? 0 : 1; }), 0);
    EXPECT_EQ(subevent(users.Operator(0), "status"), 0);

    const ObjectState before = LookAt(event);
    EXPECT_EQ(RunAsUser(users.Outsider(),
                        [&] {
                            NamedEvent ev;
                            if (ev.Create(event) || ev.Open(event)) return 1;
                            if (ev.Problem().problem != EventProblem::NotOwner) return 2;
                            // Not even to read, nor to shrink.
                            if (::shm_open(SharedMemoryName(event).c_str(), O_RDONLY, 0) >= 0)
                                return 3;
                            if (::truncate(SharedMemoryPath(event).c_str(), 0) == 0) return 4;
                            if (::unlink(SharedMemoryPath(event).c_str()) == 0) return 5;
                            return 0;
                        }),
              0);
    EXPECT_EQ(subevent(users.Outsider(), "set"), 3);
    EXPECT_TRUE(LookAt(event) == before) << "the outsider changed the event";
}

// What is not the operators' own is refused as it stands, by an operator's service: an
// object of a user outside the group (one who left it keeps their objects), one of
// another group, one open to others. An operator's 0600 object is theirs to hand over.
TEST(PlatformNamedEvent, AnObjectNotTheOperatorsIsRefusedByThem) {
    SiteUsers users(2);
    if (!users.Available()) GTEST_SKIP() << users.Why();
    OperatorsGroupSetting operators(users.GroupName());
    const gid_t nogroup = 65534;
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        int expected;  // 0 taken, else 10 + the problem
    };
    const Case cases[] = {
        {"an outsider's, of the group", users.Outsider(), users.Group(), 0660,
         10 + static_cast<int>(EventProblem::NotOwner)},
        {"another operator's, of another group", users.Operator(1), nogroup, 0660,
         10 + static_cast<int>(EventProblem::WrongGroup)},
        {"another operator's, open to all", users.Operator(1), users.Group(), 0666,
         10 + static_cast<int>(EventProblem::WrongMode)},
        {"another operator's, the group's", users.Operator(1), users.Group(), 0660, 0},
        {"our own, of our own alone", users.Operator(0), nogroup, 0600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventName name;
        PlantObject(name.str(), "", 0, 0600);
        const int fd = ::shm_open(SharedMemoryName(name.str()).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, c.owner, c.group), 0);
        ASSERT_EQ(::fchmod(fd, c.mode), 0);
        ::close(fd);
        const ObjectState before = LookAt(name.str());
        const int rc = RunAsUser(users.Operator(0), [&] {
            NamedEvent ev;
            if (!ev.Create(name.str())) return 10 + static_cast<int>(ev.Problem().problem);
            return ev.IsSet() ? 0 : 1;
        });
        EXPECT_EQ(rc, c.expected);
        const ObjectState after = LookAt(name.str());
        if (c.expected != 0) {
            EXPECT_TRUE(after == before) << "a refused object was changed";
        } else {
            EXPECT_EQ(after.mode, 0660u);
            EXPECT_EQ(after.group, users.Group());
        }
    }
}

}  // namespace
