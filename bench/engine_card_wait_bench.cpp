// How long a card waits for its issue, one poller against a poller per line, on the
// real engine with termsim lines paced at 19200 baud.
//
//   bench/engine_card_wait_bench --benchmark_counters_tabular=true
//
// BM_CardWait: N terminals spread evenly over L lines (one termsim each), the default
// delays or all four 0, store value Pollers "single" or "per-line". Cards are presented
// at random idle terminals at a steady rate, about one card for every eight terminal
// visits, so that a sweep stays close to an idle one; each card's wait runs from the
// "card" command to the hand-off of the visit whose issue went out for it (the issue is
// sent just before the hand-off). "wait_median_s" and "wait_p99_s" are over those cards
// ("cards" of them; "missed_visit" of them came while their terminal's poll was already
// on the wire and waited a sweep more). The same figures taken from the visits alone
// ("timeline_*": for many moments and terminals drawn at random, the time until that
// terminal's next visit) have far more samples, and say what a card presented at that
// moment would wait. "sweep_s" is the median time between two visits of a terminal,
// "line_bound_s" what the longest line's terminals take at the visit time the delays
// (or, with delays 0, the line) allow, and "all_lines_s" the same for every terminal of
// every line.
//
// The one poller visits every terminal in turn whatever the number of lines: with the
// default delays its 256-terminal cases take a minute and a quarter each. The whole
// run takes about eight minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_world.h"
#include "termsim_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr uint32_t kBaud = 19200;
constexpr double kLineSeconds = (2 + 15 + 33) * 10.0 / kBaud;  // one poll on the wire
constexpr int kFirstCard = 20000;  // termsim takes card numbers below 65536

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

// Notes every visit's time per row and the issue of each card waited for. Runs on the
// pollers' threads.
class WaitDisplay : public StationDisplay {
  public:
    explicit WaitDisplay(size_t rows) : visits_(rows), waiting_(rows) {}
    void UpdateDisplay(const StationVisit& v) override {
        const auto now = SteadyClock::now();
        const uint8_t status = SubStations[v.Row].Status;
        std::lock_guard lock(mutex_);
        visits_[v.Row].push_back(now);
        Waiting& w = waiting_[v.Row];
        if (w.card != 0 && status == ssCardFound && v.Card.FCardID == w.card) {
            waits_.push_back(Seconds(now - w.since));
            served_.push_back({v.Row, w.since, now});
            w.card = 0;
            w.servedAt = now;
        }
    }
    // False while that row still waits for an issue, or had one less than `rest` ago:
    // its record is uploaded at the visit after the issue, and a card behind it would
    // wait for that visit too.
    bool Present(uint16_t row, uint32_t card, double rest) {
        std::lock_guard lock(mutex_);
        Waiting& w = waiting_[row];
        const auto now = SteadyClock::now();
        if (w.card != 0 || (w.servedAt && Seconds(now - *w.servedAt) < rest)) return false;
        w.card = card;
        w.since = now;
        return true;
    }
    size_t Pending() {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const Waiting& w : waiting_) n += w.card != 0;
        return n;
    }
    std::vector<double> Waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::vector<std::vector<SteadyClock::time_point>> Visits() {
        std::lock_guard lock(mutex_);
        return visits_;
    }
    struct Served {
        uint16_t row;
        SteadyClock::time_point since, at;
    };
    std::vector<Served> ServedCards() {
        std::lock_guard lock(mutex_);
        return served_;
    }

  private:
    struct Waiting {
        uint32_t card = 0;
        SteadyClock::time_point since;
        std::optional<SteadyClock::time_point> servedAt;
    };
    std::mutex mutex_;
    std::vector<std::vector<SteadyClock::time_point>> visits_;
    std::vector<Waiting> waiting_;
    std::vector<double> waits_;
    std::vector<Served> served_;
};

