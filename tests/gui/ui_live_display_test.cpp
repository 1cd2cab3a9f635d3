// The window at work: the real window wired to the real engine, the link, termsim
// and the embedded database. The live status display after each visit, the details
// of a selected terminal, the group assignment and its refresh, and the tray menu's
// commands with the engine's stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QChart>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QMenu>
#include <QPieSeries>
#include <QPieSlice>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <thread>

#include "app/window_wiring.h"
#include "child_process.h"
#include "engine_world.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "private_x_server.h"
#include "screenshot_dir.h"
#include "site_data/lookup_lists.h"
#include "termsim_process.h"
#include "test_clock.h"
#include "ui/main_window.h"
#include "ui/status_display.h"

namespace fs = std::filesystem;

namespace {

// The card labels as one update left them, in their order on the window: type, card
// number, balance, count, month, amount, card status.
using CardTexts = std::array<std::string, 7>;

// The real window; each update is also noted with what the poller held and the
// texts the labels show for it, taken while the poller waits for it.
class ObservedForm : public Tfrm_Main {
  public:
    struct Visit {
        int row;
        uint16_t freeStations;
        CardTexts card;
        std::string stationNo, interval;
    };
    void UpdateDisplay(const StationVisit& t) override {
        Tfrm_Main::UpdateDisplay(t);
        const VisitTexts v = TextsOf(LastVisit());
        visits.push_back({t.Row,
                          t.FreeStations,
                          {v.type, v.cardID, v.cardMoney, v.cardCount, v.cardMonth, v.subsidyMoney,
                           v.cardStatus},
                          v.stationNo,
                          v.interval});
    }
    std::vector<Visit> visits;
};

// Four terminals on COM1 (bus addresses 3 to 6) and one on COM2, whose device does
// not exist. Water-saving stations: three free ones in group 1 ("1001"), one in its
// subgroup 2 ("1001001").
class LiveWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lookup lists of an earlier test's database.
        delete LookupDict;
        LookupDict = nullptr;
        sim = std::make_unique<TermsimProcess>(std::vector<std::string>{
            "--terminal", "3:12", "--terminal", "4:13", "--terminal", "5:14", "--terminal", "6:15",
            "--ledger", w.dir + "/ledger.jsonl"});
        w.UsePort(0, sim->DevicePath());
        w.AddTerminal(12, "3", 0);
        w.AddTerminal(13, "4", 0);
        w.AddTerminal(14, "5", 0);
        w.AddTerminal(15, "6", 0);
        w.AddTerminal(20, "1", 1);
        w.Exec(
            "insert into jsStationGroup (grpID, grpName, grpLevelNo) values "
            "(1, '学生公寓', '1001'), (2, '公寓一号楼', '1001001')");
        w.Exec(
            "insert into ComStationList (slID, slStationNo, slStationName, slDescription, "
            "slCom485, slBaudRate, slSystemNo, slKind, slStatus, ClientNo) values "
            "(101, 1, 'W1', '1', 1, 9600, 64, 50000, 0, 1), "
            "(102, 2, 'W2', '2', 1, 9600, 64, 50000, 1, 1), "
            "(103, 3, 'W3', '3', 1, 9600, 64, 50000, 2, 1), "
            "(104, 4, 'W4', '4', 1, 9600, 64, 50000, 0, 1)");
        w.Exec(
            "insert into jsStationList (slID, grpID) values (101, 1), (102, 1), (103, 1), "
            "(104, 2)");
        ASSERT_TRUE(sim->CommandSync("status 5 1"));
        ASSERT_TRUE(sim->CommandSync("fault 6 silent"));
        // The hold-off keeps the first visits off the line, so that the first updates
        // show the labels as they stand before any reply.
        WriteDelays(1, 1000, 0, 0);
        form = std::make_unique<ObservedForm>();
        WireEngine(*form, w.service);
    }
    void TearDown() override {
        ReleaseEngine();
        form.reset();
    }

    void ShowAndSweep() {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        ASSERT_NE(SubThread, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return AllRowsShowTheirStatus(); }, 20000));
    }
    bool AllRowsShowTheirStatus() {
        for (int row = 0; row < 5; ++row) {
            QTableWidgetItem* item = form->Lv_Auto->item(row, 0);
            if (!item || item->text().toStdString() != StatusNames[kExpected[row]]) return false;
        }
        return true;
    }
    std::string Stored(const std::string& station) {
        return IniFile(SettingsFileName).ReadString("Select Group", station, "none");
    }
    QStringList Items() {
        QStringList items;
        for (int i = 0; i < form->cbSelectGroup->count(); ++i)
            items << form->cbSelectGroup->itemText(i);
        return items;
    }
    // As the operator's pick: the box's selection, then the signal the handler is
    // connected to.
    void Pick(int index) {
        form->cbSelectGroup->setCurrentIndex(index);
        emit form->cbSelectGroup->activated(index);
    }
    int IndexOf(const QString& text) { return static_cast<int>(Items().indexOf(text)); }

    // Standby, standby, alarm, silent, port that does not open.
    static constexpr uint8_t kExpected[5] = {ssStandby, ssStandby, ssAlarm, ssNoConnect,
                                             ssPortError};
    EngineWorld w;
    std::unique_ptr<TermsimProcess> sim;
    std::unique_ptr<ObservedForm> form;
};

