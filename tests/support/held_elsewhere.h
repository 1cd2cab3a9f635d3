#pragma once
// A lock on a path (a lock file, a folder) that another process holds, for the tests of
// what such a lock must not stop.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "site_users.h"

// Another process that holds an exclusive lock on path (a lock file, a folder) until
// the end of the scope; as another user where one is given.
class HeldElsewhere {
  public:
    explicit HeldElsewhere(const std::string& path, const UserIdentity* as = nullptr) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            char c = 'n';
            if (!as || BecomeUser(*as)) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) c = 'y';
            }
            (void)::write(ready[1], &c, 1);
            (void)::read(release_[0], &c, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char c = 'n';
        held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~HeldElsewhere() { Release(); }
    void Release() {
        if (pid_ <= 0) return;
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool Held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool held_ = false;
};
