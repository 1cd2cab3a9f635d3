#include "ui/main_window.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QGraphicsSimpleTextItem>
#include <QHeaderView>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QMenu>
#include <QPieSeries>
#include <QPieSlice>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <algorithm>
#include <cmath>

#include "common/lookup_lists.h"
#include "common/system_params.h"
#include "engine/engine.h"
#include "ini_files/app_paths.h"
#include "ini_files/event_log.h"
#include "ini_files/ini_file.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/named_event.h"
#include "platform/trim.h"
#include "platform/window_finder.h"

static void InitUiResources() { Q_INIT_RESOURCE(ui_resources); }

Tfrm_Main* frm_Main = nullptr;

const char* const Tfrm_Main::AppTitle = "补助通讯服务";
const char* const Tfrm_Main::DesignedCaption = "frm_Main";

namespace {

constexpr int kClientWidth = 642;
constexpr int kClientHeight = 407;
constexpr int kLabelHeight = 12;
// The arrows from the pie to its percentage marks.
constexpr double kMarkArrowPixels = 8.0;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The status whose icon a row shows, plus 1 (0: the icon of the first showing).
constexpr int kShownStatusRole = Qt::UserRole + 1;

// "宋体" is not on a Linux desktop; the families after it are tried in turn, so that
// the Chinese texts come out in the CJK font the install brings, at the same size.
QFont WindowFont() {
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(12);
    return font;
}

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

// As the windowing framework does for an operator's handler: an error is shown in
// the error box and the program carries on. Nothing may escape into Qt's event
// dispatch, which cannot pass exceptions on.
template <typename F>
void RunHandler(F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        CurrentMessageBoxes().ShowError(e.what());
    } catch (...) {
        CurrentMessageBoxes().ShowError("Unknown error");
    }
}

}  // namespace

Tfrm_Main::ActivationFilter::ActivationFilter(Tfrm_Main* form) : form_(form) {}

bool Tfrm_Main::ActivationFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                    qintptr*) {
    if (eventType != "xcb_generic_event_t" || !form_->testAttribute(Qt::WA_WState_Created)) {
        return false;
    }
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    if (atom_ == 0) atom_ = ActiveWindowAtom();
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
    if (atom_ == 0 || cm->type != atom_ || cm->window != form_->winId()) return false;
    // Not inside the native event dispatch: showing and raising send requests of
    // their own.
    QMetaObject::invokeMethod(
        form_, [f = form_] { f->RestoreFromOutside(); }, Qt::QueuedConnection);
    return true;
}

Tfrm_Main::Tfrm_Main(QWidget* parent) : QWidget(parent), activationFilter_(this) {
    InitUiResources();
    setObjectName(QStringLiteral("frm_Main"));
    setWindowTitle(QString::fromUtf8(DesignedCaption));
    // Single border, system menu and minimise only; a fixed size also drops the
    // window manager's maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(WindowFont());
    setContextMenuPolicy(Qt::NoContextMenu);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    LoadStatusImages();
    CreateChart();
    CreateStationList();
    CreateLabels();
    CreatePopupMenu();
    setWindowIcon(QIcon(QStringLiteral(":/ui/resources/app.svg")));

    setTabOrder(Lv_Auto, Chart1);
    setTabOrder(Chart1, cbSelectGroup);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect desk = screen->availableGeometry();
        move(desk.x() + (desk.width() - kClientWidth) / 2,
             desk.y() + (desk.height() - kClientHeight) / 2);
    }
    qApp->installNativeEventFilter(&activationFilter_);
    frm_Main = this;
}

Tfrm_Main::~Tfrm_Main() {
    qApp->removeNativeEventFilter(&activationFilter_);
    if (TrayIcon) SetTrayIcon(NIM_DELETE);
    if (frm_Main == this) frm_Main = nullptr;
}

void Tfrm_Main::LoadStatusImages() {
    static const char* const files[kStatusCount] = {
        "status_pause", "status_key",       "status_upload", "status_download", "status_card",
        "status_error", "status_error",     "status_error",  "status_error",    "status_error",
        "status_error", "status_noconnect", "status_error",  "status_error",    "status_error",
        "status_error", "status_question",
    };
    for (int i = 0; i < kStatusCount; ++i) {
        img_task[i] = QIcon(QStringLiteral(":/ui/resources/%1.svg").arg(files[i]));
    }
}

