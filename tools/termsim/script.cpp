/*
 * Queues command lines from a script and from standard input, and runs them in order. ReadStdin
 * gathers partial reads until a newline completes a line. RunDue takes commands from the front and
 * stops at a pending sleep, which ExpireSleep clears when no command is left to do so.
 */
#include "script.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace termsim {

bool CommandQueue::LoadScript(const std::string& path) {
    std::ifstream s(path);
    if (!s) return false;
    for (std::string line; std::getline(s, line);) commands_.push_back(line);
    return true;
}

void CommandQueue::ReadStdin() {
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of input, or an error other than the two above, closes the input; a last line without a
    // newline still counts.
    if (n <= 0) {
        stdinOpen_ = false;
        if (!stdinPartial_.empty()) commands_.push_back(stdinPartial_);
        stdinPartial_.clear();
        return;
    }
    stdinPartial_.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = stdinPartial_.find('\n')) != std::string::npos) {
        commands_.push_back(stdinPartial_.substr(0, pos));
        stdinPartial_.erase(0, pos + 1);
    }
}

void CommandQueue::RunDue(const std::function<void(const std::string&)>& run,
                          const std::function<bool()>& stop) {
    while (!commands_.empty() && !stop()) {
        // Looked at before every command, so a sleep set by one holds back the next. The waiting
        // command stays queued.
        if (sleepUntil_) {
            if (Clock::now() < *sleepUntil_) return;
            sleepUntil_.reset();
        }
        std::string c = commands_.front();
        commands_.pop_front();
        if (!c.empty() && c.back() == '\r') c.pop_back();
        run(c);
    }
}

void CommandQueue::ExpireSleep(Clock::time_point now) {
    if (sleepUntil_ && commands_.empty() && now >= *sleepUntil_) sleepUntil_.reset();
}

}  // namespace termsim
