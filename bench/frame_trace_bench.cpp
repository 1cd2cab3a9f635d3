// What the frame trace costs the poller, switched off and switched on.
//
//   bench/frame_trace_bench --benchmark_counters_tabular=true
//
// BM_TraceRecords: the poller's side of one traced poll exchange alone, its request (2 +
// 15 bytes) and its reply (33 bytes) handed to the writer, nothing on a line. With the
// trace off that is the one load of the port's switch; on, two records queued. Every
// 1024 exchanges the benchmark waits, untimed, for the writer to write them, so that no
// record finds the queue full ("dropped" stays 0).
//
// BM_TracedVisits: the real engine, 8 terminals on one 115200-baud line of termsim,
// delays 0, with the port's trace off or on (switched through the store, the file
// beside the event log), paced at
// the line's speed (line_time 1) or unpaced (0: the pty as fast as it goes, where the
// trace's share of a visit shows most). "poller_cpu_us_per_visit" is the polling
// thread's CPU time per visit, "cpu_us_per_visit" the whole process's (the trace's
// writer thread included), "trace_bytes_per_visit" what the file grew by (paced only).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "engine_world.h"
#include "link/frame_trace.h"
#include "termsim_process.h"

namespace {

constexpr uint32_t kBaud = 115200;
using SteadyClock = std::chrono::steady_clock;

void BM_TraceRecords(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    TestWorld world;
    StartFrameTrace(world.Path("bench.trace"));
    SetFrameTrace(0, on);
    uint8_t address[2] = {1, 0};
    uint8_t request[15] = {0xAA, 0xB1, 0x0F, 0x00, 0x05, 0x00, 0, 0, 0x2E, 0xA0, 0xFF, 0xFF, 0xFF};
    uint8_t reply[33] = {0xA5, 0xB1, 0x21, 0x00, 0x05, 0x00};
    uint64_t n = 0;
    for (auto _ : state) {
        ExchangeTrace trace(0, 5, 1);
        trace.Request(address, request, sizeof request, 0);
        trace.Reply(TraceOutcome::taken, 0, reply, sizeof reply);
        benchmark::ClobberMemory();
        if (++n % 1024 == 0) {
            state.PauseTiming();
            FlushFrameTrace();
            state.ResumeTiming();
        }
    }
    FlushFrameTrace();
    state.counters["dropped"] = static_cast<double>(FrameTraceDropped());
    StopFrameTrace();
}

BENCHMARK(BM_TraceRecords)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// Counts hand-offs on the polling thread and reads that thread's CPU time there.
class CountingDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit&) override {
        const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        std::lock_guard lock(mutex_);
        pollerCpu_ = cpu;
        ++visits_;
        if (visits_ >= target_) cv_.notify_all();
    }
    std::pair<double, uint64_t> PollerCpu() {
        std::lock_guard lock(mutex_);
        return {pollerCpu_, visits_};
    }
    uint64_t Visits() { return PollerCpu().second; }
    bool WaitVisits(uint64_t n) {
        std::unique_lock lock(mutex_);
        target_ = n;
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(600), [&] { return visits_ >= n; });
        target_ = UINT64_MAX;
        return ok;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t visits_ = 0, target_ = UINT64_MAX;
    double pollerCpu_ = 0;
};

void BM_TracedVisits(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    const bool lineTime = state.range(1) != 0;
    constexpr int kTerminals = 8;
    std::vector<std::string> args = {"--baud", std::to_string(kBaud)};
    if (lineTime) args.push_back("--line-time");
    for (int i = 0; i < kTerminals; ++i) {
        args.push_back("--terminal");
        args.push_back(std::to_string(i + 1) + ":" + std::to_string(100 + i));
    }
    EngineWorld world;
    auto sim = std::make_unique<TermsimProcess>(args);
    world.UsePort(0, sim->DevicePath());
    for (int i = 0; i < kTerminals; ++i)
        world.AddTerminal(100 + i, std::to_string(i + 1), 0, static_cast<int>(kBaud));
    WriteDelays(0, 0, 0, 0);
    CountingDisplay display;
    if (!world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    // Through the store, as a site switches it.
    world.SetStoreValue("COM1Trace", on ? "on" : "off");
    for (int i = 0; i < 500 && FrameTraceOn(0) != on; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (FrameTraceOn(0) != on) {
        state.SkipWithError("the trace did not follow the store");
        return;
    }
    const std::string trace =
        std::filesystem::path(LogFileName).replace_extension(".trace").string();
    display.WaitVisits(kTerminals);  // warm up: one sweep
    FlushFrameTrace();
    const auto size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(trace, ec);
        return ec ? 0.0 : static_cast<double>(n);
    };
    const double bytes0 = size();
    const uint64_t v0 = display.Visits();
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto poller0 = display.PollerCpu();
    const auto t0 = SteadyClock::now();
    for (auto _ : state) display.WaitVisits(display.Visits() + kTerminals);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const auto poller1 = display.PollerCpu();
    FlushFrameTrace();
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double visits = static_cast<double>(display.Visits() - v0);
    ReleaseEngine();
    Close_Com(0);

    state.counters["visits_per_s"] = visits / seconds;
    state.counters["poller_cpu_us_per_visit"] =
        (poller1.first - poller0.first) / static_cast<double>(poller1.second - poller0.second) *
        1e6;
    state.counters["cpu_us_per_visit"] = cpu / visits * 1e6;
    // What the file grew by: at the line's pace a run this short stays within one file;
    // unpaced it rotates every second or so.
    if (lineTime) state.counters["trace_bytes_per_visit"] = (size() - bytes0) / visits;
    state.counters["dropped"] = static_cast<double>(FrameTraceDropped());
}

BENCHMARK(BM_TracedVisits)
    ->ArgNames({"trace", "line_time"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