void Tfrm_Main::CreateChart() {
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
    legend->setFont(font());
    legend->setBackgroundVisible(false);

    Chart1 = new QChartView(Chart, this);
    Chart1->setObjectName(QStringLiteral("Chart1"));
    Chart1->setGeometry(0, 0, 361, 233);
    Chart1->setFrameShape(QFrame::NoFrame);
    Chart1->setRenderHint(QPainter::Antialiasing);
    Chart1->setRubberBand(QChartView::NoRubberBand);
    Chart1->setDragMode(QGraphicsView::NoDrag);
    Chart1->setStyleSheet(QStringLiteral("background: transparent"));
    Chart1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Chart1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Chart1->setFocusPolicy(Qt::TabFocus);
}

void Tfrm_Main::CreateStationList() {
    Lv_Auto = new QTableWidget(0, 3, this);
    Lv_Auto->setObjectName(QStringLiteral("Lv_Auto"));
    Lv_Auto->setGeometry(364, 0, 278, 407);
    Lv_Auto->setShowGrid(true);
    Lv_Auto->setSelectionBehavior(QAbstractItemView::SelectRows);
    Lv_Auto->setSelectionMode(QAbstractItemView::SingleSelection);
    Lv_Auto->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Lv_Auto->setSortingEnabled(false);
    Lv_Auto->setIconSize(QSize(16, 16));
    Lv_Auto->setWordWrap(false);
    Lv_Auto->verticalHeader()->setVisible(false);
    Lv_Auto->verticalHeader()->setDefaultSectionSize(17);
    Lv_Auto->setHorizontalHeaderItem(0, new QTableWidgetItem(img_task[4], QStringLiteral("状态")));
    Lv_Auto->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("站点号")));
    Lv_Auto->setHorizontalHeaderItem(2, new QTableWidgetItem(QStringLiteral("分组")));
    for (int c = 0; c < 3; ++c) {
        Lv_Auto->horizontalHeaderItem(c)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    QHeaderView* header = Lv_Auto->horizontalHeader();
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsMovable(true);
    header->setFirstSectionMovable(true);
    // A clickable header would select a whole column or sort; here a click on it
    // changes nothing, while dragging still moves the column.
    header->setSectionsClickable(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setMinimumSectionSize(10);
    Lv_Auto->setColumnWidth(0, 100);
    Lv_Auto->setColumnWidth(1, 50);
    Lv_Auto->setColumnWidth(2, 120);

    connect(header, &QHeaderView::sectionClicked, this,
            [this](int column) { RunHandler([&] { Lv_AutoColumnClick(column); }); });
    connect(Lv_Auto->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                // A row that loses the selection is reported before the one that
                // gains it, each once.
                for (const QModelIndex& i : deselected.indexes()) {
                    if (i.column() == 0) RunHandler([&] { Lv_AutoSelectItem(i.row(), false); });
                }
                for (const QModelIndex& i : selected.indexes()) {
                    if (i.column() == 0) RunHandler([&] { Lv_AutoSelectItem(i.row(), true); });
                }
            });
}

QLabel* Tfrm_Main::CaptionLabel(const char* name, const char* text, int right, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setObjectName(QString::fromUtf8(name));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Wide enough for the text in whichever font resolved, its right edge fixed.
    int width = std::max(label->fontMetrics().horizontalAdvance(label->text()),
                         12 * static_cast<int>(label->text().size()));
    label->setGeometry(right - width, top, width, kLabelHeight);
    return label;
}

QLabel* Tfrm_Main::ValueLabel(const char* name, const char* text, int left, int top, int width) {
    auto* label = new QLabel(QString::fromUtf8(text), this);
    label->setObjectName(QString::fromUtf8(name));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setGeometry(left, top, width, kLabelHeight);
    return label;
}

