// Costs of the profile files and the pause event on the poll thread's path: an error
// logged into a full event log, a settings read per poll, a wait on the pause event.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ini_files/event_log.h"
#include "ini_files/ini_file.h"
#include "platform/named_event.h"

namespace {

std::string Scratch() {
    static const std::string dir = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}

// An event log just below the trimming limit, as a long-running service has it.
void BM_WriteLogEntryFullLog(benchmark::State& state) {
    LogFileName = Scratch() + "/svc.log";
    {
        std::ofstream f(LogFileName, std::ios::binary | std::ios::trunc);
        f << "[Error]\r\n";
        for (int i = 0; i < 9998; ++i)
            f << "2026010203" << (1000000 + i) << "=取得所有补助机的参数时出现错误。\r\n";
    }
    TrimEventLog(LogFileName);
    for (auto _ : state)
        WriteLogEntry("查找补助错误，CardID = 12345, Subsidy Month in Card = 2026-01-01");
    std::filesystem::remove(LogFileName);
}
BENCHMARK(BM_WriteLogEntryFullLog)->Unit(benchmark::kMillisecond);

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
