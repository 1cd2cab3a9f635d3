#pragma once
// Real local users for the tests of what another user can do to what the operators of
// a site share: a group of operators and a user outside it, made with groupadd and
// useradd when the tests run as root and removed again at the end. Without root,
// Available() is false and Why() says so, for the test's skip.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace site_users_detail {

// Runs an administration command quietly; the account tools refuse now and then while
// another test holds the password files' lock, so a refusal is tried again.
inline bool Run(std::vector<std::string> args) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace site_users_detail

class SiteUsers {
  public:
    // `operators` users in a group of their own, and one user outside it.
    explicit SiteUsers(int operators = 2) {
        if (::geteuid() != 0) {
            why_ = "needs root to make the users of a site (groupadd, useradd)";
            return;
        }
        const std::string stem =
            "cvt" + std::to_string(::getpid()) + "x" + std::to_string(Count()++);
        group_ = stem + "ops";
        if (!site_users_detail::Run({"groupadd", group_})) {
            why_ = "groupadd " + group_ + " failed";
            group_.clear();
            return;
        }
        for (int i = 0; i <= operators; ++i) {
            const bool outsider = i == operators;
            const std::string name =
                stem + (outsider ? std::string("out") : "op" + std::to_string(i));
            if (!site_users_detail::Run({"useradd", "-M", "-N", "-g", outsider ? "nogroup" : group_,
                                         "-s", "/usr/sbin/nologin", name})) {
                why_ = "useradd " + name + " failed";
                return;
            }
            users_.push_back(name);
        }
        const group* g = ::getgrnam(group_.c_str());
        if (!g) {
            why_ = "the new group " + group_ + " cannot be found";
            return;
        }
        gid_ = g->gr_gid;
        for (const auto& name : users_) {
            const passwd* pw = ::getpwnam(name.c_str());
            if (!pw) {
                why_ = "the new user " + name + " cannot be found";
                return;
            }
            uids_.push_back(pw->pw_uid);
        }
        available_ = true;
    }
    ~SiteUsers() {
        for (const auto& name : users_) site_users_detail::Run({"userdel", name});
        if (!group_.empty()) site_users_detail::Run({"groupdel", group_});
    }
    SiteUsers(const SiteUsers&) = delete;
    SiteUsers& operator=(const SiteUsers&) = delete;

    bool Available() const { return available_; }
    const std::string& Why() const { return why_; }
    gid_t Group() const { return gid_; }
    const std::string& GroupName() const { return group_; }
    uid_t Operator(size_t i) const { return uids_.at(i); }
    uid_t Outsider() const { return uids_.back(); }

  private:
    static int& Count() {
        static int n = 0;
        return n;
    }
    bool available_ = false;
    std::string why_, group_;
    gid_t gid_ = 0;
    std::vector<std::string> users_;
    std::vector<uid_t> uids_;
};

// Who a child process becomes: a user with that user's groups and nothing of root's.
// Looked up beforehand, so that the child of a process with threads makes no library
// call that takes a lock before it is that user.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool known = false;
};

inline UserIdentity IdentityOfUser(uid_t uid) {
    UserIdentity id;
    const passwd* pw = ::getpwuid(uid);
    if (!pw) return id;
    id.uid = uid;
    id.gid = pw->pw_gid;
    id.groups.resize(64);
    int n = static_cast<int>(id.groups.size());
    if (::getgrouplist(pw->pw_name, id.gid, id.groups.data(), &n) < 0) return id;
    id.groups.resize(static_cast<size_t>(n));
    id.known = true;
    return id;
}

// In a child process: becomes that user for good. False when it could not.
inline bool BecomeUser(const UserIdentity& id) {
    return id.known && ::setgroups(id.groups.size(), id.groups.data()) == 0 &&
           ::setgid(id.gid) == 0 && ::setuid(id.uid) == 0;
}

// Runs fn in a child process as the user uid; fn's result is the child's exit code,
// 125 when it could not become the user, 126 when it did not end by itself (a child
// that waits for ever is ended by the alarm it sets).
inline int RunAsUser(uid_t uid, const std::function<int()>& fn) {
    const UserIdentity id = IdentityOfUser(uid);
    if (!id.known) return 125;
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        if (!BecomeUser(id)) ::_exit(125);
        ::_exit(fn());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 126;
    return WEXITSTATUS(status);
}