TEST_F(LiveWindow, FirstSweepShowsEveryTerminalAndTheChartItsCounts) {
    ShowAndSweep();
    for (int row = 0; row < 5; ++row) {
        QTableWidgetItem* item = form->Lv_Auto->item(row, 0);
        EXPECT_EQ(item->icon().cacheKey(), form->img_task[kExpected[row]].cacheKey()) << row;
    }
    // Ascending status codes; the legend (shown in reverse) as count and label.
    struct Slice {
        uint8_t code;
        int count;
        const char* share;
    } expected[] = {{ssStandby, 2, "40 %"},
                    {ssPortError, 1, "20 %"},
                    {ssNoConnect, 1, "20 %"},
                    {ssAlarm, 1, "20 %"}};
    const QList<QPieSlice*> slices = form->Series1->slices();
    const QList<QLegendMarker*> markers = form->Chart->legend()->markers(form->Series1);
    ASSERT_EQ(slices.size(), 4);
    ASSERT_EQ(markers.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const Slice& e = expected[i];
        EXPECT_EQ(slices[i]->value(), e.count) << i;
        EXPECT_EQ(slices[i]->label(), QString::fromUtf8(e.share)) << i;
        const StatusColor c = StatusColors[e.code];
        EXPECT_EQ(slices[i]->color(), QColor(c.r, c.g, c.b)) << i;
        EXPECT_EQ(markers[i]->label().toStdString(),
                  std::to_string(e.count) + " 个" + StatusNames[e.code])
            << i;
    }
    EXPECT_TRUE(form->Chart->legend()->reverseMarkers());

    // The first update came before any reply: the labels of no card at all, the
    // first terminal polled, and a time in whole milliseconds.
    ASSERT_FALSE(form->visits.empty());
    const ObservedForm::Visit& first = form->visits.front();
    EXPECT_EQ(first.card, (CardTexts{"未知", "0", "0.00", "0", "0", "0.00", "未知"}));
    EXPECT_EQ(first.stationNo, "12");
    ASSERT_GE(first.interval.size(), 3u);
    EXPECT_EQ(first.interval.substr(first.interval.size() - 2), "ms");
    EXPECT_NE(first.interval.find_first_not_of("0123456789"), 0u);
    // Idle replies since then: the type is standby, the card labels unchanged.
    EXPECT_EQ(form->lblType->text(), QStringLiteral("待机"));
    EXPECT_EQ(form->lblCardStatus->text(), QStringLiteral("未知"));
}

