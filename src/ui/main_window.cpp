#include "ui/main_window.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QChartView>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "engine/engine.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/trim.h"
#include "platform/window_finder.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"
#include "site_data/lookup_lists.h"
#include "site_data/system_params.h"
#include "ui/handler_errors.h"
#include "ui/tray_icon.h"
#include "ui_main_window.h"

static void InitUiResources() { Q_INIT_RESOURCE(ui_resources); }

Tfrm_Main* frm_Main = nullptr;

const char* const Tfrm_Main::AppTitle = "补助通讯服务";
const char* const Tfrm_Main::DesignedCaption = "frm_Main";

namespace {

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

// A plain widget is shown to a screen reader as a filler; the operator's window is a
// window (a frame), named by its title.
QAccessibleInterface* WindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("Tfrm_Main") && object && object->isWidgetType()) {
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    }
    return nullptr;
}

}  // namespace

Tfrm_Main::Tfrm_Main(QWidget* parent)
    : QWidget(parent), activationFilter_(this, [this] { RestoreFromOutside(); }) {
    InitUiResources();
    static const bool accessibleFactory = (QAccessible::installFactory(WindowAccessible), true);
    (void)accessibleFactory;
    // Single border, system menu and minimise only; the fixed size of the layout also
    // drops the window manager's maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Before the components exist: the chart view's style sheet keeps it from taking
    // a font set on the window later.
    setFont(WindowFont());
    setBackgroundRole(QPalette::Button);
    LoadStatusImages();
    Ui::Tfrm_Main layout;
    layout.setupUi(this);

    Chart1 = layout.Chart1;
    Lv_Auto = layout.Lv_Auto;
    cbSelectGroup = layout.cbSelectGroup;
    lblType = layout.lblType;
    lblCardID = layout.lblCardID;
    lblCardMoney = layout.lblCardMoney;
    lblCardCount = layout.lblCardCount;
    lblSubsidyMonth = layout.lblSubsidyMonth;
    lblSubsidyMoney = layout.lblSubsidyMoney;
    lblCardStatus = layout.lblCardStatus;
    lblSelectStationNo = layout.lblSelectStationNo;
    lblSelectCommPort = layout.lblSelectCommPort;
    lblSelectBaudRate = layout.lblSelectBaudRate;
    lblStationNo = layout.lblStationNo;
    lblInterval = layout.lblInterval;

    // The layout gives every caption the width of its text at 12 pixels a character;
    // a font that needs more widens it to the left, its right edge fixed.
    for (QLabel* caption :
         {layout.Label1, layout.Label2, layout.Label3, layout.Label4, layout.Label5, layout.Label6,
          layout.Label7, layout.Label8, layout.Label9, layout.Label10, layout.Label11,
          layout.Label12, layout.Label13}) {
        const QRect r = caption->geometry();
        const int needed = caption->fontMetrics().horizontalAdvance(caption->text());
        if (needed > r.width()) {
            caption->setGeometry(r.right() + 1 - needed, r.y(), needed, r.height());
        }
    }

    chart_ = std::make_unique<StatusChart>(Chart1, font());
    Chart = chart_->Chart;
    Series1 = chart_->Series1;
    ChartTitle = chart_->ChartTitle;
    SetUpStationList();
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { RefreshDisplay(); });
    // Only a pick by the operator is a change; filling the box from code is not.
    connect(cbSelectGroup, &QComboBox::activated, this,
            [this](int index) { RunHandler([&] { cbSelectGroupChange(index); }); });

    tray_ = new TrayIconMenu(
        this, [this] { DisplayClick(); }, [this] { ExitClick(); });
    PopupMenu = tray_->PopupMenu;
    Display = tray_->Display;
    Start = tray_->Start;
    N2 = tray_->N2;
    Exit = tray_->Exit;
    setWindowIcon(QIcon(QStringLiteral(":/ui/resources/app.svg")));

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect desk = screen->availableGeometry();
        move(desk.x() + (desk.width() - width()) / 2, desk.y() + (desk.height() - height()) / 2);
    }
    qApp->installNativeEventFilter(&activationFilter_);
    frm_Main = this;
}

