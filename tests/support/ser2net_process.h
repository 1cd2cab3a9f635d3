#pragma once
// Ser2netProcess: Debian's ser2net, a real serial device server, run for a test on
// 127.0.0.1 with a configuration file the test writes, bridging TCP ports to devices
// (termsim's pseudo-terminals).
//
//   Ser2netProcess server(dir, {{sim.DevicePath(), Ser2netProcess::rfc2217}});
//   store.WriteString("COM1", server.Address(0));   // "rfc2217://127.0.0.1:PORT"
//   server.Kill();  server.Start();                  // a crash and a restart
//
// - The constructor picks a free TCP port for each line, writes dir/ser2net.yaml and
//   starts the server; Start() returns once every port listens (it throws
//   std::runtime_error when the server cannot start within 10 s). The ports stay the
//   same across Kill() and Start().
// - chardelay: false makes the server send what it reads at once, so that a reply
//   paced by termsim comes in many TCP segments; true keeps the server's default
//   packing.
// - The server ends with the test however the test ends (end_with_test.h); the
//   destructor kills it and reaps it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "end_with_test.h"

class Ser2netProcess {
  public:
    enum Kind { raw, rfc2217 };
    struct Bridge {
        std::string device;
        Kind kind = raw;
    };
    static constexpr const char* kProgram = "/usr/sbin/ser2net";

    Ser2netProcess(const std::string& dir, std::vector<Bridge> bridges, bool chardelay = true)
        : dir_(dir), bridges_(std::move(bridges)) {
        std::ofstream yaml(dir_ + "/ser2net.yaml");
        for (size_t i = 0; i < bridges_.size(); ++i) {
            ports_.push_back(FreePort());
            yaml << "connection: &line" << i << "\n"
                 << "    accepter: " << (bridges_[i].kind == rfc2217 ? "telnet(rfc2217)," : "")
                 << "tcp,127.0.0.1," << ports_[i] << "\n"
                 << "    connector: serialdev," << bridges_[i].device << ",19200n81,local\n"
                 << "    options:\n"
                 << "        kickolduser: true\n"
                 << "        chardelay: " << (chardelay ? "true" : "false") << "\n";
        }
        yaml.close();
        Start();
    }
    ~Ser2netProcess() { Kill(); }
    Ser2netProcess(const Ser2netProcess&) = delete;
    Ser2netProcess& operator=(const Ser2netProcess&) = delete;

    // "tcp://127.0.0.1:PORT" or "rfc2217://127.0.0.1:PORT" of bridge i.
    std::string Address(size_t i) const {
        return std::string(bridges_[i].kind == rfc2217 ? "rfc2217" : "tcp") +
               "://127.0.0.1:" + std::to_string(ports_[i]);
    }
    int Port(size_t i) const { return ports_[i]; }

    void Start() {
        if (pid_ > 0) return;
        const std::string config = dir_ + "/ser2net.yaml";
        const std::string pidFile = dir_ + "/ser2net.pid";
        std::vector<std::string> args = {kProgram, "-n", "-u", "-c", config, "-P", pidFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its complaint about mDNS on a machine without it is no news; what it says
        // stays in the folder.
        const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err =
            open((dir_ + "/ser2net.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // fork and exec, for the step between them that ends the server with the test.
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            EndWithTest(test);
            if (devNull < 0 || err < 0 || dup2(devNull, STDIN_FILENO) < 0 ||
                dup2(devNull, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(126);
            execv(kProgram, argv.data());
            _exit(127);
        }
        if (devNull >= 0) close(devNull);
        if (err >= 0) close(err);
        if (pid_ < 0) {
            pid_ = -1;
            throw std::runtime_error("ser2net: cannot start " + std::string(kProgram));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int port : ports_) {
            while (!Listening(port)) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error("ser2net ended at its start");
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    Kill();
                    throw std::runtime_error("ser2net does not listen");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // As a crash: SIGKILL, and the child reaped.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // A TCP port on 127.0.0.1 that nothing listens on now.
    static int FreePort() {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (s >= 0) close(s);
            throw std::runtime_error("no free TCP port");
        }
        close(s);
        return ntohs(a.sin_port);
    }

  private:
    // Whether 127.0.0.1:port is in state LISTEN, read from /proc/net/tcp, so that the
    // check opens no connection (which would open the device).
    static bool Listening(int port) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char want[32];
        std::snprintf(want, sizeof want, "0100007F:%04X", port);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            if (local == want && state == "0A") return true;
        }
        return false;
    }

    std::string dir_;
    std::vector<Bridge> bridges_;
    std::vector<int> ports_;
    pid_t pid_ = -1;
};