void Tfrm_Main::CreateLabels() {
    // Left column: captions end at x 88, values start 6 pixels right of that and
    // stop short of the right column's longest caption.
    constexpr int leftEdge = 88, leftValueWidth = 80;
    constexpr int rightEdge = 248, rightValueWidth = 361 - (rightEdge + 6);
    struct Pair {
        const char* captionName;
        const char* caption;
        int right, top;
        QLabel** value;
        const char* valueName;
        const char* valueText;
    };
    const Pair pairs[] = {
        {"Label1", "类型：", leftEdge, 244, &lblType, "lblType", "类型"},
        {"Label2", "内部卡号：", leftEdge, 268, &lblCardID, "lblCardID", "内部卡号"},
        {"Label3", "卡余额：", leftEdge, 292, &lblCardMoney, "lblCardMoney", "卡余额"},
        {"Label4", "交易次数：", leftEdge, 316, &lblCardCount, "lblCardCount", "交易次数"},
        {"Label5", "上次补助月份：", leftEdge, 340, &lblSubsidyMonth, "lblSubsidyMonth",
         "补助月份"},
        {"Label6", "补助金额：", leftEdge, 364, &lblSubsidyMoney, "lblSubsidyMoney", "补助金额"},
        {"Label7", "卡状态：", leftEdge, 388, &lblCardStatus, "lblCardStatus", "卡状态"},
        {"Label8", "站点号：", rightEdge, 244, &lblSelectStationNo, "lblSelectStationNo", "站点号"},
        {"Label9", "串口：", rightEdge, 268, &lblSelectCommPort, "lblSelectCommPort", "串口"},
        {"Label10", "波特率：", rightEdge, 292, &lblSelectBaudRate, "lblSelectBaudRate", "波特率"},
        {"Label11", "管理分组：", rightEdge, 316, nullptr, nullptr, nullptr},
        {"Label12", "轮询站点号：", rightEdge, 364, &lblStationNo, "lblStationNo", "轮询站点号"},
        {"Label13", "轮询时间：", rightEdge, 388, &lblInterval, "lblInterval", "轮询时间"},
    };
    for (const Pair& p : pairs) {
        CaptionLabel(p.captionName, p.caption, p.right, p.top);
        if (p.value) {
            bool left = p.right == leftEdge;
            *p.value = ValueLabel(p.valueName, p.valueText, p.right + 6, p.top,
                                  left ? leftValueWidth : rightValueWidth);
        }
    }

    cbSelectGroup = new QComboBox(this);
    cbSelectGroup->setObjectName(QStringLiteral("cbSelectGroup"));
    cbSelectGroup->setEditable(false);
    cbSelectGroup->setGeometry(rightEdge + 7, 314, 103, 20);
    cbSelectGroup->setEnabled(false);
    // Only a pick by the operator is a change; filling the box from code is not.
    connect(cbSelectGroup, &QComboBox::activated, this,
            [this](int index) { RunHandler([&] { cbSelectGroupChange(index); }); });
}

void Tfrm_Main::CreatePopupMenu() {
    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    Display = PopupMenu->addAction(QStringLiteral("显示(&P)"));
    Display->setObjectName(QStringLiteral("Display"));
    Start = PopupMenu->addAction(QStringLiteral("最小化(&S)"));
    Start->setObjectName(QStringLiteral("Start"));
    N2 = PopupMenu->addSeparator();
    N2->setObjectName(QStringLiteral("N2"));
    Exit = PopupMenu->addAction(QStringLiteral("退出(&X)"));
    Exit->setObjectName(QStringLiteral("Exit"));
    connect(Display, &QAction::triggered, this, [this] { RunHandler([&] { DisplayClick(); }); });
    connect(Exit, &QAction::triggered, this, [this] { RunHandler([&] { ExitClick(); }); });
}

void Tfrm_Main::FormCreate() {
    SubEvent.Create(SubEventName());
    SetTrayIcon(NIM_ADD);
    LogFileName = ChangeFileExt(ExecutablePath(), ".log");
    SettingsFileName = ChangeFileExt(ExecutablePath(), ".ini");
    PrepareSubsidyCommands();
}