TEST_F(LiveWindow, ServedCardShowsItsLabels) {
    w.AddCard(4660, 12.5);
    ShowAndSweep();
    ASSERT_TRUE(sim->Command("card 3 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return TermsimProcess::JsonInt(sim->State("3"), "acks") >= 1; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->lblType->text() == QStringLiteral("待机"); }));

    auto find = [&](const char* type) {
        for (const auto& v : form->visits)
            if (v.card[0] == type) return v.card;
        return CardTexts{};
    };
    // The issue, then the upload of its record; the card labels keep the last
    // transaction while idle replies follow.
    EXPECT_EQ(find("下发补助"),
              (CardTexts{"下发补助", "4660", "100.00", "5", "0", "12.50", "正常"}));
    EXPECT_EQ(find("上载数据"),
              (CardTexts{"上载数据", "4660", "112.50", "6", "0", "12.50", "正常"}));
    EXPECT_EQ(form->lblSubsidyMoney->text(), QStringLiteral("12.50"));
    EXPECT_EQ(form->lblCardStatus->text(), QStringLiteral("正常"));

    form->Lv_Auto->selectRow(0);
    QTest::qWait(100);
    QPixmap shot = form->grab();
    QString path = QDir(ScreenshotDir()).filePath(QStringLiteral("ui_live_display.png"));
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
}

TEST_F(LiveWindow, SelectedTerminalShowsItsDetailsAndStoredGroup) {
    IniFile ini(SettingsFileName);
    ini.WriteInteger("Select Group", "13", 2);
    ini.WriteInteger("Select Group", "14", 9);  // a group no longer listed
    ShowAndSweep();
    EXPECT_EQ(Items(), (QStringList{" 全部 ", "学生公寓[1]", " 公寓一号楼[2]", " 刷新 "}));
    EXPECT_FALSE(form->cbSelectGroup->isEnabled());

    struct Case {
        int row;
        const char* station;
        const char* port;
        const char* groupShown;
    } cases[] = {
        {0, "12[3]", "COM1", " 全部 "},          // no stored group
        {1, "13[4]", "COM1", " 公寓一号楼[2]"},  // by its bracketed number
        {2, "14[5]", "COM1", " 公寓一号楼[2]"},  // not listed: the box stays
        {4, "20[1]", "COM2", " 全部 "},
    };
    for (const Case& c : cases) {
        form->Lv_Auto->selectRow(c.row);
        EXPECT_EQ(form->lblSelectStationNo->text(), QString::fromUtf8(c.station)) << c.row;
        EXPECT_EQ(form->lblSelectCommPort->text(), QString::fromUtf8(c.port)) << c.row;
        EXPECT_EQ(form->lblSelectBaudRate->text(), QStringLiteral("19200")) << c.row;
        EXPECT_EQ(form->cbSelectGroup->currentText(), QString::fromUtf8(c.groupShown)) << c.row;
        EXPECT_TRUE(form->cbSelectGroup->isEnabled());
    }
    // Clicking beside the rows: the row that lost the selection keeps its details.
    form->Lv_Auto->clearSelection();
    EXPECT_EQ(form->lblSelectStationNo->text(), QStringLiteral("20[1]"));
    EXPECT_TRUE(form->cbSelectGroup->isEnabled());
}

TEST_F(LiveWindow, PickedGroupIsStoredAndCountedAtTheNextSweep) {
    ShowAndSweep();
    // Until now the first terminal has no group: every water-saving station counts.
    EXPECT_EQ(form->visits.back().freeStations, 4);
    form->Lv_Auto->selectRow(0);
    const size_t picked = form->visits.size();
    Pick(IndexOf(QStringLiteral(" 公寓一号楼[2]")));
    EXPECT_EQ(Stored("12"), "2");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (size_t i = picked; i < form->visits.size(); ++i)
                if (form->visits[i].row == 0) return true;
            return false;
        },
        20000));
    // At the next visit to the first terminal, not a minute later.
    for (size_t i = picked; i < form->visits.size(); ++i) {
        if (form->visits[i].row != 0) continue;
        EXPECT_EQ(form->visits[i].freeStations, 1);
        break;
    }

    // " 全部 " stores 0.
    Pick(0);
    EXPECT_EQ(Stored("12"), "0");
}