void BM_CardWait(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const int lines = static_cast<int>(state.range(1));
    const bool defaultDelays = state.range(2) != 0;
    const bool perLine = state.range(3) != 0;
    const int perLineTerminals = (terminals + lines - 1) / lines;

    EngineWorld world;
    std::vector<std::unique_ptr<TermsimProcess>> sims;
    // Row r (station 1 + r) is on line r / perLineTerminals, at bus address 1 + its
    // place there; each line's terminals are one block of stations.
    for (int l = 0; l < lines; ++l) {
        std::vector<std::string> args = {"--baud", std::to_string(kBaud), "--line-time"};
        for (int a = 0; a < perLineTerminals && l * perLineTerminals + a < terminals; ++a) {
            args.push_back("--terminal");
            args.push_back(std::to_string(a + 1) + ":" +
                           std::to_string(l * perLineTerminals + a + 1));
        }
        sims.push_back(std::make_unique<TermsimProcess>(args));
        world.UsePort(l, sims.back()->DevicePath());
    }
    for (int r = 0; r < terminals; ++r)
        world.AddTerminal(r + 1, std::to_string(r % perLineTerminals + 1), r / perLineTerminals,
                          static_cast<int>(kBaud));
    // A card of a person of its own for every terminal and round, each with this
    // month's plan: the cards are paid and their records saved as at a site.
    const int cards = terminals * 8;
    const std::string n = std::to_string(cards);
    world.Exec(
        "insert into ComPersonInfo (piID, piName) with recursive k(i) as (select 1 "
        "union all select i + 1 from k where i < " +
        n + ") select 1000 + i, 'P' || i from k");
    world.Exec(
        "insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) with recursive "
        "k(i) as (select 1 union all select i + 1 from k where i < " +
        n + ") select " + std::to_string(kFirstCard) + " + i, 'N' || i, 1000 + i, 0 from k");
    world.Exec(
        "insert into spSubsidyPlan (piID, spDate, spPlanMoney) with recursive k(i) as "
        "(select 1 union all select i + 1 from k where i < " +
        n +
        ") select 1000 + i, "
        "strftime('%Y-%m', 'now', 'localtime'), 5 from k");
    if (!defaultDelays) WriteDelays(0, 0, 0, 0);
    world.SetStoreValue("Pollers", perLine ? "per-line" : "single");

    // The reply's line time passes inside the pause between request and reply, so with
    // the default delays a visit takes the delays alone.
    const double visitSeconds =
        defaultDelays ? (kDefaultDelayWaitFor + kDefaultDelayInterval + kDefaultDelayWrite) / 1000.0
                      : kLineSeconds;
    const double lineBound = perLineTerminals * visitSeconds;
    const double allLines = terminals * visitSeconds;
    const double sweepGuess = perLine ? lineBound : allLines;

    WaitDisplay display(static_cast<size_t>(terminals));
    if (!world.Start(&display)) {
        state.SkipWithError("engine did not start");
        return;
    }
    std::mt19937 rng(12345);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    for (auto _ : state) {
        SleepMs(1000);  // past the hold-off
        const auto start = SteadyClock::now();
        // One card per eight visits: a card every 8 visit times of one poller, each
        // poller's share.
        const int pollers = perLine ? lines : 1;
        const double gap = 8 * visitSeconds / pollers;
        const double presenting = std::clamp(2 * sweepGuess, 10.0, 15.0);
        int next = kFirstCard + 1;
        while (Seconds(SteadyClock::now() - start) < presenting && next < kFirstCard + cards) {
            const auto row = static_cast<uint16_t>(uniform(0, terminals - 0.001));
            const uint32_t card = static_cast<uint32_t>(next);
            if (display.Present(row, card, 1.2 * sweepGuess)) {
                ++next;
                sims[row / perLineTerminals]->Command("card " +
                                                      std::to_string(row % perLineTerminals + 1) +
                                                      " " + std::to_string(card) + " --count 1");
            }
            SleepMs(static_cast<uint32_t>(uniform(0.5, 1.5) * gap * 1000));
        }
        const auto presentEnd = SteadyClock::now();
        // Every card waited for has had its issue, or a sweep and more has passed.
        const auto drainBy =
            presentEnd + std::chrono::milliseconds(static_cast<int>(sweepGuess * 2000) + 5000);
        while (display.Pending() > 0 && SteadyClock::now() < drainBy) SleepMs(50);
        // Every terminal is visited again after the presenting time, so that each moment
        // of it has a next visit for the timeline, and a sweep has been seen whole.
        while (Seconds(SteadyClock::now() - start) < presenting + 1.1 * sweepGuess + 0.5)
            SleepMs(50);

        const std::vector<double> waits = display.Waits();
        const auto visits = display.Visits();
        std::vector<double> sweeps, timeline;
        for (const auto& row : visits)
            for (size_t i = 1; i < row.size(); ++i)
                if (row[i - 1] >= start) sweeps.push_back(Seconds(row[i] - row[i - 1]));
        const double sweep = Quantile(sweeps, 0.5);
        // Moments within the presenting time, for which every terminal has a later visit.
        for (int k = 0; k < 20000; ++k) {
            const auto& row = visits[static_cast<size_t>(uniform(0, terminals - 0.001))];
            const auto at =
                start + std::chrono::duration_cast<SteadyClock::duration>(
                            std::chrono::duration<double>(uniform(0, Seconds(presentEnd - start))));
            auto it = std::upper_bound(row.begin(), row.end(), at);
            if (it != row.end()) timeline.push_back(Seconds(*it - at));
        }
        // Cards not served at the first visit of their terminal after they were
        // presented (its poll was on the wire already): they wait a sweep more.
        int missed = 0;
        for (const auto& c : display.ServedCards()) {
            const auto& row = visits[c.row];
            auto it = std::upper_bound(row.begin(), row.end(), c.since);
            missed += it != row.end() && *it < c.at;
        }
        state.counters["missed_visit"] = missed;
        state.counters["cards"] = static_cast<double>(waits.size());
        state.counters["unserved"] = static_cast<double>(display.Pending());
        state.counters["wait_median_s"] = Quantile(waits, 0.5);
        state.counters["wait_p99_s"] = Quantile(waits, 0.99);
        state.counters["timeline_median_s"] = Quantile(timeline, 0.5);
        state.counters["timeline_p99_s"] = Quantile(timeline, 0.99);
        state.counters["sweep_s"] = sweep;
        state.counters["line_bound_s"] = lineBound;
        state.counters["all_lines_s"] = allLines;
        state.counters["of_line_bound"] = sweep / lineBound;
    }
    ReleaseEngine();
    for (int l = 0; l < lines; ++l) Close_Com(static_cast<uint16_t>(l));
}

void CardWaitCases(benchmark::internal::Benchmark* b) {
    for (int defaults : {1, 0})
        for (int terminals : {64, 256})
            for (int lines : {4, 8})
                for (int perLine : {0, 1}) b->Args({terminals, lines, defaults, perLine});
}

BENCHMARK(BM_CardWait)
    ->ArgNames({"terminals", "lines", "default_delays", "per_line"})
    ->Apply(CardWaitCases)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