void Tfrm_Main::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the taskbar is shown again too; only the first
    // showing starts the engine.
    if (shownOnce_) return;
    shownOnce_ = true;
    RunHandler([&] { FormShow(); });
}

void Tfrm_Main::FormShow() {
    if (FormShowEngine && !FormShowEngine()) return;
    FillStationList(SubStations);
    ClearDetailLabels();
    CreateLookupLists();
    FillGroupBox(LookupDict ? &LookupDict->Names[6] : nullptr);
}

void Tfrm_Main::FillStationList(const std::vector<TSubStations>& stations) {
    stations_ = &stations;
    QSignalBlocker block(Lv_Auto->selectionModel());
    Lv_Auto->clearContents();
    Lv_Auto->setRowCount(static_cast<int>(stations.size()));
    for (int i = 0; i < static_cast<int>(stations.size()); ++i) {
        const TSubStations& s = stations[i];
        // The caption stays empty until the terminal's first visit; the status text
        // is kept with the item, as the list's third sub-item, but no column shows it.
        auto* status =
            new QTableWidgetItem(img_task[std::min<int>(s.Status, kStatusCount - 1)], QString());
        status->setData(Qt::UserRole, Q(StatusName(s.Status)));
        Lv_Auto->setItem(i, 0, status);
        Lv_Auto->setItem(i, 1, new QTableWidgetItem(QString::number(s.StationNo)));
        Lv_Auto->setItem(i, 2, new QTableWidgetItem(Q(s.GroupName)));
    }
}

void Tfrm_Main::ClearDetailLabels() {
    for (QLabel* l : {lblType, lblCardID, lblCardMoney, lblCardCount, lblSubsidyMonth,
                      lblSubsidyMoney, lblCardStatus, lblSelectStationNo, lblSelectCommPort,
                      lblSelectBaudRate, lblStationNo, lblInterval}) {
        l->clear();
    }
}

void Tfrm_Main::CreateLookupLists() {
    if (LookupDict) return;
    try {
        // The group box lists the groups of the water-saving stations.
        LookupDict = new TCvDict(64);
    } catch (...) {
        // Without the lists the box stays empty; the service runs on.
    }
}

void Tfrm_Main::FillGroupBox(const std::vector<std::string>* groupTexts) {
    QSignalBlocker block(cbSelectGroup);
    cbSelectGroup->clear();
    if (!groupTexts) return;
    QStringList items;
    items.append(QStringLiteral(" 全部 "));
    for (const std::string& t : *groupTexts) items.append(Q(t));
    // Drops " 未知 ", which stands second to last; a list that failed to load leaves
    // " 全部 " alone.
    if (items.size() >= 2) items.removeAt(items.size() - 2);
    cbSelectGroup->addItems(items);
    cbSelectGroup->setCurrentIndex(0);
}

void Tfrm_Main::SetStationRow(int row, uint8_t status) {
    QTableWidgetItem* item = Lv_Auto->item(row, 0);
    if (!item) return;
    // An icon never compares equal to the one it replaces, so setting the same one
    // again would repaint the row on every visit; the status it shows is kept with it.
    const int code = std::min<int>(status, kStatusCount - 1);
    if (item->data(kShownStatusRole).toInt() != code + 1) {
        item->setIcon(img_task[code]);
        item->setData(kShownStatusRole, code + 1);
    }
    item->setText(Q(StatusName(status)));
}

