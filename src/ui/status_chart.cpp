#include "ui/status_chart.h"

#include <QChart>
#include <QChartView>
#include <QGraphicsSimpleTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QPieSeries>
#include <QPieSlice>
#include <algorithm>
#include <cmath>

namespace {

// The arrows from the pie to its percentage marks.
constexpr double kMarkArrowPixels = 8.0;

// The chart's marks show the share as "##0.## %".
QString PercentText(double share) {
    QString text = QString::number(share * 100.0, 'f', 2);
    while (text.endsWith('0')) text.chop(1);
    if (text.endsWith('.')) text.chop(1);
    return text + QStringLiteral(" %");
}

QString ValueText(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return QString::number(static_cast<long long>(value));
    }
    return QString::number(value);
}

}  // namespace

const char* const StatusChart::AccessibleName = "系统使用状态";

StatusChart::StatusChart(QChartView* view, const QFont& font) : view_(view), font_(font) {
    Chart = new QChart;
    Chart->setObjectName(QStringLiteral("Chart"));
    Chart->setAnimationOptions(QChart::NoAnimation);
    Chart->setBackgroundVisible(false);
    Chart->setPlotAreaBackgroundVisible(false);
    Chart->setDropShadowEnabled(false);

    // The chart's own title is always centred; this one stands at the left, as two
    // lines of which the first is empty.
    ChartTitle = new QGraphicsSimpleTextItem(QStringLiteral("\n系统使用状态"), Chart);
    QFont titleFont(QStringLiteral("Arial"));
    titleFont.setPixelSize(11);
    titleFont.setBold(true);
    ChartTitle->setFont(titleFont);
    ChartTitle->setBrush(QColor(0, 0, 255));
    ChartTitle->setPos(4, 2);
    int titleBottom = 2 + static_cast<int>(std::ceil(ChartTitle->boundingRect().height()));
    Chart->setMargins(QMargins(2, titleBottom, 2, 2));

    Series1 = new QPieSeries;
    Series1->setObjectName(QStringLiteral("Series1"));
    Series1->setName(QStringLiteral("Series1"));
    Series1->setPieSize(0.62);
    Chart->addSeries(Series1);

    QLegend* legend = Chart->legend();
    legend->setVisible(true);
    legend->setAlignment(Qt::AlignRight);
    legend->setReverseMarkers(true);
    legend->setFont(font_);
    legend->setBackgroundVisible(false);

    // The view comes with a chart of its own, which it lets go of here.
    QChart* placeholder = view->chart();
    view->setChart(Chart);
    delete placeholder;
    view->setRubberBand(QChartView::NoRubberBand);
    view->setAccessibleName(QString::fromUtf8(AccessibleName));
}

void StatusChart::ShowCounts(const StatusCounts& counts) {
    if (countsShown_ && counts == shownCounts_) return;
    std::vector<Slice> slices;
    for (const StatusSlice& s : StatusSlices(counts)) {
        slices.push_back(
            {static_cast<double>(s.count), "个" + StatusNames[s.code], StatusColors[s.code]});
    }
    SetSlices(slices);
    shownCounts_ = counts;
    countsShown_ = true;
}

void StatusChart::SetSlices(const std::vector<Slice>& slices) {
    auto same = [](const Slice& a, const Slice& b) {
        return a.value == b.value && a.label == b.label && a.color.r == b.color.r &&
               a.color.g == b.color.g && a.color.b == b.color.b;
    };
    if (painted_ &&
        std::equal(slices.begin(), slices.end(), shownSlices_.begin(), shownSlices_.end(), same)) {
        return;
    }
    double total = 0;
    for (const Slice& s : slices) total += s.value;
    QRectF plot = Chart->plotArea();
    double radius = std::min(plot.width(), plot.height()) * Series1->pieSize() / 2.0;
    double armFactor = radius > 1.0 ? kMarkArrowPixels / radius : 0.1;

    // Built whole and added in one go: one layout instead of one per slice.
    QList<QPieSlice*> built;
    for (const Slice& s : slices) {
        auto* slice = new QPieSlice(PercentText(total > 0 ? s.value / total : 0), s.value);
        slice->setColor(QColor(s.color.r, s.color.g, s.color.b));
        slice->setBorderColor(Qt::black);
        slice->setBorderWidth(1);
        slice->setLabelVisible(true);
        slice->setLabelPosition(QPieSlice::LabelOutside);
        slice->setLabelArmLengthFactor(armFactor);
        slice->setLabelFont(font_);
        built.append(slice);
    }
    Series1->clear();
    if (!built.isEmpty()) Series1->append(built);
    // A marker takes its slice's label whenever the slice changes, so the legend's
    // texts are set last.
    const QList<QLegendMarker*> markers = Chart->legend()->markers(Series1);
    QStringList lines;
    for (int i = 0; i < static_cast<int>(slices.size()); ++i) {
        const QString line =
            ValueText(slices[i].value) + QLatin1Char(' ') + QString::fromStdString(slices[i].label);
        if (i < markers.size()) markers[i]->setLabel(line);
        lines.prepend(line);
    }
    // The legend stands its markers in reverse; the description reads them as they
    // stand. Setting it tells a screen reader that listens that it changed.
    view_->setAccessibleDescription(lines.join(QStringLiteral("，")));
    shownSlices_ = slices;
    painted_ = true;
}
