// What the window costs the polling.
//
//   xvfb-run -a bench/ui_live_display_bench --benchmark_counters_tabular=true
//
// BM_UpdateDisplay: one UpdateDisplay of the real window for a station table of 256
// terminals, timed call by call; "median_us" is the median call. chart 0: the counts
// stay as they were (the common case, the chart is left alone); chart 1: one terminal
// changes status on every call, so the chart is rebuilt every time; chart 2: as 1, and
// the window is painted after each call, as the event loop does; chart 3: steady
// counts, painted after each call; chart 4: steady counts, the event loop run after
// each call, which paints what changed. The chart's share is chart 1 less chart 0.
//
// BM_Visits: the real polling thread with all four delays 0 against termsim, N
// terminals on one line; "visits_per_s" counts the polls termsim answered. window 1:
// the real window shown, wired as the program wires it, its event loop running;
// window 0: the same run with no display at all; window 2: the hand-off to the main
// thread of a display that does nothing, the floor of any window; window 3: the
// window again, with the median wait of an update for the main thread ("wait_us",
// from the post to its start) and the update itself ("update_us"). Compare the rows.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/window_wiring.h"
#include "common/lookup_lists.h"
#include "engine_world.h"
#include "termsim_process.h"
#include "ui/main_window.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

void BM_UpdateDisplay(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    EngineWorld world;
    SubStations.assign(kMaxStations, TSubStations{});
    for (int i = 0; i < kMaxStations; ++i) {
        SubStations[i].StationNo = static_cast<uint16_t>(i + 1);
        SubStations[i].PhysicalNo = static_cast<uint16_t>(i % 32 + 1);
        SubStations[i].GroupName = "第一食堂[" + std::to_string(i % 7) + "]";
        SubStations[i].Status = static_cast<uint8_t>(i % 5 == 0 ? ssNoConnect : ssStandby);
    }
    TSubThread thread;  // not started: its card record is what the window shows
    thread.FType = 1;
    thread.FCardID = 4660;
    thread.FCardMoney = 112.5f;
    thread.FSubsidyMoney = 12.5f;
    thread.FCardStatus = csNormal;
    Tfrm_Main form;
    form.show();
    form.FillStationList(SubStations);
    QApplication::processEvents();
    form.UpdateDisplay(thread);

    std::vector<double> us;
    us.reserve(100000);
    uint16_t row = 0;
    for (auto _ : state) {
        thread.FCirclesNo = row;
        if (mode == 1 || mode == 2) {
            // One terminal flips between two states: a count changes on every call.
            uint8_t& s = SubStations[row].Status;
            s = s == ssStandby ? ssAlarm : ssStandby;
        }
        const auto t0 = SteadyClock::now();
        form.UpdateDisplay(thread);
        if (mode == 2 || mode == 3) form.repaint();
        if (mode == 4) QApplication::processEvents();
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        row = static_cast<uint16_t>((row + 1) % kMaxStations);
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
    SubStations.clear();
}
BENCHMARK(BM_UpdateDisplay)
    ->ArgName("chart")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond);

// The main thread's loop for ms milliseconds: the window's updates and paints run.
void RunLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Does nothing, on the main thread: what the blocking hand-off alone costs.
class NullDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const TSubThread&) override {}
};

// The window behind a display that notes, for every update, how long the posted task
// waited for the main thread and how long the update took.
class TimedWindow : public StationDisplay {
  public:
    explicit TimedWindow(Tfrm_Main& form) : form_(form) {}
    void UpdateDisplay(const TSubThread& t) override {
        const auto start = SteadyClock::now();
        form_.UpdateDisplay(t);
        const auto end = SteadyClock::now();
        waits.push_back(std::chrono::duration<double, std::micro>(start - posted).count());
        updates.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    MainThreadPost Post() {
        return [this](std::function<void()> task) {
            posted = SteadyClock::now();  // the poller waits until the task has run
            QMetaObject::invokeMethod(&form_, std::move(task), Qt::QueuedConnection);
        };
    }
    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    SteadyClock::time_point posted;
    std::vector<double> waits, updates;

  private:
    Tfrm_Main& form_;
};

void BM_Visits(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const bool lineTime = state.range(1) != 0;
    const int window = static_cast<int>(state.range(2));
    delete LookupDict;
    LookupDict = nullptr;
    std::vector<std::string> args = {"--baud", "115200"};
    if (lineTime) args.push_back("--line-time");
    for (int i = 0; i < terminals; ++i) {
        args.push_back("--terminal");
        args.push_back(std::to_string(i + 1) + ":" + std::to_string(100 + i));
    }
    auto sim = std::make_unique<TermsimProcess>(args);
    EngineWorld world;
    world.UsePort(0, sim->DevicePath());
    for (int i = 0; i < terminals; ++i)
        world.AddTerminal(100 + i, std::to_string(i + 1), 0, 115200);
    WriteDelays(0, 0, 0, 0);

    std::unique_ptr<Tfrm_Main> form;
    std::unique_ptr<TimedWindow> timed;
    NullDisplay null;
    QObject context;
    if (window == 1) {
        form = std::make_unique<Tfrm_Main>();
        WireEngine(*form, world.service);
        form->show();
    } else if (window == 3) {
        form = std::make_unique<Tfrm_Main>();
        timed = std::make_unique<TimedWindow>(*form);
        form->FormShowEngine = [&] { return EngineFormShow(timed.get(), timed->Post()); };
        form->show();
    } else if (!EngineFormShow(window == 2 ? &null : nullptr, GuiThreadPost(&context))) {
        state.SkipWithError("engine did not start");
        return;
    }
    // Warm up: two sweeps, in which every terminal leaves its first status and the
    // chart is rebuilt at nearly every visit.
    for (int i = 0; i < 600 && sim->TotalPolls() < 2 * terminals; ++i) RunLoop(100);
    RunLoop(200);
    if (timed) timed->waits.clear(), timed->updates.clear();
    const long p0 = sim->TotalPolls();
    const auto t0 = SteadyClock::now();
    for (auto _ : state) RunLoop(1000);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const long polls = sim->TotalPolls() - p0;
    ReleaseEngine();
    form.reset();
    state.counters["visits_per_s"] = polls / seconds;
    if (timed) {
        state.counters["wait_us"] = TimedWindow::Median(timed->waits);
        state.counters["update_us"] = TimedWindow::Median(timed->updates);
    }
}
BENCHMARK(BM_Visits)
    ->ArgNames({"terminals", "line_time", "window"})
    ->Args({8, 0, 0})
    ->Args({8, 0, 2})
    ->Args({8, 0, 1})
    ->Args({64, 0, 0})
    ->Args({64, 0, 2})
    ->Args({64, 0, 1})
    ->Args({64, 1, 0})
    ->Args({64, 1, 2})
    ->Args({64, 1, 1})
    ->Args({64, 1, 3})
    ->Args({256, 1, 0})
    ->Args({256, 1, 1})
    ->Args({256, 1, 3})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
