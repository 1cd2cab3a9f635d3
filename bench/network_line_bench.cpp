// Terminal visits of the real polling thread over a serial device server (Debian's
// ser2net on 127.0.0.1, as raw TCP and as RFC 2217) beside the same termsim line used
// directly, in turns within one run.
//
//   bench/network_line_bench --benchmark_counters_tabular=true
//
// BM_NetworkVisits: 8 terminals on one line paced by termsim at baud, all four delays
// 0. Turns of 3 s, three rounds: the pseudo-terminal opened by the service itself, then
// the same one through the server. "direct_per_s" and "visits_per_s" are the two
// rates, "of_direct" the second as a share of the first; "direct_cpu_us" and
// "poller_cpu_us_per_visit" the polling thread's CPU time per visit over each.
// chardelay 1 is the server's default packing (it holds what it reads from the line
// for two character times, at least 1 ms, before it sends it on); 0 sends it at once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "engine_world.h"
#include "ser2net_process.h"
#include "termsim_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kTerminals = 8;
constexpr double kTurnSeconds = 3.0;
constexpr int kRounds = 3;

// Counts hand-offs and reads the polling thread's CPU time at each (it runs there).
class CountingDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit&) override {
        const double cpu = ThreadCpuSeconds();
        std::lock_guard lock(mutex_);
        cpu_ = cpu;
        ++visits_;
    }
    std::pair<uint64_t, double> Now() {
        std::lock_guard lock(mutex_);
        return {visits_, cpu_};
    }

  private:
    std::mutex mutex_;
    uint64_t visits_ = 0;
    double cpu_ = 0;
};

struct Turn {
    double visits = 0, answered = 0, seconds = 0, cpu = 0;
};

// The engine on port COM1 = line for about kTurnSeconds, after one sweep not counted.
bool RunTurn(EngineWorld& world, TermsimProcess& sim, const std::string& line, Turn& sum) {
    world.UsePort(0, line);
    CountingDisplay display;
    const long before = sim.TotalPolls();
    if (!world.Start(&display)) return false;
    // Warm-up, not counted: two sweeps answered (a network line's connection is made
    // meanwhile; its exchanges fail at once until then).
    const auto limit = SteadyClock::now() + std::chrono::seconds(20);
    while (sim.TotalPolls() < before + 2 * kTerminals && SteadyClock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (sim.TotalPolls() < before + 2 * kTerminals) {
        ReleaseEngine();
        Close_Com(0);
        return false;
    }
    const long p0 = sim.TotalPolls();
    const auto [v0, c0] = display.Now();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kTurnSeconds));
    const auto [v1, c1] = display.Now();
    sum.answered += static_cast<double>(sim.TotalPolls() - p0);
    sum.seconds += std::chrono::duration<double>(SteadyClock::now() - t0).count();
    sum.visits += static_cast<double>(v1 - v0);
    sum.cpu += c1 - c0;
    ReleaseEngine();
    Close_Com(0);
    // The server lets the device go once the connection has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

void BM_NetworkVisits(benchmark::State& state) {
    const auto baud = static_cast<int>(state.range(0));
    const auto kind = state.range(1) ? Ser2netProcess::rfc2217 : Ser2netProcess::raw;
    const bool chardelay = state.range(2) != 0;
    std::unique_ptr<TermsimProcess> sim;
    std::unique_ptr<Ser2netProcess> server;
    EngineWorld world;
    std::vector<std::string> args = {"--baud", std::to_string(baud), "--line-time"};
    for (int i = 0; i < kTerminals; ++i) {
        args.push_back("--terminal");
        args.push_back(std::to_string(i + 1) + ":" + std::to_string(100 + i));
        world.AddTerminal(100 + i, std::to_string(i + 1), 0, baud);
    }
    sim = std::make_unique<TermsimProcess>(args);
    server = std::make_unique<Ser2netProcess>(
        world.dir, std::vector<Ser2netProcess::Bridge>{{sim->DevicePath(), kind}}, chardelay);
    WriteDelays(0, 0, 0, 0);
    Turn direct, network;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (!RunTurn(world, *sim, sim->DevicePath(), direct) ||
                !RunTurn(world, *sim, server->Address(0), network)) {
                state.SkipWithError("the engine did not serve the line");
                return;
            }
        }
    }
    // Visits whose poll the terminal answered, a second.
    state.counters["direct_per_s"] = direct.answered / direct.seconds;
    state.counters["visits_per_s"] = network.answered / network.seconds;
    state.counters["of_direct"] =
        (network.answered / network.seconds) / (direct.answered / direct.seconds);
    state.counters["direct_cpu_us"] = direct.cpu / direct.visits * 1e6;
    state.counters["poller_cpu_us_per_visit"] = network.cpu / network.visits * 1e6;
    // Polls the terminals answered per visit: below 1, some exchanges failed.
    state.counters["direct_answered"] = direct.answered / direct.visits;
    state.counters["answered"] = network.answered / network.visits;
}

BENCHMARK(BM_NetworkVisits)
    ->ArgNames({"baud", "rfc2217", "chardelay"})
    ->Args({19200, 0, 1})
    ->Args({19200, 1, 1})
    ->Args({19200, 0, 0})
    ->Args({19200, 1, 0})
    ->Args({115200, 0, 1})
    ->Args({115200, 1, 1})
    ->Args({115200, 0, 0})
    ->Args({115200, 1, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
