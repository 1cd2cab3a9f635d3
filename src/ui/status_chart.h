#pragma once
// The pie chart of terminal states, Chart1: one slice per status that has terminals,
// in ascending order of the code, each showing its share in per cent; the legend lists
// the slices in reverse order as count and label. Laying the chart out again is what
// a change costs (about half a millisecond), so an unchanged picture is left alone.
// A screen reader finds the chart by its title and hears the legend's lines, in the
// legend's order, as its description.
#include <QFont>
#include <string>
#include <vector>

#include "ui/status_display.h"
#include "ui/status_tables.h"

class QChart;
class QChartView;
class QGraphicsSimpleTextItem;
class QPieSeries;

class StatusChart {
  public:
    struct Slice {
        double value;
        std::string label;
        StatusColor color;
    };

    // Puts the chart into view; the legend and the marks use font.
    StatusChart(QChartView* view, const QFont& font);

    // One slice per code that has terminals, labelled "个" and the status text.
    void ShowCounts(const StatusCounts& counts);
    // Replaces the slices, in the order given.
    void SetSlices(const std::vector<Slice>& slices);

    QChart* Chart = nullptr;
    QPieSeries* Series1 = nullptr;
    QGraphicsSimpleTextItem* ChartTitle = nullptr;

    // What a screen reader hears of the chart.
    static const char* const AccessibleName;

  private:
    QChartView* view_;
    QFont font_;
    std::vector<Slice> shownSlices_;
    StatusCounts shownCounts_{};
    bool countsShown_ = false;
    bool painted_ = false;
};
