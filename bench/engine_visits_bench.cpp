// Terminal visits of the real polling thread against termsim with line-time pacing.
//
//   bench/engine_visits_bench --benchmark_counters_tabular=true
//
// BM_Visits: all four delays 0, N terminals on one 115200 baud line (line_time 1). "visits_per_s"
// against "line_limit", what the line allows: (2 address + 15 request + 33 reply
// bytes) x 10 bits / speed per visit; "cpu_us_per_visit" is this process's CPU time
// (the polling thread, the display hand-off, the benchmark's own waiting) per visit,
// "poller_cpu_us_per_visit" the polling thread's alone; termsim's is not counted.
// Then the bare poller (bare_poller.h: write the request, read the reply, nothing else)
// runs as long on the same pseudo-terminal and simulator: "bare_visits_per_s" is that
// floor, "of_bare" the engine's rate as a share of it.
//
// BM_LookupFailureStorm: 8 terminals on one paced 115200-baud line, delays 0, and at
// every terminal a queue of cards the database does not know: every visit is a card
// report, a lookup that fails and is logged, and the issue that tells the terminal so.
// The same run without logging ("no_log", the event log switched off), into an empty
// log and into one at its 10000-line limit (each entry then makes the log due for
// trimming), in turns of 4 s, three rounds; "cost_pct_*" is the visit rate lost against
// "no_log".
//
// BM_NoisyNeighbour: two paced 19200-baud lines of 8 terminals each, delays 0, the
// second line's polls a second ("clean_polls_per_s") while the first is quiet, and
// then while termsim floods the first with noise ("flooded_polls_per_s"), measured
// from a second after the noise began, for 5 s each; "flooded_of_clean" is the share
// the second line keeps.
//
// BM_DefaultDelaySweep: the default delays (100, 100, 50, 50 ms), one sweep of N
// terminals against N x (DelayWaitFor + DelayInterval + DelayWrite + line time);
// "engine_pct" is what the engine adds on top, in percent; "over_delays_pct" the
// same against the delays alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_poller.h"
#include "cpu_time.h"
#include "engine_world.h"
#include "termsim_process.h"

namespace {

constexpr double kWireBytes = 2 + 15 + 33;
constexpr uint32_t kBaud = 115200;

using SteadyClock = std::chrono::steady_clock;

// Counts hand-offs and notes when each sweep begins. It runs on the polling thread,
// so it also reads that thread's CPU time, and it wakes the benchmark only when what
// the benchmark waits for has come, so that the waiting costs the poller nothing.
class CountingDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit& v) override {
        const double cpu = ThreadCpuSeconds();
        std::lock_guard lock(mutex_);
        pollerCpu_ = cpu;
        ++visits_;
        if (v.Row == 0) sweepStarts_.push_back(SteadyClock::now());
        if (visits_ >= visitTarget_ || sweepStarts_.size() >= sweepTarget_) cv_.notify_all();
    }
    uint64_t Visits() {
        std::lock_guard lock(mutex_);
        return visits_;
    }
    // The polling thread's CPU seconds at the last hand-off, and the visits until then.
    std::pair<double, uint64_t> PollerCpu() {
        std::lock_guard lock(mutex_);
        return {pollerCpu_, visits_};
    }
    bool WaitVisits(uint64_t n) {
        std::unique_lock lock(mutex_);
        visitTarget_ = n;
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(600), [&] { return visits_ >= n; });
        visitTarget_ = UINT64_MAX;
        return ok;
    }
    bool WaitSweeps(size_t n) {
        std::unique_lock lock(mutex_);
        sweepTarget_ = n;
        const bool ok =
            cv_.wait_for(lock, std::chrono::seconds(600), [&] { return sweepStarts_.size() >= n; });
        sweepTarget_ = SIZE_MAX;
        return ok;
    }
    std::vector<SteadyClock::time_point> SweepStarts() {
        std::lock_guard lock(mutex_);
        return sweepStarts_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t visits_ = 0;
    uint64_t visitTarget_ = UINT64_MAX;
    size_t sweepTarget_ = SIZE_MAX;
    double pollerCpu_ = 0;
    std::vector<SteadyClock::time_point> sweepStarts_;
};

struct Bus {
    explicit Bus(int terminals, bool lineTime = true, const std::string& script = "") {
        std::vector<std::string> args = {"--baud", std::to_string(kBaud)};
        if (lineTime) args.push_back("--line-time");
        if (!script.empty()) {
            args.push_back("--script");
            args.push_back(script);
        }
        for (int i = 0; i < terminals; ++i) {
            args.push_back("--terminal");
            args.push_back(std::to_string(i + 1) + ":" + std::to_string(100 + i));
        }
        sim = std::make_unique<TermsimProcess>(args);
        world.UsePort(0, sim->DevicePath());
        for (int i = 0; i < terminals; ++i)
            world.AddTerminal(100 + i, std::to_string(i + 1), 0, static_cast<int>(kBaud));
    }
    EngineWorld world;
    std::unique_ptr<TermsimProcess> sim;
};

