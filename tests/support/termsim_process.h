#pragma once
// TermsimProcess: runs the terminal simulator (tools/termsim) as a child process for
// the length of a test.
//
//   TermsimProcess sim({"--terminal", "1:5", "--ledger", dir + "/ledger.jsonl"});
//   store.WriteString("COM1", sim.DevicePath());   // the pty (or --link) it serves
//   sim.CommandSync("card 1 4660 --balance 10000");
//   std::string t = sim.State("1");                 // {"address":1,...,"payments":0,...}
//   EXPECT_EQ(TermsimProcess::JsonInt(t, "payments"), 1);
//
// - The constructor starts TERMSIM_PATH (or the program given) with the arguments and
//   waits for its first line of standard output, the device path; it throws
//   std::runtime_error when the program cannot start or prints nothing within 10 s.
// - Command() writes one command line to its standard input (see `termsim --help`)
//   and returns at once; CommandSync() also waits until the simulator has run it.
//   Its standard input is a socket, so that writing to a simulator that has ended
//   fails with false instead of raising SIGPIPE in the test.
// - State() sends "state" (or "state ADDR") and returns the JSON line it prints;
//   WaitForState() repeats that until a predicate holds, for tests that must wait for
//   the simulator to have done something (no fixed sleeps).
// - The destructor sends SIGTERM, waits up to 3 s, then SIGKILL, and reaps the child.
//   Standard error is inherited, so the simulator's complaints show in the test log.
// - JsonInt() / JsonString() read one key of a flat JSON object as termsim writes them
//   (state of one terminal, ledger lines); ReadLedger() returns a ledger's lines,
//   LedgerEvents() those of one event.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "end_with_test.h"

extern char** environ;