TEST_F(LiveWindow, ReloadEntryWithAndWithoutASelectedRow) {
    IniFile ini(SettingsFileName);
    ini.WriteInteger("Select Group", "13", 2);
    ShowAndSweep();

    // With a row selected: the list is read again, " 全部 " shown and stored.
    form->Lv_Auto->selectRow(1);
    w.Exec("insert into jsStationGroup (grpID, grpName, grpLevelNo) values (3, '教工楼', '1002')");
    Pick(form->cbSelectGroup->count() - 1);
    EXPECT_EQ(Items(),
              (QStringList{" 全部 ", "学生公寓[1]", " 公寓一号楼[2]", "教工楼[3]", " 刷新 "}));
    EXPECT_EQ(form->cbSelectGroup->currentIndex(), 0);
    EXPECT_EQ(Stored("13"), "0");

    // Without one: read again, nothing stored.
    form->Lv_Auto->clearSelection();
    w.Exec("insert into jsStationGroup (grpID, grpName, grpLevelNo) values (4, '临时', '1003')");
    ini.WriteInteger("Select Group", "13", 3);
    Pick(form->cbSelectGroup->count() - 1);
    EXPECT_TRUE(Items().contains(QStringLiteral("临时[4]")));
    EXPECT_EQ(form->cbSelectGroup->currentIndex(), 0);
    EXPECT_EQ(Stored("13"), "3");
    EXPECT_EQ(Stored("12"), "none");
}

// Visits faster than the window refreshes: while the poller waits nothing is drawn,
// the burst is shown in one refresh, and what the window ends with is what showing
// the last visit alone (the rows, the chart and the labels at once) gives.
TEST(LiveDisplayRefresh, ABurstEndsShowingTheLastVisit) {
    EngineWorld w;
    TestClock clock(DateTime{2026, 12, 1, 8, 30, 0, 0});
    SetCurrentClock(&clock);
    constexpr int kRows = 40;
    SubStations.assign(kRows, TSubStations{});
    for (int i = 0; i < kRows; ++i) {
        SubStations[i].StationNo = static_cast<uint16_t>(i + 1);
        SubStations[i].Status = ssStandby;
    }
    StationVisit visit;  // what the window is handed
    Tfrm_Main burst;
    burst.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&burst));
    burst.FillStationList(SubStations);

    const uint8_t pattern[] = {ssStandby, ssCardFound, ssAlarm, ssNoConnect, ssUpload};
    for (int k = 0; k < 500; ++k) {
        const int row = (k * 7) % kRows;
        SubStations[row].Status = pattern[(k / 3) % 5];
        visit.Row = static_cast<uint16_t>(row);
        visit.Card.FType = static_cast<uint8_t>(k % 3);
        visit.Card.FCardID = 1000 + k;
        visit.Card.FCardMoney = 0.25f * k;
        visit.Card.FCardCount = k;
        visit.Card.FCardMonth = static_cast<uint8_t>(k % 12 + 1);
        visit.Card.FSubsidyMoney = 1.5f * k;
        visit.Card.FCardStatus = k % 2 ? csNormal : csSubsidised;
        burst.UpdateDisplay(visit);
    }
    EXPECT_EQ(burst.RefreshCount(), 0);
    EXPECT_EQ(burst.Series1->count(), 0) << "the chart was rebuilt while the poller waited";
    EXPECT_TRUE(burst.Lv_Auto->item(0, 0)->text().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return burst.RefreshCount() > 0; }, 10000));
    QTest::qWait(2 * Tfrm_Main::kRefreshPeriodMs);
    EXPECT_EQ(burst.RefreshCount(), 1);

    // The same final state shown directly, as one update after the last visit did.
    Tfrm_Main last;
    last.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&last));
    last.FillStationList(SubStations);
    for (int i = 0; i < kRows; ++i) last.SetStationRow(i, SubStations[i].Status);
    std::vector<Tfrm_Main::PieSlice> slices;
    for (const StatusSlice& s : StatusSlices(CountStatuses(SubStations)))
        slices.push_back({double(s.count), "个" + StatusNames[s.code], StatusColors[s.code]});
    last.SetPieSlices(slices);
    const CardTexts lastCard = {"下发补助", "1499", "124.75", "499", "8", "748.50", "正常"};
    QLabel* cardLabels[] = {last.lblType,      last.lblCardID,       last.lblCardMoney,
                            last.lblCardCount, last.lblSubsidyMonth, last.lblSubsidyMoney,
                            last.lblCardStatus};
    for (int i = 0; i < 7; ++i) cardLabels[i]->setText(QString::fromStdString(lastCard[i]));
    last.lblStationNo->setText(QString::number((499 * 7) % kRows + 1));
    last.lblInterval->setText(QStringLiteral("0ms"));

    for (int i = 0; i < kRows; ++i) {
        EXPECT_EQ(burst.Lv_Auto->item(i, 0)->text(), last.Lv_Auto->item(i, 0)->text()) << i;
        EXPECT_EQ(burst.Lv_Auto->item(i, 0)->icon().cacheKey(),
                  burst.img_task[SubStations[i].Status].cacheKey())
            << i;
    }
    ASSERT_EQ(burst.Series1->count(), last.Series1->count());
    for (int i = 0; i < last.Series1->count(); ++i) {
        EXPECT_EQ(burst.Series1->slices()[i]->value(), last.Series1->slices()[i]->value()) << i;
        EXPECT_EQ(burst.Series1->slices()[i]->label(), last.Series1->slices()[i]->label()) << i;
    }
    EXPECT_EQ(burst.lblType->text(), QStringLiteral("下发补助"));
    EXPECT_EQ(burst.lblStationNo->text(), last.lblStationNo->text());
    QTest::qWait(50);
    EXPECT_EQ(burst.grab().toImage(), last.grab().toImage())
        << "the window after the burst does not look like the last visit shown alone";
    SubStations.clear();
    SetCurrentClock(nullptr);
}

