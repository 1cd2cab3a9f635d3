// One subsidy transaction: a lookup and the save of its record, with 10 000 cards and
// 100 000 subsidy records stored, on the embedded database and over TDS on 127.0.0.1
// (real FreeTDS and unixODBC, the TDS test server answering from the same kind of
// file). Reports the median and the 99th percentile per transaction (counters
// median_us, p99_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "database/database.h"
#include "tds_server.h"
#include "test_world.h"

namespace {

constexpr int kCards = 10000;
constexpr int kRecords = 100000;

struct World {
    World() {
        conn.SetConnectionString("Provider=SQLite;Data Source=" + file);
        conn.Open();
        const std::string fill =
            R"(
            BEGIN;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )" +
            std::to_string(kCards) + R"()
            INSERT INTO ComPersonInfo (piID, piName) SELECT i, '持卡人' || i FROM n;
            INSERT INTO ComSmartCard (scCardID, scCardNo, piID, scStatus)
                SELECT piID, printf('%08d', piID), piID, CASE WHEN piID % 100 = 0 THEN 1 ELSE 0 END
                FROM ComPersonInfo;
            INSERT INTO spSubsidyPlan (piID, spDate, spPlanMoney, spActPlanMoney)
                SELECT piID, strftime('%Y-%m', 'now', 'localtime', 'start of month', m.o), 100, 100
                FROM ComPersonInfo, (SELECT '-2 months' AS o UNION ALL SELECT '-1 months'
                                     UNION ALL SELECT '+0 months') AS m;
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )" +
            std::to_string(kRecords) + R"()
            INSERT INTO spSubsidyRecord (srStationNo, srAddress, scCardID, srCardCount, piID,
                                         srCardMoney, srCost, srCostDT, srSaveDT, ClientNo, SystemNo)
                SELECT 1 + i % 8, i, 1 + i % )" +
            std::to_string(kCards) + R"(, i, 1 + i % )" + std::to_string(kCards) +
            R"(, 50, 100, '2026-01-01 12:00:00.000', '2026-01-01 12:00:01.000', 1, 1
                FROM n;
            COMMIT;)";
        conn.Execute({"", fill});
    }
    ~World() { conn.Close(); }
    TestWorld world;
    const std::string file = world.MakeDatabase();
    sql::Connection conn;
};

void LookupAndSave(benchmark::State& state, sql::Connection& conn) {
    sql::StoredProc get(conn), save(conn);
    get.SetProcedureName("ComPSubsidyMachine;1");
    get.Refresh();
    save.SetProcedureName("ComPSubsidyMachine;1");
    save.Refresh();
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    int n = 0;
    const DateTime now{2026, 3, 20, 8, 30, 0, 0};
    for (auto _ : state) {
        const int card = 1 + (n * 7919) % kCards;
        const auto t0 = std::chrono::steady_clock::now();
        get.SetParam("@Ifsearch", 0);
        get.SetParam("@CardID", card);
        get.SetParam("@CardMoney", 10.0);
        get.SetParam("@CardCount", 1000 + n);
        get.SetParam("@CardMonth", DateTime{});
        get.SetParam("@CostDT", DateTime{});
        get.SetParam("@ClientNo", 1);
        get.SetParam("@SystemID", 1);
        get.Execute();
        const double money = get.GetParam("@Money").AsFloat();

        save.SetParam("@Ifsearch", 1);
        save.SetParam("@CardID", card);
        save.SetParam("@CardMoney", 10.0 + money);
        save.SetParam("@Cost", money);
        save.SetParam("@CardCount", 1000 + n);
        save.SetParam("@CardMonth", now);
        save.SetParam("@CostDT", now);
        save.SetParam("@ClientNo", 1);
        save.SetParam("@SystemID", 1);
        save.SetParam("@StationNo", 1 + n % 8);
        save.SetParam("@Address", kRecords + n);
        save.SetParam("@Month", now);
        save.SetParam("@Money", 0);
        save.Execute();
        const auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++n;
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
void BM_SubsidyLookupAndSave(benchmark::State& state) {
    World w;
    LookupAndSave(state, w.conn);
}
BENCHMARK(BM_SubsidyLookupAndSave)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same through the SQL Server back end. The server is the project's test server (one
// Python thread per connection over SQLite), so the figure is the client side's and the
// wire's cost plus a small server; a real SQL Server's own time comes on top.
void BM_SubsidyLookupAndSaveOverTds(benchmark::State& state) {
    World w;
    w.conn.Close();
    TdsServerOptions o;
    o.dbFile = w.file;
    TdsServer server(o);
    sql::Connection tds;
    tds.SetConnectionString(server.ConnectionString());
    tds.Open();
    LookupAndSave(state, tds);
}
BENCHMARK(BM_SubsidyLookupAndSaveOverTds)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
