// Costs of the profile files and the pause event on the poll thread's path: an event-log
// entry (for the thread that logs it and for the writer), a settings read, a wait on
// the pause event.
//
//   build/bench/service_files_profile_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "platform/named_event.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"
#include "test_world.h"

namespace {

// The run's one folder, removed with its world when the run ends.
std::string Scratch() {
    static TestWorld world;
    return world.Dir();
}

// A log of n lines as a long-running service has it: the header and n - 1 entries.
void WriteLogOfLines(const std::string& path, int lines) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "[Error]\r\n";
    for (int i = 1; i < lines; ++i)
        f << (20260102000000000LL + i) << "=\xB2\xE9\xD5\xD2\xB2\xB9\xD6\xFA\xB4\xED\xCE\xF3"
          << "\xA3\xAC"
          << "CardID = 12345, Subsidy Month in Card = 2026-01-01\r\n";
}

const char kLookupFailure[] = "查找补助错误，CardID = 12345, Subsidy Month in Card = 2026-01-01";

// What an entry costs the thread that logs it (the poller): the call alone, while the
// writer works on a log of that many lines. The log is made again every 1000 entries,
// so that the writer keeps reading, trimming and rewriting it meanwhile (a log beyond
// 10000 lines is trimmed by its next write). "p99_us", "p999_us" and "max_us" are of
// single calls; the longest ones are the calling thread losing its processor, which a
// loaded machine shows whatever the call does.
void BM_LogEntryCaller(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    LogFileName = Scratch() + "/caller.log";
    std::vector<double> us;
    us.reserve(1 << 20);
    int64_t n = 0;
    for (auto _ : state) {
        if (n++ % 1000 == 0) {
            state.PauseTiming();
            FlushEventLog();
            WriteLogOfLines(LogFileName, lines);
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        WriteLogEntry(kLookupFailure);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    FlushEventLog();
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["p999_us"] = us[us.size() * 999 / 1000];
    state.counters["max_us"] = us.back();
    std::filesystem::remove(LogFileName);
}
BENCHMARK(BM_LogEntryCaller)
    ->ArgName("lines")
    ->Arg(1)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

// What an entry costs the writer: from the call until it is in the file (FlushEventLog
// returns), one entry at a time. 1 and 9000 lines: the entry is added at the end.
// 10000: the log is at its limit, so the entry makes the writer trim and rewrite it.
// 100000: a log over the limit (one the service did not write itself):
// read whole, trimmed and rewritten. The logs of 10000 and 100000 lines are made again
// before every entry (outside the timing), so that each one finds them at that size.
// The time is the wait for the file (fdatasync included); "cpu_us" is the CPU time of
// the whole process (the writer's work) per entry.
void BM_LogEntryWriter(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    LogFileName = Scratch() + "/writer.log";
    WriteLogOfLines(LogFileName, lines);
    const bool remake = lines >= 10000;
    double cpu = 0;
    for (auto _ : state) {
        if (remake) {
            state.PauseTiming();
            WriteLogOfLines(LogFileName, lines);
            state.ResumeTiming();
        }
        const double cpu0 = ProcessCpuSeconds();
        WriteLogEntry(kLookupFailure);
        if (!FlushEventLog()) state.SkipWithError("the entry was not written");
        cpu += ProcessCpuSeconds() - cpu0;
    }
    state.counters["cpu_us"] = cpu / static_cast<double>(state.iterations()) * 1e6;
    std::filesystem::remove(LogFileName);
}
BENCHMARK(BM_LogEntryWriter)
    ->ArgName("lines")
    ->Arg(1)
    ->Arg(9000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// The group refresh reads one "Select Group" key per poll.
void BM_ReadIntegerSettings(benchmark::State& state) {
    const std::string path = Scratch() + "/svc.ini";
    std::filesystem::remove(path);
    IniFile ini(path);
    for (const char* k : {"Delay WaitFor", "Delay Tick", "Delay Interval", "Delay Write"})
        ini.WriteInteger("Delay Time", k, 100);
    for (int s = 0; s < 256; ++s) ini.WriteInteger("Select Group", std::to_string(s), s % 9);
    int s = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ini.ReadInteger("Select Group", std::to_string(s++ & 255), 0));
}
BENCHMARK(BM_ReadIntegerSettings)->Unit(benchmark::kMicrosecond);

void BM_PauseEventWaitNotSignalled(benchmark::State& state) {
    const std::string name = "corvane-bench-" + std::to_string(::getpid());
    NamedEvent ev;
    if (!ev.Create(name)) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(ev.Wait(0));
    RemoveNamedEvent(name);
}
BENCHMARK(BM_PauseEventWaitNotSignalled);

}  // namespace

BENCHMARK_MAIN();
