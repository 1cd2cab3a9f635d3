#pragma once
// Runs a program to its end with extra environment variables, in a folder of its
// own, and gives its exit code. A program that does not end in time is killed, so
// that a hanging start-up fails the test instead of the whole run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct ChildResult {
    bool exited = false;  // false: killed after the time-out, or could not start
    int exitCode = -1;
};

// Starts the program and returns its process id at once (-1 when fork fails). Each
// variable of env is set, or removed where its value is empty.
inline pid_t StartChild(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& workDir = {}) {
    pid_t pid = fork();
    if (pid != 0) return pid;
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