// A window on the test's steady clock.
class ClockedForm : public Tfrm_Main {
  public:
    qint64 now = 1000;

  protected:
    qint64 SteadyMs() const override { return now; }
};

// While the visits go on, the refresh comes with the hand-off of the visit that finds
// the period over, at the loop's next turn, and not from a timer at some moment of a
// later visit, whose hand-off would then wait for it. The last visit of a burst is
// shown all the same, by the timer, when no visit comes to bring it.
TEST(LiveDisplayRefresh, TheVisitThatFindsThePeriodOverBringsTheRefresh) {
    EngineWorld w;
    SubStations.assign(8, TSubStations{});
    for (int i = 0; i < 8; ++i) {
        SubStations[i].StationNo = static_cast<uint16_t>(i + 1);
        SubStations[i].Status = ssStandby;
    }
    StationVisit handed;
    ClockedForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(SubStations);
    QElapsedTimer real;
    // A hand-off at the test's time, then one turn of the loop.
    auto visit = [&](int row, qint64 at) {
        form.now = at;
        handed.Row = static_cast<uint16_t>(row);
        form.UpdateDisplay(handed);
        QCoreApplication::processEvents();
    };
    constexpr int kPeriod = Tfrm_Main::kRefreshPeriodMs;

    visit(0, 1000);
    EXPECT_EQ(form.RefreshCount(), 1) << "after a quiet spell the visit shows at once";
    EXPECT_EQ(form.lblStationNo->text(), QStringLiteral("1"));
    real.start();
    visit(1, 1000 + kPeriod / 3);
    // Only a stalled machine lets the timer run out within this turn.
    if (real.elapsed() < kPeriod) {
        EXPECT_EQ(form.RefreshCount(), 1);
    }
    visit(2, 1000 + kPeriod);
    EXPECT_EQ(form.RefreshCount(), 2);
    EXPECT_EQ(form.lblStationNo->text(), QStringLiteral("3"));
    EXPECT_EQ(form.Lv_Auto->item(1, 0)->text(), QString::fromStdString(StatusNames[ssStandby]));

    real.start();
    visit(3, 1000 + kPeriod + 5);
    if (real.elapsed() < kPeriod) {
        EXPECT_EQ(form.RefreshCount(), 2);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.RefreshCount() == 3; }, 10000));
    EXPECT_EQ(form.lblStationNo->text(), QStringLiteral("4"));
    EXPECT_EQ(form.Lv_Auto->item(3, 0)->text(), QString::fromStdString(StatusNames[ssStandby]));
    QTest::qWait(2 * (kPeriod + Tfrm_Main::kRefreshGraceMs));
    EXPECT_EQ(form.RefreshCount(), 3) << "nothing more to show, and nothing shown";
    SubStations.clear();
}