void BM_Visits(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const bool lineTime = state.range(1) != 0;
    Bus bus(terminals, lineTime);
    WriteDelays(0, 0, 0, 0);
    CountingDisplay display;
    if (!bus.world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    display.WaitVisits(static_cast<uint64_t>(terminals));  // warm up: one sweep
    const uint64_t v0 = display.Visits();
    const long p0 = bus.sim->TotalPolls();
    const double cpu0 = ProcessCpuSeconds();
    const auto poller0 = display.PollerCpu();
    const auto t0 = SteadyClock::now();
    for (auto _ : state) display.WaitVisits(display.Visits() + static_cast<uint64_t>(terminals));
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    const auto poller1 = display.PollerCpu();
    const double visits = static_cast<double>(display.Visits() - v0);
    const long answered = bus.sim->TotalPolls() - p0;
    ReleaseEngine();
    Close_Com(0);
    std::vector<BareTerminal> bare;
    for (int i = 0; i < terminals; ++i)
        bare.push_back({static_cast<uint16_t>(i + 1), static_cast<uint16_t>(100 + i)});
    const BarePollerRun floor = RunBarePoller(bus.sim->DevicePath(), kBaud, bare, seconds);

    const double limit = kBaud / (kWireBytes * 10.0);
    state.counters["visits_per_s"] = visits / seconds;
    if (lineTime) {
        state.counters["line_limit"] = limit;
        state.counters["of_limit"] = visits / seconds / limit;
    }
    state.counters["cpu_us_per_visit"] = cpu / visits * 1e6;
    state.counters["poller_cpu_us_per_visit"] =
        (poller1.first - poller0.first) / static_cast<double>(poller1.second - poller0.second) *
        1e6;
    state.counters["polls_seen"] = static_cast<double>(answered) / visits;
    state.counters["bare_visits_per_s"] = floor.visitsPerSecond();
    state.counters["of_bare"] =
        floor.visitsPerSecond() > 0 ? visits / seconds / floor.visitsPerSecond() : 0;
}

// line_time 0: the pty has no speed, so the rate and the CPU time show what the
// engine and the link cost without the trickle of a paced reply.
BENCHMARK(BM_Visits)
    ->ArgNames({"terminals", "line_time"})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({64, 0})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

// A log at its limit, as a long-running site has it: the header and 9999 entries.
void WriteFullLog(const std::string& path) {
    const std::string temp = path + ".new";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << "[Error]\r\n";
        const std::string text =
            Utf8ToGbk("查找补助错误，CardID = 20001, Subsidy Month in Card = 2026-01-01");
        for (int i = 1; i < 10000; ++i) f << (20250101000000000LL + i) << "=" << text << "\r\n";
    }
    std::filesystem::rename(temp, path);
}

void BM_LookupFailureStorm(benchmark::State& state) {
    constexpr int kTerminals = 8;
    constexpr double kPhaseSeconds = 4.0;
    constexpr int kRounds = 3;
    // Cards the database does not know, queued at every terminal: more than the run uses.
    const std::string script =
        std::filesystem::temp_directory_path() / ("storm-" + std::to_string(getpid()) + ".script");
    {
        std::ofstream f(script);
        for (int c = 0; c < 1500; ++c)
            for (int t = 1; t <= kTerminals; ++t) f << "card " << t << " " << 20000 + c << "\n";
    }
    Bus bus(kTerminals, true, script);
    WriteDelays(0, 0, 0, 0);
    CountingDisplay display;
    if (!bus.world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    display.WaitVisits(100);  // warm up

    // The phases take turns on the same engine and line, so that drift of the machine
    // touches all of them alike.
    enum Phase { kNoLog, kEmptyLog, kFullLog, kPhases };
    double visits[kPhases] = {}, seconds[kPhases] = {}, cpu[kPhases] = {};
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int phase = 0; phase < kPhases; ++phase) {
                SetEventLogEnabled(phase != kNoLog);
                if (phase == kEmptyLog) std::filesystem::remove(LogFileName);
                if (phase == kFullLog) WriteFullLog(LogFileName);
                SleepMs(300);  // the first entries of the phase reach the file
                const uint64_t v0 = display.Visits();
                const double cpu0 = ProcessCpuSeconds();
                const auto t0 = SteadyClock::now();
                SleepMs(static_cast<uint32_t>(kPhaseSeconds * 1000));
                seconds[phase] += std::chrono::duration<double>(SteadyClock::now() - t0).count();
                cpu[phase] += ProcessCpuSeconds() - cpu0;
                visits[phase] += static_cast<double>(display.Visits() - v0);
            }
        }
    }
    ReleaseEngine();
    SetEventLogEnabled(true);
    std::filesystem::remove(script);

    const char* names[kPhases] = {"no_log", "empty_log", "full_log"};
    const double base = visits[kNoLog] / seconds[kNoLog];
    for (int phase = 0; phase < kPhases; ++phase) {
        const double rate = visits[phase] / seconds[phase];
        state.counters[std::string("visits_per_s_") + names[phase]] = rate;
        state.counters[std::string("cpu_us_per_visit_") + names[phase]] =
            cpu[phase] / visits[phase] * 1e6;
        if (phase != kNoLog)
            state.counters[std::string("cost_pct_") + names[phase]] = (base - rate) / base * 100.0;
    }
    state.counters["log_lines_at_end"] = static_cast<double>(bus.world.LogMessages().size());
}

