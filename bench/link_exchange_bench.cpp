// Poll exchanges per second over a pseudo-terminal against termsim, with the delays
// at 0, against what the line itself allows: (2 address + 15 request + 33 reply
// bytes) x 10 bits / speed per exchange.
//
//   bench/link_exchange_bench --benchmark_counters_tabular=true
//
// "line_limit" is that bound in exchanges per second, "of_limit" the measured rate
// as a share of it. Without --line-time the pty has no speed, so the rate there only
// shows how little the library and the simulator add.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "link/port_objects.h"
#include "link/terminal_library.h"
#include "platform/store.h"
#include "termsim_process.h"
#include "test_world.h"

namespace {

constexpr double kWireBytes = 2 + 15 + 33;

void BM_PollExchange(benchmark::State& state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    const bool lineTime = state.range(1) != 0;

    TestWorld world;
    const std::string store = world.StoreFile();

    std::vector<std::string> args = {"--terminal", "1:5", "--baud", std::to_string(baud)};
    if (lineTime) args.push_back("--line-time");
    auto sim = std::make_unique<TermsimProcess>(args);
    {
        RegKey key(store);
        key.OpenKey("Software\\Corvane\\Ports", true);
        key.WriteString("COM1", sim->DevicePath());
        key.WriteString("COM1Check", "strict");
    }
    CreatePortTable();
    TCvComm& port = *CommPorts[0];
    port.Baud = baud;
    port.HeadLen = 10;
    port.Command = 0xB1;
    port.Station = 5;
    port.BusAddress = 1;
    if (!port.OpenPort()) {
        state.SkipWithError(port.ErrorText);
        return;
    }
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    uint8_t head[10], payload[21];
    int64_t failures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!port.Exchange(poll, 5, head, payload, 21, 0)) ++failures;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(state.iterations());
    const double limit = baud / (kWireBytes * 10.0);
    state.counters["line_limit"] = limit;
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["of_limit"] = static_cast<double>(state.iterations()) / seconds / limit;

    ReleasePortTable();
    Close_Com(0);
    sim.reset();
}

BENCHMARK(BM_PollExchange)
    ->ArgNames({"baud", "line_time"})
    ->Args({19200, 0})
    ->Args({19200, 1})
    ->Args({115200, 0})
    ->Args({115200, 1})
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
