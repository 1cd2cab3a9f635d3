// What the window does once per terminal visit, several times a second: rewrite one
// row of the station list and rebuild the pie chart; and the window search that the
// tray's "show" command and a second copy run. Without $DISPLAY the window is drawn
// off screen and the window search is left out.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChartView>
#include <QPieSeries>
#include <QTableWidget>

#include "platform/window_finder.h"
#include "ui/main_window.h"
#include "ui/status_tables.h"

namespace {

std::vector<TSubStations> Stations(int n) {
    std::vector<TSubStations> s(n);
    for (int i = 0; i < n; ++i) {
        s[i].StationNo = static_cast<uint16_t>(i + 1);
        s[i].PhysicalNo = static_cast<uint16_t>(i + 1);
        s[i].GroupName = "第一食堂[" + std::to_string(i % 7) + "]";
        s[i].Status = ssNoConnect;
    }
    return s;
}

void BM_StationRowUpdate(benchmark::State& state) {
    Tfrm_Main form;
    std::vector<TSubStations> stations = Stations(static_cast<int>(state.range(0)));
    form.FillStationList(stations);
    int row = 0;
    uint8_t status = 0;
    for (auto _ : state) {
        form.SetStationRow(row, status);
        row = (row + 1) % static_cast<int>(stations.size());
        status = static_cast<uint8_t>((status + 1) % kStatusCount);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StationRowUpdate)->Arg(8)->Arg(256);

std::vector<Tfrm_Main::PieSlice> Slices(int n, double bump) {
    std::vector<Tfrm_Main::PieSlice> slices;
    for (int code = 0; code < n; ++code) {
        slices.push_back({code + 1 + bump, "个" + StatusNames[code], StatusColors[code]});
    }
    return slices;
}

// The chart is rebuilt from the 17 counters after every visit; a slice per status
// that has terminals. Here the counts change on every call.
void BM_PieRebuild(benchmark::State& state) {
    Tfrm_Main form;
    form.show();
    QApplication::processEvents();
    const auto a = Slices(static_cast<int>(state.range(0)), 0);
    const auto b = Slices(static_cast<int>(state.range(0)), 1);
    bool flip = false;
    for (auto _ : state) {
        form.SetPieSlices(flip ? a : b);
        flip = !flip;
        benchmark::DoNotOptimize(form.Series1->count());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PieRebuild)->Arg(1)->Arg(5)->Arg(17);

// The common case: the counts are those of the previous visit.
void BM_PieUnchanged(benchmark::State& state) {
    Tfrm_Main form;
    form.show();
    QApplication::processEvents();
    const auto a = Slices(17, 0);
    for (auto _ : state) form.SetPieSlices(a);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PieUnchanged);

// Including the repaint that the operator sees.
void BM_PieRebuildAndPaint(benchmark::State& state) {
    Tfrm_Main form;
    form.show();
    QApplication::processEvents();
    const auto a = Slices(5, 0);
    const auto b = Slices(5, 1);
    bool flip = false;
    for (auto _ : state) {
        form.SetPieSlices(flip ? a : b);
        flip = !flip;
        form.Chart1->viewport()->repaint();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PieRebuildAndPaint);

void BM_FindTopLevelWindow(benchmark::State& state) {
    if (qgetenv("DISPLAY").isEmpty()) {
        state.SkipWithError("no X display");
        return;
    }
    Tfrm_Main form;
    form.setWindowTitle(QStringLiteral("ui_display_bench 补助"));
    form.show();
    QApplication::processEvents();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindTopLevelWindow("ui_display_bench 补助"));
    }
}
BENCHMARK(BM_FindTopLevelWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