void Tfrm_Main::SetPieSlices(const std::vector<PieSlice>& slices) {
    // The counts seldom change from one visit to the next, and every change of a
    // slice lays the whole chart out again: an unchanged chart is left alone.
    auto same = [](const PieSlice& a, const PieSlice& b) {
        return a.value == b.value && a.label == b.label && a.color.r == b.color.r &&
               a.color.g == b.color.g && a.color.b == b.color.b;
    };
    if (piePainted_ &&
        std::equal(slices.begin(), slices.end(), shownSlices_.begin(), shownSlices_.end(), same)) {
        return;
    }
    double total = 0;
    for (const PieSlice& s : slices) total += s.value;
    QRectF plot = Chart->plotArea();
    double radius = std::min(plot.width(), plot.height()) * Series1->pieSize() / 2.0;
    double armFactor = radius > 1.0 ? kMarkArrowPixels / radius : 0.1;

    // Built whole and added in one go: one layout instead of one per slice.
    QList<QPieSlice*> built;
    for (const PieSlice& s : slices) {
        auto* slice = new QPieSlice(PercentText(total > 0 ? s.value / total : 0), s.value);
        slice->setColor(QColor(s.color.r, s.color.g, s.color.b));
        slice->setBorderColor(Qt::black);
        slice->setBorderWidth(1);
        slice->setLabelVisible(true);
        slice->setLabelPosition(QPieSlice::LabelOutside);
        slice->setLabelArmLengthFactor(armFactor);
        slice->setLabelFont(font());
        built.append(slice);
    }
    Series1->clear();
    if (!built.isEmpty()) Series1->append(built);
    // A marker takes its slice's label whenever the slice changes, so the legend's
    // texts are set last.
    const QList<QLegendMarker*> markers = Chart->legend()->markers(Series1);
    for (int i = 0; i < markers.size() && i < static_cast<int>(slices.size()); ++i) {
        markers[i]->setLabel(ValueText(slices[i].value) + QLatin1Char(' ') + Q(slices[i].label));
    }
    shownSlices_ = slices;
    piePainted_ = true;
}

void Tfrm_Main::UpdateDisplay(const TSubThread& thread) {
    const std::vector<TSubStations>& stations = SubStations;
    const int row = thread.FCirclesNo;
    const bool visited = row < static_cast<int>(stations.size());
    if (visited) SetStationRow(row, stations[row].Status);

    // The counts stay the same for most visits, and the chart then shows the same
    // picture: it is rebuilt only when one of them changed.
    const StatusCounts counts = CountStatuses(stations);
    if (!countsShown_ || counts != shownCounts_) {
        std::vector<PieSlice> slices;
        for (const StatusSlice& s : StatusSlices(counts)) {
            slices.push_back(
                {static_cast<double>(s.count), "个" + StatusNames[s.code], StatusColors[s.code]});
        }
        SetPieSlices(slices);
        shownCounts_ = counts;
        countsShown_ = true;
    }

    lblType->setText(QString::fromUtf8(CardTypeText(thread.FType)));
    lblCardID->setText(QString::number(thread.FCardID));
    lblCardMoney->setText(Q(MoneyText(thread.FCardMoney)));
    lblCardCount->setText(QString::number(thread.FCardCount));
    lblSubsidyMonth->setText(QString::number(thread.FCardMonth));
    lblSubsidyMoney->setText(Q(MoneyText(thread.FSubsidyMoney)));
    lblCardStatus->setText(QString::fromUtf8(CardStatusText(thread.FCardStatus)));
    if (visited) lblStationNo->setText(QString::number(stations[row].StationNo));

    const DateTime now = CurrentClock().Now();
    lblInterval->setText(Q(IntervalText(MillisecondsBetween(LastDisplayTime, now))));
    LastDisplayTime = now;
}

namespace {

std::string GroupKey(const TSubStations& s) { return std::to_string(s.StationNo); }

}  // namespace

void Tfrm_Main::Lv_AutoSelectItem(int row, bool /*selected*/) {
    // Runs alike for the row that loses the selection and the one that gains it.
    if (!stations_ || row < 0 || row >= static_cast<int>(stations_->size())) return;
    const TSubStations& s = (*stations_)[row];
    lblSelectStationNo->setText(QStringLiteral("%1[%2]").arg(s.StationNo).arg(s.PhysicalNo));
    lblSelectCommPort->setText(QStringLiteral("COM%1").arg(s.Com485 + 1));
    lblSelectBaudRate->setText(QString::number(s.BaudRate));
    cbSelectGroup->setEnabled(true);

    const int group = IniFile(SettingsFileName).ReadInteger("Select Group", GroupKey(s), 0);
    if (group == 0) {
        cbSelectGroup->setCurrentIndex(0);
    } else {
        // By the bracketed number alone; a group no longer listed leaves the box on
        // what it showed.
        const std::string wanted = std::to_string(group);
        for (int i = 1; i < cbSelectGroup->count(); ++i) {
            std::string name, noText;
            SplitNameNo(cbSelectGroup->itemText(i).toStdString(), name, noText);
            if (TrimControl(noText) == wanted) {
                cbSelectGroup->setCurrentIndex(i);
                break;
            }
        }
    }
    // The labels repaint at once; a pending display update may run here too.
    QCoreApplication::processEvents();
}