BENCHMARK(BM_LookupFailureStorm)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_DefaultDelaySweep(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    Bus bus(terminals);
    // Defaults: no "Delay Time" section at all.
    CountingDisplay display;
    if (!bus.world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    // The first sweep waits out the hold-off at its start; measure the second.
    display.WaitSweeps(2);
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) display.WaitSweeps(3);
    const double cpu = ProcessCpuSeconds() - cpu0;
    auto starts = display.SweepStarts();
    ReleaseEngine();

    const double sweep = std::chrono::duration<double>(starts[2] - starts[1]).count();
    const double lineTime = kWireBytes * 10.0 / kBaud;
    const double perVisit =
        (kDefaultDelayWaitFor + kDefaultDelayInterval + kDefaultDelayWrite) / 1000.0 + lineTime;
    const double expected = perVisit * terminals;
    state.counters["sweep_s"] = sweep;
    state.counters["delays_line_s"] = expected;
    state.counters["engine_pct"] = (sweep - expected) / expected * 100.0;
    // The reply's line time passes inside the DelayWrite pause, so the delays alone
    // are the tighter bound.
    const double delaysOnly =
        (kDefaultDelayWaitFor + kDefaultDelayInterval + kDefaultDelayWrite) / 1000.0 * terminals;
    state.counters["delays_s"] = delaysOnly;
    state.counters["over_delays_pct"] = (sweep - delaysOnly) / delaysOnly * 100.0;
    state.counters["cpu_us_per_visit"] = cpu / terminals * 1e6;
}

void BM_NoisyNeighbour(benchmark::State& state) {
    constexpr int kTerminals = 8;
    constexpr uint32_t kSlowBaud = 19200;
    EngineWorld world;
    std::unique_ptr<TermsimProcess> sims[2];
    for (int p = 0; p < 2; ++p) {
        std::vector<std::string> args = {"--baud", std::to_string(kSlowBaud), "--line-time"};
        for (int i = 0; i < kTerminals; ++i) {
            const int station = 100 * (p + 1) + i;
            args.push_back("--terminal");
            args.push_back(std::to_string(i + 1) + ":" + std::to_string(station));
            world.AddTerminal(station, std::to_string(i + 1), p, static_cast<int>(kSlowBaud));
        }
        sims[p] = std::make_unique<TermsimProcess>(args);
        world.UsePort(p, sims[p]->DevicePath());
    }
    WriteDelays(0, 0, 0, 0);
    CountingDisplay display;
    if (!world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    display.WaitVisits(4 * kTerminals);
    const auto rate = [&](double seconds) {
        const long p0 = sims[1]->TotalPolls();
        const auto t0 = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const long p1 = sims[1]->TotalPolls();
        return (p1 - p0) / std::chrono::duration<double>(SteadyClock::now() - t0).count();
    };
    double clean = 0, flooded = 0;
    for (auto _ : state) {
        clean = rate(5);
        sims[0]->CommandSync("noise on");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        flooded = rate(5);
        sims[0]->CommandSync("noise off");
    }
    ReleaseEngine();
    state.counters["clean_polls_per_s"] = clean;
    state.counters["flooded_polls_per_s"] = flooded;
    state.counters["flooded_of_clean"] = clean > 0 ? flooded / clean : 0;
}

BENCHMARK(BM_NoisyNeighbour)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_DefaultDelaySweep)
    ->ArgName("terminals")
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
