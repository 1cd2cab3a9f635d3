#pragma once
// Runs a program to its end with extra environment variables, in a folder of its
// own, and gives its exit code. A program that does not end in time is killed, so
// that a hanging start-up fails the test instead of the whole run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "end_with_test.h"

struct ChildResult {
    bool exited = false;  // false: killed after the time-out, or could not start
    int exitCode = -1;
};

// Starts the program and returns its process id at once (-1 when fork fails). Each
// variable of env is set, or removed where its value is empty.
inline pid_t StartChild(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& workDir = {}) {
    const pid_t test = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    EndWithTest(test);
    for (const auto& [k, v] : env) {
        if (v.empty()) {
            unsetenv(k.c_str());
        } else {
            setenv(k.c_str(), v.c_str(), 1);
        }
    }
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Waits for a started program; kills it when it has not ended in time.
inline ChildResult WaitChild(pid_t pid,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (pid < 0) return {};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ChildResult result;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

inline ChildResult RunChild(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& workDir = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitChild(StartChild(args, env, workDir), timeout);
}

// What a command-line program printed and how it ended.
struct CapturedRun {
    bool exited = false;  // false: killed after the time-out, or could not start
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // set, or removed where the value is empty
    std::string input;                       // its standard input, then end of input
    // Run as this user and group instead of ours (the tests may run as root, for whom
    // every file is writable); -1 keeps ours.
    int uid = -1;
    int gid = -1;
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Runs the program to its end with the given standard input, collecting standard
// output and standard error.
inline CapturedRun RunCaptured(const std::vector<std::string>& args, const RunOptions& o = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [k, v] : o.env) {
            if (v.empty()) {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        if (o.gid >= 0 && setgid(static_cast<gid_t>(o.gid)) != 0) _exit(125);
        if (o.uid >= 0 && setuid(static_cast<uid_t>(o.uid)) != 0) _exit(125);
        EndWithTest(test);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs only: written whole before the output is read.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < o.input.size()) {
        const ssize_t n = write(in[1], o.input.data() + done, o.input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(in[1]);
    CapturedRun r;
    const auto deadline = std::chrono::steady_clock::now() + o.timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    const ChildResult c = WaitChild(
        pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                 deadline - std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    r.exited = c.exited;
    r.exitCode = c.exitCode;
    return r;
}
