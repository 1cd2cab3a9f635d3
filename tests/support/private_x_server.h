#pragma once
// An X server of the test's own (Xvfb), optionally with a small window manager that
// also provides a notification area (jwm). Tests that look windows up by the
// service's title use one, so that parallel tests and a service running on the
// desktop never see each other's windows.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "end_with_test.h"

class PrivateXServer {
  public:
    // withWindowManager: also start jwm with a bottom tray that holds a dock (the
    // system tray), configured from a file in configDir.
    explicit PrivateXServer(bool withWindowManager = false,
                            const std::filesystem::path& configDir = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // -displayfd lets the server pick a free display number itself, so that
        // servers started at the same moment never collide. -noreset: the test looks for
        // windows over connections of its own, and a server that resets when the last of
        // them closes refuses the service that connects meanwhile.
        std::string fd = std::to_string(fds[1]);
        xvfb_ = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                       "-noreset"},
                      {}, fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        if (withWindowManager) {
            std::filesystem::path rc = configDir / "jwmrc";
            std::ofstream(rc) << "<?xml version=\"1.0\"?>\n<JWM>\n"
                                 "<Tray x=\"0\" y=\"-1\" height=\"28\"><TaskList/><Dock/></Tray>\n"
                                 "</JWM>\n";
            wm_ = Spawn({"jwm", "-f", rc.string()}, display_, -1);
        }
    }
    ~PrivateXServer() {
        Stop(wm_);
        Stop(xvfb_);
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool Ok() const { return !display_.empty(); }
    const std::string& Display() const { return display_; }

  private:
    static pid_t Spawn(const std::vector<std::string>& args, const std::string& display,
                       int keepFd) {
        const pid_t test = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // TERM, not KILL: the server then removes its lock file and socket.
            EndWithTest(test, SIGTERM);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            (void)keepFd;
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    std::string display_;
};
