#pragma once
// Where termsim's commands come from: the --script file first, then standard input,
// one command a line, with "sleep" holding back the commands after it (the bus is
// served meanwhile).
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace termsim {

class CommandQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // The script's lines go first; false when it cannot be read.
    bool LoadScript(const std::string& path);
    // Standard input is readable: its whole lines join the queue; at its end a last
    // unfinished line does too, and standard input counts as closed.
    void ReadStdin();
    bool StdinOpen() const { return stdinOpen_; }

    // Runs the queued commands up to the first "sleep" that has not run out, or until
    // stop() says so.
    void RunDue(const std::function<void(const std::string&)>& run,
                const std::function<bool()>& stop);
    void SleepFor(std::chrono::milliseconds ms) { sleepUntil_ = Clock::now() + ms; }
    std::optional<Clock::time_point> SleepUntil() const { return sleepUntil_; }
    // A sleep at the end of the commands ends by itself.
    void ExpireSleep(Clock::time_point now);
    // Nothing more will come: the script and standard input are both done.
    bool Finished() const { return !stdinOpen_ && commands_.empty() && !sleepUntil_; }

  private:
    std::deque<std::string> commands_;
    std::string stdinPartial_;
    bool stdinOpen_ = true;
    std::optional<Clock::time_point> sleepUntil_;
};

}  // namespace termsim
