#pragma once
// The main window frm_Main: the station list, the pie chart of terminal states, the
// labels of the last card transaction and of the selected terminal, the group box,
// and the tray icon with its menu. It only shows what the engine hands it and passes
// the operator's choices back. Its fixed layout is main_window.ui; the chart, the tray
// and the X activation filter stand in files of their own. Tab walks the list, the
// chart and the group box, and the arrow keys the list's rows; each caption is its
// value's label for a screen reader.
#include <QIcon>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "ui/activation_filter.h"
#include "ui/status_chart.h"
#include "ui/status_display.h"
#include "ui/status_tables.h"

class QAction;
class QChart;
class QChartView;
class QComboBox;
class QGraphicsSimpleTextItem;
class QLabel;
class QMenu;
class QPieSeries;
class QSystemTrayIcon;
class QTableWidget;
class QTimer;
class TrayIconMenu;

class Tfrm_Main : public QWidget, public StationDisplay {
    Q_OBJECT

  public:
    // The application title: caption while running, tray tip, single-instance key.
    static const char* const AppTitle;
    // The caption of the layout, replaced by AppTitle before the first showing.
    static const char* const DesignedCaption;

    explicit Tfrm_Main(QWidget* parent = nullptr);
    ~Tfrm_Main() override;

    // The window's own step of its creation: adds the tray icon. The service's steps
    // around it (the pause event before it; the paths of the event log and the
    // settings file and the two subsidy commands after it) are the start-up order's,
    // which runs this between them. Errors are thrown.
    void FormCreate();
    // First showing. The engine part (roster, ports, polling thread) runs through
    // FormShowEngine; the window then fills its list and its group box.
    void FormShow();
    // Close request: removes the tray icon and lets the engine stop. Always true.
    bool FormCloseQuery();

    // FormShow's engine steps, wired by the program entry: load the roster into the
    // station table, open the ports, start the polling thread. False when the rest
    // of the first showing is to be skipped (the roster could not be read).
    std::function<bool()> FormShowEngine;
    // FormCloseQuery's engine steps: stop flag, pause, timing settings written back.
    std::function<void()> FormCloseEngine;

    // The window's own steps of the first showing, in their order.
    void FillStationList(const std::vector<TSubStations>& stations);
    void ClearDetailLabels();
    static void CreateLookupLists();
    // groupTexts: the station-group list of the lookup lists, which ends with
    // " 未知 " and " 刷新 "; nullptr when there are no lookup lists (box stays empty).
    void FillGroupBox(const std::vector<std::string>* groupTexts);

    // Row i of the station list: icon and caption of status.
    void SetStationRow(int row, uint8_t status);

    using PieSlice = StatusChart::Slice;
    // After every terminal visit, on this thread while the poller waits: takes what
    // the visit leaves to show (the visited row's status, the counts of the statuses,
    // the card record, the polled station and the time since the previous update)
    // and asks for a refresh. Nothing is drawn or laid out while the poller waits.
    void UpdateDisplay(const StationVisit& visit) override;
    // Shows what the visits since the last refresh left: their rows, the chart when a
    // count changed, the labels of the latest one. Runs at most kRefreshPeriodMs
    // apart, right after the hand-off of a visit that finds that time over, and always
    // after the last visit: at most kRefreshGraceMs after the period, when no later
    // visit came to bring it.
    void RefreshDisplay();
    // Ten a second: with the default delays a visit takes 200 ms, so every visit still
    // shows on its own; only a line polled without delays skips the polled-station
    // numbers nobody could read anyway. Each refresh repaints the labels that changed,
    // and at 30 a second that painting was a third of the service's CPU a visit.
    static constexpr int kRefreshPeriodMs = 100;
    static constexpr int kRefreshGraceMs = 10;
    // The latest visit taken, and how many refreshes have run.
    const VisitRecord& LastVisit() const { return visit_; }
    int RefreshCount() const { return refreshes_; }

    // Replaces the chart's slices, in the order given. Each slice shows its share in
    // per cent; the legend lists them in reverse order as value and label.
    void SetPieSlices(const std::vector<PieSlice>& slices);

    // Handlers as designed.
    void Lv_AutoSelectItem(int row, bool selected);
    void cbSelectGroupChange(int index);
    void Lv_AutoColumnClick(int column);
    void DisplayClick();
    void ExitClick();
    enum TrayOperation { NIM_ADD = 0, NIM_DELETE = 2 };
    void SetTrayIcon(TrayOperation operation);

    // Restores a minimised window, raises and activates it: what the
    // _NET_ACTIVE_WINDOW message of another program asks for.
    void RestoreFromOutside();

    // Components, named as designed (objectName too).
    QChartView* Chart1 = nullptr;
    QChart* Chart = nullptr;
    QPieSeries* Series1 = nullptr;
    QGraphicsSimpleTextItem* ChartTitle = nullptr;
    QTableWidget* Lv_Auto = nullptr;
    QComboBox* cbSelectGroup = nullptr;
    QLabel* lblType = nullptr;
    QLabel* lblCardID = nullptr;
    QLabel* lblCardMoney = nullptr;
    QLabel* lblCardCount = nullptr;
    QLabel* lblSubsidyMonth = nullptr;
    QLabel* lblSubsidyMoney = nullptr;
    QLabel* lblCardStatus = nullptr;
    QLabel* lblSelectStationNo = nullptr;
    QLabel* lblSelectCommPort = nullptr;
    QLabel* lblSelectBaudRate = nullptr;
    QLabel* lblStationNo = nullptr;
    QLabel* lblInterval = nullptr;
    QMenu* PopupMenu = nullptr;
    QAction* Display = nullptr;
    QAction* Start = nullptr;
    QAction* N2 = nullptr;
    QAction* Exit = nullptr;
    std::array<QIcon, kStatusCount> img_task;
    // The tray icon while it is shown, else nullptr.
    QSystemTrayIcon* TrayIcon() const;

  protected:
    void showEvent(QShowEvent* event) override;
    // Milliseconds of a steady clock, by which the refreshes are spaced; a test puts
    // its visits in time with its own.
    virtual qint64 SteadyMs() const;
    void closeEvent(QCloseEvent* event) override;

  private:
    void SetUpStationList();
    void LoadStatusImages();
    void ScheduleRefresh();

    std::unique_ptr<StatusChart> chart_;
    TrayIconMenu* tray_ = nullptr;  // a child of the window
    const std::vector<TSubStations>* stations_ = nullptr;
    bool shownOnce_ = false;

    // Taken by UpdateDisplay, shown by RefreshDisplay.
    VisitRecord visit_;
    bool visitTaken_ = false;
    StatusCounts counts_{};
    std::vector<int> rowStatus_;  // per row: the status to show, -1 when shown
    std::vector<int> changedRows_;
    std::vector<std::optional<DateTime>> pollerLast_;  // per poller: its last visit's time
    QTimer* refreshTimer_ = nullptr;
    qint64 lastRefreshMs_ = -1;  // SteadyMs of the last refresh, -1 before the first
    int refreshes_ = 0;
    bool closed_ = false;
    ActivationFilter activationFilter_;
};

// The window of the running program; set while it exists.
extern Tfrm_Main* frm_Main;