// With a poller per line the visits of two pollers come in turns: the interval label
// of a visit is the time since its own poller's previous visit, not since the other
// line's visit shown just before it.
TEST(LiveDisplayRefresh, IntervalIsThatOfThePollerThatMadeTheVisit) {
    EngineWorld w;
    const DateTime start{2026, 12, 1, 8, 30, 0, 0};
    TestClock clock(start);
    SetCurrentClock(&clock);
    SubStations.assign(2, TSubStations{});
    for (int i = 0; i < 2; ++i) SubStations[i].StationNo = static_cast<uint16_t>(i + 1);
    ClockedForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(SubStations);
    LastDisplayTime = start;  // as the engine's start leaves it
    struct Step {
        uint16_t poller;
        int row;
        int atMs;  // since the start
        const char* interval;
    } steps[] = {{0, 0, 200, "200ms"}, {1, 1, 230, "30ms"},  {0, 0, 400, "200ms"},
                 {1, 1, 700, "470ms"}, {1, 1, 900, "200ms"}, {0, 0, 950, "550ms"}};
    StationVisit handed;
    qint64 steady = 1000;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        clock.SetNow(FromUnixLocal(ToUnixLocal(start) + s.atMs / 1000, s.atMs % 1000));
        form.now = steady += Tfrm_Main::kRefreshPeriodMs;  // every visit is shown
        handed.Row = static_cast<uint16_t>(s.row);
        handed.Poller = s.poller;
        form.UpdateDisplay(handed);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form.lblInterval->text() == QString::fromLatin1(s.interval); }, 2000))
            << form.lblInterval->text().toStdString();
        EXPECT_EQ(form.lblStationNo->text(), QString::number(s.row + 1));
    }
    SubStations.clear();
    SetCurrentClock(nullptr);
}

TEST(StatusTexts, LabelsOfTheCardRecord) {
    struct Code {
        uint8_t value;
        const char* type;
        const char* cardStatus;
    } codes[] = {{0, "待机", "未知"},        {1, "下发补助", "未知"}, {2, "上载数据", "未知"},
                 {3, "未知", "未知"},        {255, "未知", "未知"},   {0x33, "未知", "已经补助"},
                 {0x55, "未知", "已经挂失"}, {0xEE, "未知", "正常"},  {0xAA, "未知", "未知"}};
    for (const Code& c : codes) {
        EXPECT_STREQ(CardTypeText(c.value), c.type) << int(c.value);
        EXPECT_STREQ(CardStatusText(c.value), c.cardStatus) << int(c.value);
    }
    struct Money {
        float value;
        const char* text;
    } money[] = {{12.5f, "12.50"},
                 {0, "0.00"},
                 {167772.15f, "167772.16"},
                 {-3.1f, "-3.10"},
                 {1234567.0f, "1234567.00"}};
    for (const Money& m : money) EXPECT_EQ(MoneyText(m.value), m.text) << m.value;

    // Across a second, a midnight and a month's end; the fraction of a millisecond
    // does not exist in the clock's time.
    DateTime a{2026, 12, 31, 23, 59, 59, 850};
    DateTime b{2027, 1, 1, 0, 0, 0, 12};
    EXPECT_EQ(IntervalText(MillisecondsBetween(a, b)), "162ms");
    EXPECT_EQ(IntervalText(MillisecondsBetween(a, a)), "0ms");
}

// Without the engine: the settings file cannot be written.
TEST(GroupAssignment, FailedWriteShowsTheErrorAndKeepsTheAssignment) {
    ClearRecordedMessages();
    Tfrm_Main form;
    std::vector<TSubStations> stations(1);
    stations[0].StationNo = 7;
    stations[0].PhysicalNo = 2;
    stations[0].BaudRate = 9600;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(stations);
    const std::vector<std::string> groups = {"一楼[1]", "二楼[2]", " 未知 ", " 刷新 "};
    form.FillGroupBox(&groups);
    const std::string saved = SettingsFileName;
    SettingsFileName = "/nonexistent-" + std::to_string(getpid()) + "/subsidy-service.ini";
    form.Lv_Auto->selectRow(0);
    LastGroupRefresh = 12345;
    form.cbSelectGroup->setCurrentIndex(2);
    emit form.cbSelectGroup->activated(2);
    EXPECT_EQ(RecordedMessages(),
              (std::vector<std::string>{"Unable to write to " + SettingsFileName}));
    EXPECT_EQ(LastGroupRefresh.load(), 12345u);
    EXPECT_FALSE(fs::exists(SettingsFileName));
    SettingsFileName = saved;
}