void Tfrm_Main::cbSelectGroupChange(int index) {
    if (cbSelectGroup->count() > 0 && index == cbSelectGroup->count() - 1) {
        // The reload entry. A reload that fails keeps the former list.
        if (LookupDict) LookupDict->LoadList(6);
        FillGroupBox(LookupDict ? &LookupDict->Names[6] : nullptr);
        cbSelectGroup->setCurrentIndex(0);
    }
    const QModelIndexList rows = Lv_Auto->selectionModel()->selectedRows();
    if (rows.isEmpty() || !stations_) return;
    const int row = rows.first().row();
    if (row < 0 || row >= static_cast<int>(stations_->size())) return;
    const std::string key = GroupKey((*stations_)[row]);

    int group = 0;
    const int current = cbSelectGroup->currentIndex();
    if (current > 0) {
        std::string name, noText;
        SplitNameNo(cbSelectGroup->currentText().toStdString(), name, noText);
        if (!ParseProfileInteger(TrimControl(noText), group)) {
            throw std::runtime_error("'" + noText + "' is not a valid integer value");
        }
    }
    // Throws "Unable to write to ..." with the file as it was; the refresh is then
    // not hurried either.
    IniFile(SettingsFileName).WriteInteger("Select Group", key, group);
    LastGroupRefresh = 0;
}

void Tfrm_Main::Lv_AutoColumnClick(int /*column*/) {
    // The rows keep the roster's order: row i is station-table entry i.
}

void Tfrm_Main::DisplayClick() {
    // The same search as the single-instance check, which finds this window.
    if (unsigned long w = FindTopLevelWindow(AppTitle)) RestoreAndRaiseWindow(w);
}

void Tfrm_Main::ExitClick() { close(); }

void Tfrm_Main::SetTrayIcon(TrayOperation operation) {
    if (operation == NIM_ADD) {
        // Without a notification area the service runs on without an icon.
        if (TrayIcon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
        TrayIcon = new QSystemTrayIcon(windowIcon(), this);
        TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
        TrayIcon->setToolTip(QString::fromUtf8(AppTitle));
        connect(TrayIcon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason r) {
                    RunHandler([&] { OnTrayActivated(r); });
                });
        TrayIcon->show();
    } else if (operation == NIM_DELETE) {
        if (!TrayIcon) return;
        TrayIcon->hide();
        delete TrayIcon;
        TrayIcon = nullptr;
    }
}

void Tfrm_Main::OnTrayActivated(int reason) {
    // Context is the right button going down; a left click or a double click does
    // nothing.
    if (reason != QSystemTrayIcon::Context) return;
    activateWindow();
    PopupMenu->popup(QCursor::pos());
}

void Tfrm_Main::RestoreFromOutside() {
    // A request that was queued before the window closed must not bring it back:
    // the program would then never end.
    if (closed_) return;
    if (isMinimized()) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    }
    show();
    raise();
    activateWindow();
    // Without a window manager nobody else tells the window to paint again.
    update();
}

bool Tfrm_Main::FormCloseQuery() {
    SetTrayIcon(NIM_DELETE);
    if (FormCloseEngine) FormCloseEngine();
    return true;
}

void Tfrm_Main::closeEvent(QCloseEvent* event) {
    // An error while closing (the timing settings cannot be written) is shown, and
    // the window closes all the same: the polling has stopped by then, and a window
    // that refused to close would be a service that neither works nor ends.
    bool canClose = true;
    RunHandler([&] { canClose = FormCloseQuery(); });
    if (canClose) {
        closed_ = true;
        event->accept();
    } else {
        event->ignore();
    }
}
