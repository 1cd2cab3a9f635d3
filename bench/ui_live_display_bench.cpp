// What the window costs the polling.
//
//   xvfb-run -a bench/ui_live_display_bench --benchmark_counters_tabular=true
//   CORVANE_BENCH_SECONDS=20 ...    seconds of each measured phase (10)
//   CORVANE_BENCH_ROUNDS=5 ...      alternations of the service with the bare poller (3)
//   CORVANE_BENCH_SERVICE=path ...  another build of the service to run instead
//   CORVANE_BENCH_VARIANTS="before=/old/build/subsidy-service;noshm=QT_XCB_NO_MITSHM=1" ...
//                                   builds or settings that take their turns with it
//
// BM_UpdateDisplay: the real window's work for one visit, 256 terminals, timed call by
// call; "median_us" is the median call. work 0: what the hand-off takes while the
// poller waits (UpdateDisplay), counts steady; 1: the same while one terminal changes
// status at every visit; 2: the refresh that follows on the main thread
// (RefreshDisplay), counts steady; 3: the refresh when a count changed, the chart
// rebuilt; 4: as 3, and the window painted.
//
// BM_Visits: the real polling thread in this process with all four delays 0 against
// termsim, N terminals on one line; "visits_per_s" counts the polls termsim answered.
// window 1: the real window shown, wired as the program wires it, its event loop
// running; window 0: no display at all; window 2: the hand-off to the main thread of a
// display that does nothing, the floor of any window; window 3: the window again, with
// the median wait of an update for the main thread ("wait_us", from the post to its
// start) and the update itself ("update_us").
//
// BM_WindowShare: the same engine on the same line in phases of half the phase time,
// with no display and with the real window in turns (twice the rounds); "of_no_display"
// is the rate with the window as a share of the rate without, over all phases, and
// "spread_pct" how far the rounds' shares lie apart.
//
// BM_ServiceBesideBarePoller: the built service itself (subsidy-service, its window on
// this display) and the bare poller (bare_poller.h) take turns on the same
// pseudo-terminal and simulator, phase by phase, so that whatever else the machine
// does falls on both alike. "of_bare" is the service's rate as a share of the bare
// poller's, over all phases; "spread_pct" how far the phases' shares lie apart (max -
// min, in per cent); "cpu_us_per_visit" the service's CPU, all its threads, per visit,
// and "main_cpu_us_per_visit" that of its main thread alone, the window's. Each
// variant runs in every round after this build, and its counters carry its label.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/window_wiring.h"
#include "bare_poller.h"
#include "child_process.h"
#include "data_module/password_codec.h"
#include "engine_world.h"
#include "site_data/lookup_lists.h"
#include "termsim_process.h"
#include "ui/main_window.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kBaud = 115200;
constexpr double kWireBytes = 2 + 15 + 33;

double EnvNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}
// How long each measured phase runs: long enough that the window's share, about one
// per cent, stands above the noise of a shared machine.
double PhaseSeconds() { return EnvNumber("CORVANE_BENCH_SECONDS", 10.0); }
int Rounds() { return static_cast<int>(EnvNumber("CORVANE_BENCH_ROUNDS", 3)); }

// One line of N terminals at kBaud: termsim answering station i + 1 at bus address
// 100 + i, and the engine world's roster of them on COM1 with all four delays 0. The
// lookup lists of a previous case are dropped first, so that a case loads its own.
struct TerminalLine {
    static std::vector<std::string> TermsimArgs(int terminals, bool lineTime) {
        delete LookupDict;
        LookupDict = nullptr;
        std::vector<std::string> args = {"--baud", std::to_string(kBaud)};
        if (lineTime) args.push_back("--line-time");
        for (int i = 0; i < terminals; ++i) {
            args.push_back("--terminal");
            args.push_back(std::to_string(i + 1) + ":" + std::to_string(100 + i));
        }
        return args;
    }
    TerminalLine(int terminals, bool lineTime) : sim(TermsimArgs(terminals, lineTime)) {
        world.UsePort(0, sim.DevicePath());
        for (int i = 0; i < terminals; ++i)
            world.AddTerminal(100 + i, std::to_string(i + 1), 0, static_cast<int>(kBaud));
        WriteDelays(0, 0, 0, 0);
    }
    TermsimProcess sim;
    EngineWorld world;
};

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
    StationVisit visit;  // what the window is handed
    visit.Card.FType = 1;
    visit.Card.FCardID = 4660;
    visit.Card.FCardMoney = 112.5f;
    visit.Card.FSubsidyMoney = 12.5f;
    visit.Card.FCardStatus = csNormal;
    Tfrm_Main form;
    form.show();
    form.FillStationList(SubStations);
    QApplication::processEvents();
    form.UpdateDisplay(visit);
    form.RefreshDisplay();

    std::vector<double> us;
    us.reserve(100000);
    uint16_t row = 0;
    for (auto _ : state) {
        visit.Row = row;
        if (mode == 1 || mode == 3 || mode == 4) {
            // One terminal flips between two states: a count changes on every call.
            SharedByte& s = SubStations[row].Status;
            s = s == ssStandby ? ssAlarm : ssStandby;
        }
        if (mode >= 2) form.UpdateDisplay(visit);
        const auto t0 = SteadyClock::now();
        if (mode <= 1) {
            form.UpdateDisplay(visit);
        } else {
            form.RefreshDisplay();
            if (mode == 4) form.repaint();
        }
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        // What the refresh timer would have run: left out of the hand-off's figures.
        if (mode <= 1) form.RefreshDisplay();
        row = static_cast<uint16_t>((row + 1) % kMaxStations);
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
    SubStations.clear();
}
BENCHMARK(BM_UpdateDisplay)
    ->ArgName("work")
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
    void UpdateDisplay(const StationVisit&) override {}
};