class TermsimProcess {
  public:
#ifdef TERMSIM_PATH
    explicit TermsimProcess(std::vector<std::string> args, std::string program = TERMSIM_PATH)
#else
    TermsimProcess(std::vector<std::string> args, std::string program)
#endif
    {
        int in[2];   // [0] child's stdin, [1] ours
        int out[2];  // [0] ours, [1] child's stdout
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            throw std::runtime_error("termsim: socketpair failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            throw std::runtime_error("termsim: pipe failed");
        }
        std::vector<char*> argv;
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // fork and exec rather than posix_spawn, for the step between them that ends
        // the simulator with the test. A failed exec shows as a child that ends before
        // its first line.
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            EndWithTest(test);
            if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        const int rc = pid_ < 0 ? errno : 0;
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            Cleanup();
            throw std::runtime_error("termsim: cannot start " + program + ": " + std::strerror(rc));
        }
        auto first = ReadLine(10000);
        if (!first || first->empty()) {
            Cleanup();
            throw std::runtime_error("termsim: no device path from " + program);
        }
        device_ = *first;
    }

    ~TermsimProcess() { Cleanup(); }
    TermsimProcess(const TermsimProcess&) = delete;
    TermsimProcess& operator=(const TermsimProcess&) = delete;

    // The path the simulator serves: the --link path when given, else the pty or device.
    const std::string& DevicePath() const { return device_; }
    pid_t Pid() const { return pid_; }

    bool Command(const std::string& line) {
        if (in_ < 0) return false;
        std::string s = line + "\n";
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = send(in_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Command() and then waits until the simulator has carried it out (it answers a
    // "state" sent after it), so that the next exchange sees its effect.
    bool CommandSync(const std::string& line) { return Command(line) && !State().empty(); }

    // Ends standard input: the simulator then finishes (unless started with --keep).
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // One line of standard output without its newline; nothing after timeoutMs or at
    // the end of output.
    std::optional<std::string> ReadLine(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (out_ < 0) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(out_);
                out_ = -1;
                continue;
            }
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // The state as JSON: the whole bus, or one terminal ("state ADDR"). Empty when
    // the simulator does not answer.
    std::string State(const std::string& address = "") {
        if (!Command(address.empty() ? "state" : "state " + address)) return {};
        return ReadLine(5000).value_or("");
    }

    // Polls State(address) until pred holds; false after timeoutMs.
    bool WaitForState(const std::string& address,
                      const std::function<bool(const std::string&)>& pred, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string s = State(address);
            if (!s.empty() && pred(s)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the child to end by itself; its exit code, or -1.
    int WaitExit(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // The polls all terminals of the bus have answered so far: the benchmarks' count
    // of visits that really went over the line.
    long TotalPolls() {
        const std::string s = State();
        long total = 0;
        for (size_t at = s.find("\"polls\":"); at != std::string::npos;
             at = s.find("\"polls\":", at + 1))
            total += std::strtol(s.c_str() + at + 8, nullptr, 10);
        return total;
    }

    // The integer value of "key" in a flat JSON object; fallback when absent.
    static long long JsonInt(const std::string& json, const std::string& key,
                             long long fallback = -999999) {
        auto at = json.find("\"" + key + "\":");
        if (at == std::string::npos) return fallback;
        const char* p = json.c_str() + at + key.size() + 3;
        char* end = nullptr;
        long long v = std::strtoll(p, &end, 10);
        return end == p ? fallback : v;
    }

    // The string value of "key" (no escapes undone beyond \" and \\).
    static std::string JsonString(const std::string& json, const std::string& key) {
        auto at = json.find("\"" + key + "\":\"");
        if (at == std::string::npos) return {};
        std::string v;
        for (size_t i = at + key.size() + 4; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            v += json[i];
        }
        return v;
    }

    static std::vector<std::string> ReadLedger(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream f(path);
        for (std::string l; std::getline(f, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    }
    // The ledger's lines of one event ("payment", "ack", "declined"), in order.
    static std::vector<std::string> LedgerEvents(const std::string& path,
                                                 const std::string& event) {
        std::vector<std::string> lines;
        for (auto& l : ReadLedger(path))
            if (JsonString(l, "event") == event) lines.push_back(std::move(l));
        return lines;
    }

  private:
    void Cleanup() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (WaitExit(3000) == -1 && pid_ > 0) {
                kill(pid_, SIGKILL);
                int status;
                waitpid(pid_, &status, 0);
                pid_ = -1;
            }
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string device_;
};

// One terminal as termsim's "state" reports it.
struct TermState {
    int address = 0;
    int station = 0;
    long long presented = -1;
    long long waiting = 0;
    long long pending = -1;
    long long polls = 0;
    long long replies = 0;
    long long payments = 0;
    long long acks = 0;
    std::string fault;
};

// The terminals of a whole-bus "state" line; empty when the line is not one.
inline std::vector<TermState> ParseBusState(const std::string& json) {
    using J = TermsimProcess;
    std::vector<TermState> out;
    size_t at = json.find("\"terminals\":[");
    if (at == std::string::npos) return out;
    for (size_t p = json.find('{', at); p != std::string::npos; p = json.find('{', p + 1)) {
        size_t end = json.find('}', p);
        if (end == std::string::npos) break;
        std::string t = json.substr(p, end - p + 1);
        TermState s;
        s.address = static_cast<int>(J::JsonInt(t, "address"));
        s.station = static_cast<int>(J::JsonInt(t, "station"));
        s.presented = J::JsonInt(t, "presented_card");
        s.waiting = J::JsonInt(t, "cards_waiting");
        s.pending = J::JsonInt(t, "pending_record");
        s.polls = J::JsonInt(t, "polls");
        s.replies = J::JsonInt(t, "replies");
        s.payments = J::JsonInt(t, "payments");
        s.acks = J::JsonInt(t, "acks");
        s.fault = J::JsonString(t, "fault");
        out.push_back(s);
        p = end;
    }
    return out;
}

inline bool BusState(TermsimProcess& sim, std::vector<TermState>& out) {
    std::string s = sim.State();
    // The whole bus of one line, or the answer was something else.
    if (s.find("\"terminals\":[") == std::string::npos) return false;
    out = ParseBusState(s);
    return true;
}