TEST(RosterLoad, RowWithoutAWholeStationNumberIsLoggedAndNoBoxShown) {
    delete LookupDict;
    LookupDict = nullptr;
    EngineWorld w;
    w.AddTerminal(12, "3", 0);
    w.Exec(
        "insert into ComStationList (slStationNo, slStationName, slDescription, slCom485, "
        "slBaudRate, slSystemNo, slKind, ClientNo) values ('x13', 'T13', '4', 0, 19200, 1, 3, "
        "1)");
    ClearRecordedMessages();
    Tfrm_Main form;
    WireEngine(form, w.service);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(SubThread, nullptr) << "no thread starts after a row stops the loading";
    EXPECT_TRUE(RecordedMessages().empty()) << "roster errors go to the event log only";
    EXPECT_EQ(w.LogCountStartingWith("'x13'"), 1u);
    ReleaseEngine();
}

// The tray menu and the close, on an X server with a notification area of the test's
// own: "显示(&P)" finds the window by the application title, which no other test's
// window may carry. The child's case is disabled, so that only the parent runs it.
bool IsChild() { return qEnvironmentVariableIsSet("CORVANE_LIVE_TRAY_CHILD"); }

TEST(LiveTray, MenuCommandsAndCloseStopTheEngine) {
    if (IsChild()) GTEST_SKIP() << "this is the child";
    // The child makes a world of its own; this one only holds the X server's files.
    TestWorld world;
    PrivateXServer server(true, world.Dir());
    ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
    ChildResult r = RunChild({fs::read_symlink("/proc/self/exe").string(),
                              "--gtest_filter=LiveTrayChild.DISABLED_MenuCommandsAndClose",
                              "--gtest_also_run_disabled_tests"},
                             {{"DISPLAY", server.Display()},
                              {"CORVANE_LIVE_TRAY_CHILD", "1"},
                              {"QT_QPA_PLATFORM", "xcb"}},
                             world.Dir(), std::chrono::seconds(120));
    ASSERT_TRUE(r.exited) << "the child did not end";
    EXPECT_EQ(r.exitCode, 0) << "see the child's output above";
}

TEST(LiveTrayChild, DISABLED_MenuCommandsAndClose) {
    if (!IsChild()) GTEST_SKIP() << "runs as the child of LiveTray.*";
    EngineWorld w;
    TermsimProcess sim({"--terminal", "1:1"});
    w.UsePort(0, sim.DevicePath());
    w.AddTerminal(1, "1", 0);
    WriteDelays(2, 0, 1, 1);
    Tfrm_Main form;
    form.setWindowTitle(QString::fromUtf8(Tfrm_Main::AppTitle));
    WireEngine(form, w.service);
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
    form.SetTrayIcon(Tfrm_Main::NIM_ADD);
    ASSERT_NE(form.TrayIcon(), nullptr);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form.Lv_Auto->item(0, 0) && !form.Lv_Auto->item(0, 0)->text().isEmpty(); },
        15000));

    // "显示(&P)" brings the minimised window back.
    form.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isMinimized(); }));
    QTest::qWait(100);
    form.Display->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.isVisible() && !form.isMinimized(); }, 10000));

    // "最小化(&S)" changes nothing; the polling goes on.
    form.Start->trigger();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    const DateTime updated = LastDisplayTime;
    EXPECT_TRUE(QTest::qWaitFor([&] { return LastDisplayTime != updated; }));

    // "退出(&X)" while the poller waits for its update (this thread ran no events for a
    // while): the close stops it without running that update, removes the icon and
    // writes the timings back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    form.Exit->trigger();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.TrayIcon(), nullptr);
    ASSERT_NE(SubThread, nullptr);
    EXPECT_TRUE(SubThread->Finished());
    IniFile ini(SettingsFileName);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay WaitFor", -1), 2);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Write", -1), 1);
    // An update that was still queued never reaches the window.
    const DateTime shown = LastDisplayTime;
    QTest::qWait(100);
    EXPECT_EQ(LastDisplayTime, shown);
    ReleaseEngine();
}

}  // namespace