// The window behind a display that notes, for every update, how long the posted task
// waited for the main thread and how long the update took.
class TimedWindow : public StationDisplay {
  public:
    explicit TimedWindow(Tfrm_Main& form) : form_(form) {}
    void UpdateDisplay(const StationVisit& t) override {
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
    TerminalLine line(terminals, lineTime);
    TermsimProcess& sim = line.sim;
    EngineWorld& world = line.world;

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
    for (int i = 0; i < 600 && sim.TotalPolls() < 2 * terminals; ++i) RunLoop(100);
    RunLoop(200);
    if (timed) timed->waits.clear(), timed->updates.clear();
    const long p0 = sim.TotalPolls();
    const auto t0 = SteadyClock::now();
    for (auto _ : state) RunLoop(static_cast<int>(PhaseSeconds() * 1000));
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const long polls = sim.TotalPolls() - p0;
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
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The window's share of the visit rate, in one process on one line: phases with no
// display and phases with the real window take turns, so that whatever else the
// machine does falls on both alike, and the share is taken over all of them.
void BM_WindowShare(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    TerminalLine line(terminals, /*lineTime=*/true);
    TermsimProcess& sim = line.sim;
    EngineWorld& world = line.world;

    const int phaseMs = static_cast<int>(PhaseSeconds() * 500);
    double bare[2] = {0, 0}, secs[2] = {0, 0};
    std::vector<double> shares;
    QObject context;
    for (auto _ : state) {
        for (int round = 0; round < 2 * Rounds(); ++round) {
            double rate[2] = {0, 0};
            for (int withWindow = 0; withWindow < 2; ++withWindow) {
                std::unique_ptr<Tfrm_Main> form;
                if (withWindow) {
                    form = std::make_unique<Tfrm_Main>();
                    WireEngine(*form, world.service);
                    form->show();
                } else if (!EngineFormShow(nullptr, GuiThreadPost(&context))) {
                    state.SkipWithError("engine did not start");
                    return;
                }
                const long start = sim.TotalPolls();
                for (int i = 0; i < 600 && sim.TotalPolls() < start + terminals; ++i) RunLoop(50);
                RunLoop(200);
                const long p0 = sim.TotalPolls();
                const auto t0 = SteadyClock::now();
                RunLoop(phaseMs);
                const double seconds =
                    std::chrono::duration<double>(SteadyClock::now() - t0).count();
                const long polls = sim.TotalPolls() - p0;
                ReleaseEngine();
                form.reset();
                bare[withWindow] += polls;
                secs[withWindow] += seconds;
                rate[withWindow] = polls / seconds;
            }
            shares.push_back(rate[1] / rate[0]);
        }
    }
    const double without = bare[0] / secs[0], with = bare[1] / secs[1];
    state.counters["no_display_visits_per_s"] = without;
    state.counters["visits_per_s"] = with;
    state.counters["of_no_display"] = with / without;
    state.counters["spread_pct"] = (*std::max_element(shares.begin(), shares.end()) -
                                    *std::min_element(shares.begin(), shares.end())) *
                                   100.0;
}
BENCHMARK(BM_WindowShare)
    ->ArgName("terminals")
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// CPU time of a process so far, in seconds: of all its threads, and of its main
// thread (the window's) alone.
struct ProcessCpu {
    double all = 0, main = 0;
};
ProcessCpu ProcessCpuSeconds(pid_t pid) {
    namespace fs = std::filesystem;
    ProcessCpu cpu;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (!(in >> ns)) continue;
        cpu.all += ns / 1e9;
        if (task.path().filename() == std::to_string(pid)) cpu.main += ns / 1e9;
    }
    return cpu;
}

// The built service in world's folder, as a site runs it on the embedded database:
// its store, its workstation settings, its settings file with the delays beside it.
class ServiceProcess {
  public:
    // What the card system's start-up reads besides the roster, once for the world;
    // without it an error box would hold the start.
    static void PrepareDatabase(EngineWorld& world) {
        world.Exec(
            "insert into ComCardType (crdVersion, crdArithmetic) select 5, 0 where not exists "
            "(select 1 from ComCardType)");
        world.Exec(
            "insert into comconfig (cfgname, cfgvalue) select 'pmark', '2' where not exists "
            "(select 1 from comconfig where cfgname = 'pmark')");
    }
    // program: another build of the service to run, empty for this one (or the one
    // CORVANE_BENCH_SERVICE names); env: variables set for it besides the world's.
    explicit ServiceProcess(EngineWorld& world, const std::string& program = {},
                            const std::map<std::string, std::string>& extraEnv = {})
        : dir_(world.dir) {
        namespace fs = std::filesystem;
        // CORVANE_BENCH_SERVICE names another build of it, for a comparison.
        const char* other = std::getenv("CORVANE_BENCH_SERVICE");
        const std::string source = !program.empty()  ? program
                                   : other && *other ? other
                                                     : SERVICE_PATH;
        // Its settings file and event log are named after it, so each build takes its
        // turn under the same name.
        const fs::path exe = fs::path(dir_) / "subsidy-service";
        fs::copy_file(source, exe, fs::copy_options::overwrite_existing);
        std::ofstream(dir_ + "/workstation.ini", std::ios::binary)
            << "[system]\r\nClientName=WS1\r\n";
        RegKey key(world.storePath);
        if (key.OpenKey("Software\\Corvane\\ConnectionString", true)) {
            key.WriteString("Provider", "SQLite");
            key.WriteString("Data Source", world.dbPath);
            key.WriteString("Initial Catalog", "Corvane");
            key.WriteString("User ID", "sa");
            key.WriteString("Integrated Security", "");
            key.WriteString("Password", EncodePassword(""));
        }
        if (key.OpenKey("SOFTWARE\\Corvane\\spath", true)) {
            key.WriteString("path", dir_ + "/workstation.ini");
        }
        std::map<std::string, std::string> env = {{"CORVANE_REGISTRY", world.storePath},
                                                  {"CORVANE_SUBEVENT_NAME", eventName_},
                                                  {"QT_QPA_PLATFORM", "xcb"}};
        for (const auto& [k, v] : extraEnv) env[k] = v;
        pid_ = StartChild({exe.string()}, env, dir_);
    }
    ~ServiceProcess() { Stop(); }
    pid_t Pid() const { return pid_; }
    bool Running() {
        int status = 0;
        return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // As a service manager ends it; true when it closed by itself with 0.
    bool Stop() {
        if (pid_ <= 0) return true;
        kill(pid_, SIGTERM);
        ChildResult r = WaitChild(pid_, std::chrono::seconds(30));
        pid_ = -1;
        // The pause event outlives the service that made it.
        RemoveNamedEvent(eventName_);
        return r.exited && r.exitCode == 0;
    }

  private:
    std::string dir_;
    std::string eventName_ = "ui-bench-service-" + std::to_string(getpid());
    pid_t pid_ = -1;
};

// A build of the service to run beside the bare poller: its label in the counters
// (empty for the first), the program (empty: this build) and variables for it.
struct ServiceVariant {
    std::string label, program;
    std::map<std::string, std::string> env;
};

// CORVANE_BENCH_VARIANTS="before=/old/build/subsidy-service;nodisplay=QT_NO_GLIB=1":
// builds or settings that take their turns with this build in every round, on the same
// line, so that a comparison is not a comparison of two moments of the machine. Each
// entry is label=items, the items separated by commas: a program's path (with a '/')
// or a variable NAME=value.
std::vector<ServiceVariant> ServiceVariants() {
    std::vector<ServiceVariant> variants(1);
    const char* setting = std::getenv("CORVANE_BENCH_VARIANTS");
    std::string rest = setting ? setting : "";
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string entry = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        ServiceVariant v;
        v.label = entry.substr(0, eq);
        std::string items = entry.substr(eq + 1);
        while (!items.empty()) {
            const size_t comma = items.find(',');
            const std::string item = items.substr(0, comma);
            items = comma == std::string::npos ? "" : items.substr(comma + 1);
            const size_t ieq = item.find('=');
            if (item.find('/') != std::string::npos && ieq == std::string::npos) {
                v.program = item;
            } else if (ieq != std::string::npos && ieq > 0) {
                v.env[item.substr(0, ieq)] = item.substr(ieq + 1);
            }
        }
        variants.push_back(std::move(v));
    }
    return variants;
}

void BM_ServiceBesideBarePoller(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    TerminalLine line(terminals, /*lineTime=*/true);
    TermsimProcess& sim = line.sim;
    EngineWorld& world = line.world;
    std::vector<BareTerminal> bare;
    for (int i = 0; i < terminals; ++i)
        bare.push_back({static_cast<uint16_t>(i + 1), static_cast<uint16_t>(100 + i)});
    ServiceProcess::PrepareDatabase(world);

    const std::vector<ServiceVariant> variants = ServiceVariants();
    struct Totals {
        double visits = 0, seconds = 0, cpu = 0, mainCpu = 0;
        std::vector<double> shares;
    };
    std::vector<Totals> totals(variants.size());
    const double phase = PhaseSeconds();
    double bareVisits = 0, bareSeconds = 0, bareCpu = 0;
    bool stoppedCleanly = true;
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            const BarePollerRun b = RunBarePoller(sim.DevicePath(), kBaud, bare, phase);
            if (!b.opened || b.visits == 0) {
                state.SkipWithError("the bare poller could not poll");
                return;
            }
            bareVisits += b.visits;
            bareSeconds += b.seconds;
            bareCpu += b.cpuSeconds;

            for (size_t k = 0; k < variants.size(); ++k) {
                ServiceProcess service(world, variants[k].program, variants[k].env);
                // Started: the roster is loaded and every terminal has been visited twice.
                const long start = sim.TotalPolls();
                const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
                while (sim.TotalPolls() < start + 2 * terminals && service.Running() &&
                       SteadyClock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (!service.Running() || SteadyClock::now() >= deadline) {
                    state.SkipWithError("the service did not start polling");
                    return;
                }
                const long p0 = sim.TotalPolls();
                const ProcessCpu cpu0 = ProcessCpuSeconds(service.Pid());
                const auto t0 = SteadyClock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(phase));
                const long polls = sim.TotalPolls() - p0;
                const ProcessCpu cpu1 = ProcessCpuSeconds(service.Pid());
                const double seconds =
                    std::chrono::duration<double>(SteadyClock::now() - t0).count();
                stoppedCleanly = service.Stop() && stoppedCleanly;
                Totals& t = totals[k];
                t.visits += polls;
                t.seconds += seconds;
                t.cpu += cpu1.all - cpu0.all;
                t.mainCpu += cpu1.main - cpu0.main;
                t.shares.push_back((polls / seconds) / b.visitsPerSecond());
            }
        }
    }
    const double bareRate = bareVisits / bareSeconds;
    state.counters["bare_visits_per_s"] = bareRate;
    state.counters["line_limit"] = kBaud / (kWireBytes * 10.0);
    state.counters["bare_cpu_us_per_visit"] = bareCpu / bareVisits * 1e6;
    for (size_t k = 0; k < variants.size(); ++k) {
        const Totals& t = totals[k];
        const std::string prefix = variants[k].label.empty() ? "" : variants[k].label + "_";
        const double rate = t.visits / t.seconds;
        state.counters[prefix + "visits_per_s"] = rate;
        state.counters[prefix + "of_bare"] = rate / bareRate;
        state.counters[prefix + "spread_pct"] =
            (*std::max_element(t.shares.begin(), t.shares.end()) -
             *std::min_element(t.shares.begin(), t.shares.end())) *
            100.0;
        state.counters[prefix + "cpu_us_per_visit"] = t.cpu / t.visits * 1e6;
        state.counters[prefix + "main_cpu_us_per_visit"] = t.mainCpu / t.visits * 1e6;
    }
    if (!stoppedCleanly) state.SkipWithError("the service did not end with 0 on TERM");
}
BENCHMARK(BM_ServiceBesideBarePoller)
    ->ArgName("terminals")
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
