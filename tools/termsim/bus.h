#pragma once
// The bus: the terminals behind one line, and the loop that serves it. Requests are
// read off the line, each goes to the terminal at its bus address, and its reply
// (as that terminal's fault shapes it) is scheduled on the line; commands run in
// between.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ledger.h"
#include "line.h"
#include "options.h"
#include "pacing.h"
#include "requests.h"
#include "script.h"
#include "terminal.h"

namespace termsim {

class Bus {
  public:
    explicit Bus(Options o);

    // Serves the line until the commands end (unless --keep), "quit", or stop is set.
    // The exit code: 0, 1 when the line cannot be opened, 2 when the script cannot be
    // read.
    int Run(const volatile sig_atomic_t& stop);

    // What the commands act on.
    // f for every terminal ("all") or the one at a bus address; false, after a
    // message, when there is no such terminal.
    bool ForTerminals(const std::string& which, const std::function<void(Terminal&)>& f);
    // The line goes away (what is on its way is lost) until Plug or PlugAfter.
    void Unplug();
    bool Plug();
    void PlugAfter(std::chrono::milliseconds ms);
    // Random bytes on the line without a pause, bytesPerSecond of them (0: as many as
    // the line speed carries), until NoiseOff; meanwhile no terminal hears a request.
    void NoiseOn(uint32_t bytesPerSecond);
    void NoiseOff() { noise_.reset(); }
    void PrintState(const std::string& which);
    void SleepFor(std::chrono::milliseconds ms) { commands_.SleepFor(ms); }
    void Quit() { quit_ = true; }
    void Record(const std::vector<LedgerEvent>& events, const Terminal& t);

  private:
    // The steps of Run. Open reads the script and plugs the line: 0, or Run's exit
    // code. RunCommands runs the commands that are due: false when the bus is to stop.
    // NextWake is the first moment something is due; WaitForInput waits for it or for
    // the line or standard input, and reads what came: false when it cannot wait.
    // ServeDue plugs a line that is due, serves the requests the line's pause has
    // completed and sends what is due. Drain lets what is on its way go out and
    // closes the line.
    int Open();
    bool RunCommands();
    std::optional<Clock::time_point> NextWake(Clock::duration gap);
    bool WaitForInput(std::optional<Clock::time_point> wake);
    void ServeDue(Clock::duration gap);
    void Drain();

    Terminal* Find(uint16_t address);
    void OnLineReadable();
    void Serve(const Request& request);
    void Flush();
    // Writes the noise due by now.
    void SendNoise(Clock::time_point now);
    // How long the line may pause within a request before it is given up.
    Clock::duration RequestGap() const;

    Options opt_;
    std::vector<Terminal> terms_;
    std::mt19937 rng_;
    Line line_;
    Pacer pacer_;
    RequestReader requests_;
    Ledger ledger_;
    CommandQueue commands_;
    Clock::time_point lastRx_{};
    std::optional<Clock::time_point> plugAt_;
    struct Noise {
        uint64_t bytesPerSecond;
        Clock::time_point from;
        uint64_t sent = 0;
    };
    std::optional<Noise> noise_;
    bool quit_ = false;
};

}  // namespace termsim