Tfrm_Main::~Tfrm_Main() {
    qApp->removeNativeEventFilter(&activationFilter_);
    if (TrayIcon()) SetTrayIcon(NIM_DELETE);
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

void Tfrm_Main::SetUpStationList() {
    QHeaderView* header = Lv_Auto->horizontalHeader();
    header->setSectionsMovable(true);
    header->setFirstSectionMovable(true);
    // A clickable header would select a whole column or sort; here a click on it
    // changes nothing, while dragging still moves the column.
    header->setSectionsClickable(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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

void Tfrm_Main::FormCreate() { SetTrayIcon(NIM_ADD); }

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
    rowStatus_.assign(stations.size(), -1);
    changedRows_.clear();
    pollerLast_.clear();  // a new engine run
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

void Tfrm_Main::SetPieSlices(const std::vector<PieSlice>& slices) { chart_->SetSlices(slices); }

void Tfrm_Main::UpdateDisplay(const StationVisit& visit) {
    // Only copies: the poller stands still until this returns.
    const std::vector<TSubStations>& stations = SubStations;
    const int row = visit.Row;
    if (row < static_cast<int>(stations.size())) {
        if (row >= static_cast<int>(rowStatus_.size())) rowStatus_.resize(row + 1, -1);
        if (rowStatus_[row] < 0) changedRows_.push_back(row);
        rowStatus_[row] = stations[row].Status;
        visit_.stationNo = stations[row].StationNo;
    }
    counts_ = CountStatuses(stations);
    visit_.card = visit.Card;
    visit_.at = CurrentClock().Now();
    // The interval is that of the poller that made the visit: with a poller per line
    // the visit handed before it may be another line's. A poller's first visit counts
    // from the engine's start, or the last visit of any.
    if (visit.Poller >= pollerLast_.size()) pollerLast_.resize(visit.Poller + 1);
    std::optional<DateTime>& last = pollerLast_[visit.Poller];
    visit_.previous = last ? *last : LastDisplayTime;
    last = visit_.at;
    LastDisplayTime = visit_.at;
    visitTaken_ = true;
    ScheduleRefresh();
}

void Tfrm_Main::ScheduleRefresh() {
    const qint64 since = lastRefreshMs_ < 0 ? kRefreshPeriodMs : SteadyMs() - lastRefreshMs_;
    if (since >= kRefreshPeriodMs) {
        // Due: right after this hand-off, once the poller is on its way. The refresh is
        // then over long before the next hand-off comes, which would otherwise wait
        // for a refresh that a timer began at any moment of the visit.
        if (!refreshTimer_->isActive() || refreshTimer_->interval() != 0) refreshTimer_->start(0);
        return;
    }
    // Not yet: while visits go on, the first one after the period is over brings the
    // refresh; the timer is there for the last visit of a burst.
    if (!refreshTimer_->isActive()) {
        refreshTimer_->start(static_cast<int>(kRefreshPeriodMs - since + kRefreshGraceMs));
    }
}

qint64 Tfrm_Main::SteadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Tfrm_Main::RefreshDisplay() {
    refreshTimer_->stop();
    lastRefreshMs_ = SteadyMs();
    ++refreshes_;
    for (int row : changedRows_) {
        SetStationRow(row, static_cast<uint8_t>(rowStatus_[row]));
        rowStatus_[row] = -1;
    }
    changedRows_.clear();
    if (!visitTaken_) return;
    // The counts stay the same for most visits, and the chart then shows the same
    // picture: it is rebuilt only when one of them changed.
    chart_->ShowCounts(counts_);
    const VisitTexts t = TextsOf(visit_);
    lblType->setText(Q(t.type));
    lblCardID->setText(Q(t.cardID));
    lblCardMoney->setText(Q(t.cardMoney));
    lblCardCount->setText(Q(t.cardCount));
    lblSubsidyMonth->setText(Q(t.cardMonth));
    lblSubsidyMoney->setText(Q(t.subsidyMoney));
    lblCardStatus->setText(Q(t.cardStatus));
    if (!t.stationNo.empty()) lblStationNo->setText(Q(t.stationNo));
    lblInterval->setText(Q(t.interval));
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
    RequestGroupRefresh();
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
        tray_->Add(windowIcon(), QString::fromUtf8(AppTitle));
    } else if (operation == NIM_DELETE) {
        tray_->Delete();
    }
}

QSystemTrayIcon* Tfrm_Main::TrayIcon() const { return tray_->Icon(); }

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
