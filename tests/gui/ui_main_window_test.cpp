// The main window's layout on a real X server: places, sizes and texts of the
// components, the station list's columns and rows, the chart, the tray menu, and a
// screenshot of the window for the record.
#include <gtest/gtest.h>

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDir>
#include <QGraphicsSimpleTextItem>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QMenu>
#include <QPieSeries>
#include <QPieSlice>
#include <QTableWidget>
#include <QTest>

#include "platform/message_box.h"
#include "sample_stations.h"
#include "screenshot_dir.h"
#include "ui/main_window.h"
#include "ui/qt_message_boxes.h"
#include "ui/status_tables.h"

namespace {

// Holds one new Tfrm_Main for a test and checks it from outside, through its public members and
// through child widgets looked up by object name. A test either reads the window as constructed,
// before any showing, or shows it, waits for exposure and then feeds it stations, groups or
// slices. That order matters, because the first showing empties the value labels and refills the
// list. The engine is replaced by small lambdas in FormShowEngine and FormCloseEngine, whose
// result or exception decides what the window does next.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override { form = std::make_unique<Tfrm_Main>(); }
    template <typename T>
    T* Find(const char* name) {
        // Gives null when no child has both this name and type T, so most callers assert on the
        // result before they use it.
        return form->findChild<T*>(QString::fromUtf8(name));
    }
    std::unique_ptr<Tfrm_Main> form;
};

TEST_F(MainWindowTest, WindowIsFixedWithoutMaximiseAndUsesTheDesignedFont) {
    EXPECT_EQ(form->size(), QSize(642, 407));
    // Equal minimum and maximum sizes are what stop the user from resizing the window; the size
    // check above alone would not prove that.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    // pixelSize() is -1 for a font set in points, so this also proves that the size was given in
    // pixels and does not change with the screen's resolution.
    EXPECT_EQ(form->font().pixelSize(), 12);
    EXPECT_EQ(form->font().families().value(0), QStringLiteral("宋体"));
    // The Chinese texts must come out in a font that has them.
    QFontInfo resolved(form->font());
    // The family name above is only what was requested. This asks the font that was really
    // matched, and a failure prints its family, which points to a missing font on the machine.
    EXPECT_TRUE(QFontMetrics(form->font()).inFont(QChar(0x8865)))  // 补
        << resolved.family().toStdString();
    EXPECT_EQ(form->contextMenuPolicy(), Qt::NoContextMenu);
}

TEST_F(MainWindowTest, ComponentsStandAtTheirPlaces) {
    struct Case {
        const char* name;
        // The four numbers are x, y, width and height within the parent. The list at x 364 with
        // width 278 ends at 642, the window's right edge, and its height of 407 fills the window.
        QRect rect;
    } cases[] = {
        {"Chart1", {0, 0, 361, 233}},
        {"Lv_Auto", {364, 0, 278, 407}},
        {"cbSelectGroup", {255, 314, 103, 20}},
    };
    for (const Case& c : cases) {
        QWidget* w = Find<QWidget>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(w->geometry(), c.rect) << c.name;
    }
    EXPECT_FALSE(form->cbSelectGroup->isEnabled());
    EXPECT_FALSE(form->cbSelectGroup->isEditable());
    // Tab order: list, chart, group box (the list's own parts lie in between).
    auto nextStop = [](QWidget* w) {
        // Walks Qt's focus chain to the next widget that takes Tab focus, skipping the children of
        // w, such as the list's viewport and headers. The chain is a ring, so reaching w again
        // ends the loop and returns w itself. Only the focus policy is looked at, not the enabled
        // state, which is why the disabled group box still counts as a stop here.
        QWidget* n = w->nextInFocusChain();
        while (n != w && (w->isAncestorOf(n) || !(n->focusPolicy() & Qt::TabFocus))) {
            n = n->nextInFocusChain();
        }
        return n;
    };
    EXPECT_EQ(nextStop(form->Lv_Auto), form->Chart1);
    EXPECT_EQ(nextStop(form->Chart1), form->cbSelectGroup);
}

TEST_F(MainWindowTest, LabelPairsAreRightAlignedAtTheirEdges) {
    struct Pair {
        const char* caption;
        // The right edge is x plus width, one more than QRect::right() would give. A value label
        // starts 6 pixels after it, so the left column's values stand at x 94 and the right
        // column's at 254.
        int right, top;
        const char* valueName;  // nullptr: the group box stands there
        const char* valueText;
    } pairs[] = {
        {"类型：", 88, 244, "lblType", "类型"},
        {"内部卡号：", 88, 268, "lblCardID", "内部卡号"},
        {"卡余额：", 88, 292, "lblCardMoney", "卡余额"},
        {"交易次数：", 88, 316, "lblCardCount", "交易次数"},
        {"上次补助月份：", 88, 340, "lblSubsidyMonth", "补助月份"},
        {"补助金额：", 88, 364, "lblSubsidyMoney", "补助金额"},
        {"卡状态：", 88, 388, "lblCardStatus", "卡状态"},
        {"站点号：", 248, 244, "lblSelectStationNo", "站点号"},
        {"串口：", 248, 268, "lblSelectCommPort", "串口"},
        {"波特率：", 248, 292, "lblSelectBaudRate", "波特率"},
        {"管理分组：", 248, 316, nullptr, nullptr},
        {"轮询站点号：", 248, 364, "lblStationNo", "轮询站点号"},
        {"轮询时间：", 248, 388, "lblInterval", "轮询时间"},
    };
    const QList<QLabel*> labels = form->findChildren<QLabel*>();
    for (const Pair& p : pairs) {
        QLabel* caption = nullptr;
        for (QLabel* l : labels) {
            // Captions are found by their exact text. The full-width colon keeps them apart from
            // the value labels: "类型：" is the caption, "类型" the value's designed text.
            if (l->text() == QString::fromUtf8(p.caption)) caption = l;
        }
        ASSERT_NE(caption, nullptr) << p.caption;
        EXPECT_EQ(caption->geometry().x() + caption->geometry().width(), p.right) << p.caption;
        EXPECT_EQ(caption->geometry().y(), p.top) << p.caption;
        EXPECT_EQ(caption->height(), 12) << p.caption;
        EXPECT_TRUE(caption->alignment() & Qt::AlignRight) << p.caption;
        // The text itself fits: nothing of it is cut off at the left.
        EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text()))
            << p.caption;
        // The group box row has a caption but no value label; the box's own place is checked in
        // ComponentsStandAtTheirPlaces.
        if (!p.valueName) continue;
        QLabel* value = Find<QLabel>(p.valueName);
        ASSERT_NE(value, nullptr) << p.valueName;
        // The designed texts are present only because this test does not show the window; a
        // successful first showing empties them.
        EXPECT_EQ(value->text(), QString::fromUtf8(p.valueText)) << p.valueName;
        EXPECT_EQ(value->geometry().topLeft(), QPoint(p.right + 6, p.top)) << p.valueName;
        EXPECT_EQ(value->height(), 12) << p.valueName;
    }
}

TEST_F(MainWindowTest, StationListHasItsColumnsAndRowsInRosterOrder) {
    QTableWidget* lv = form->Lv_Auto;
    // The loop below dereferences the header items of columns 0 to 2, so a wrong count must end
    // the test here.
    ASSERT_EQ(lv->columnCount(), 3);
    const char* headers[] = {"状态", "站点号", "分组"};
    const int widths[] = {100, 50, 120};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(lv->horizontalHeaderItem(c)->text(), QString::fromUtf8(headers[c]));
        EXPECT_EQ(lv->columnWidth(c), widths[c]);
    }
    EXPECT_FALSE(lv->horizontalHeaderItem(0)->icon().isNull());
    EXPECT_TRUE(lv->horizontalHeaderItem(1)->icon().isNull());
    EXPECT_TRUE(lv->showGrid());
    EXPECT_EQ(lv->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(lv->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(lv->isSortingEnabled());
    EXPECT_TRUE(lv->horizontalHeader()->sectionsMovable());
    EXPECT_EQ(lv->iconSize(), QSize(16, 16));

    // The first showing fills the list from the (here empty) station table; the
    // rows below are filled after it.
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_EQ(lv->rowCount(), 0);
    std::vector<TSubStations> stations = SampleStations();
    form->FillStationList(stations);
    ASSERT_EQ(lv->rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QTableWidgetItem* status = lv->item(i, 0);
        // Icon only until the first visit; the status text is kept as the third
        // sub-item that no column shows.
        EXPECT_TRUE(status->text().isEmpty());
        EXPECT_FALSE(status->icon().isNull());
        // The name is kept under Qt::UserRole of the status cell, so the row knows its status
        // while the cell still shows an icon alone.
        EXPECT_EQ(status->data(Qt::UserRole).toString().toStdString(),
                  StatusNames[stations[i].Status]);
        EXPECT_EQ(lv->item(i, 1)->text(), QString::number(stations[i].StationNo));
        EXPECT_EQ(lv->item(i, 2)->text().toStdString(), stations[i].GroupName);
    }

    // Clicking a header changes nothing; dragging one moves the column on screen only.
    QHeaderView* header = lv->horizontalHeader();
    // With the widths 100, 50 and 120, section 1 begins at x 100 and the click lands at 110. The
    // 10 pixels keep it off the section's border, where a press would begin a resize instead of a
    // click.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 10, header->height() / 2));
    // moveSection takes positions on screen, while item() takes logical columns. After the move,
    // logical column 2 is shown first, yet item(i, 1) still holds the station number, so code that
    // fills rows need not know about dragged headers.
    header->moveSection(2, 0);
    EXPECT_EQ(header->logicalIndex(0), 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lv->item(i, 1)->text(), QString::number(stations[i].StationNo));
    }
    // A header click can select a whole column in a QTableWidget; here it must leave the selection
    // empty.
    EXPECT_TRUE(lv->selectedItems().isEmpty());

    // From the first status update on, the cell shows the status name as text. Rows count from 0,
    // so this is the second station.
    form->SetStationRow(1, ssStandby);
    EXPECT_EQ(lv->item(1, 0)->text(), QStringLiteral("设备待机"));
}

TEST_F(MainWindowTest, SelectingARowShowsItsDetailsAndEnablesTheGroupBox) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    std::vector<TSubStations> stations = SampleStations();
    form->FillStationList(stations);
    EXPECT_FALSE(form->cbSelectGroup->isEnabled());
    // The selection handler runs within this call, so the labels can be read at once. Filling the
    // list alone selects nothing and leaves the group box disabled.
    form->Lv_Auto->selectRow(2);
    EXPECT_EQ(form->lblSelectStationNo->text(), QStringLiteral("12[3]"));
    EXPECT_EQ(form->lblSelectCommPort->text(), QStringLiteral("COM3"));
    EXPECT_EQ(form->lblSelectBaudRate->text(), QStringLiteral("9600"));
    EXPECT_TRUE(form->cbSelectGroup->isEnabled());
}

TEST_F(MainWindowTest, GroupBoxIsBuiltFromTheStationGroupList) {
    struct Case {
        std::vector<std::string> list;
        QStringList expected;
    } cases[] = {
        {{" 未知 ", " 刷新 "}, {" 全部 ", " 刷新 "}},
        {{"一楼[1]", "  东区[3]", " 未知 ", " 刷新 "},
         {" 全部 ", "一楼[1]", "  东区[3]", " 刷新 "}},
        // A list whose first load failed is empty: only " 全部 " is left.
        {{}, {" 全部 "}},
    };
    for (const Case& c : cases) {
        // The cases run on the same window, so they also prove that a fill replaces the old items:
        // after the four items of the second case, the empty list leaves one. The first item is
        // selected after each of these fills.
        form->FillGroupBox(&c.list);
        QStringList items;
        for (int i = 0; i < form->cbSelectGroup->count(); ++i) {
            items << form->cbSelectGroup->itemText(i);
        }
        EXPECT_EQ(items, c.expected);
        EXPECT_EQ(form->cbSelectGroup->currentIndex(), 0);
    }
    // Without lookup lists the box stays empty.
    form->FillGroupBox(nullptr);
    // Null and an empty list differ: null gives no items, an empty list still gives " 全部 ".
    EXPECT_EQ(form->cbSelectGroup->count(), 0);
}

TEST_F(MainWindowTest, ChartHasItsTitleLegendAndPercentageMarks) {
    EXPECT_EQ(form->Series1->name(), QStringLiteral("Series1"));
    EXPECT_EQ(form->Chart->series().size(), 1);
    EXPECT_EQ(form->ChartTitle->text(), QStringLiteral("\n系统使用状态"));
    EXPECT_TRUE(form->ChartTitle->font().bold());
    EXPECT_EQ(form->ChartTitle->font().pixelSize(), 11);
    EXPECT_EQ(form->ChartTitle->brush().color(), QColor(0, 0, 255));
    // Left-aligned: it starts at the chart's left edge, not in its middle.
    EXPECT_LT(form->ChartTitle->pos().x(), 10);
    EXPECT_TRUE(form->Chart->legend()->isVisible());
    EXPECT_TRUE(form->Chart->legend()->reverseMarkers());
    EXPECT_FALSE(form->Chart->isBackgroundVisible());
    EXPECT_EQ(form->Chart1->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(form->Chart1->rubberBand(), QChartView::NoRubberBand);

    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The slice label is the share of the sum, the legend text the count and the words joined by a
    // blank. Counts 3 and 1 make 4, so the labels are 75 % and 25 %, while the legend reads "3
    // 个不能连接" and "1 个串口错误".
    form->SetPieSlices({{3, "个不能连接", StatusColors[ssNoConnect]},
                        {1, "个串口错误", StatusColors[ssPortError]}});
    const QList<QPieSlice*> slices = form->Series1->slices();
    ASSERT_EQ(slices.size(), 2);
    EXPECT_EQ(slices[0]->label(), QStringLiteral("75 %"));
    EXPECT_EQ(slices[1]->label(), QStringLiteral("25 %"));
    EXPECT_TRUE(slices[0]->isLabelVisible());
    EXPECT_EQ(slices[0]->color(), QColor(128, 128, 128));
    // The markers come back in the order of the slices, although the legend is set to reverse them
    // on display.
    const QList<QLegendMarker*> markers = form->Chart->legend()->markers(form->Series1);
    ASSERT_EQ(markers.size(), 2);
    EXPECT_EQ(markers[0]->label(), QStringLiteral("3 个不能连接"));
    EXPECT_EQ(markers[1]->label(), QStringLiteral("1 个串口错误"));

    // One status for every terminal: one slice at 100 per cent; none: no slice.
    form->SetPieSlices({{2, "个设备待机", StatusColors[ssStandby]}});
    // Each call replaces the slices of the one before: two, then one, then none. The assertion
    // also guards the index in the next line.
    ASSERT_EQ(form->Series1->count(), 1);
    EXPECT_EQ(form->Series1->slices()[0]->label(), QStringLiteral("100 %"));
    form->SetPieSlices({});
    EXPECT_EQ(form->Series1->count(), 0);
}

TEST_F(MainWindowTest, StatusImagesFollowTheirPictures) {
    auto image = [&](int code) { return form->img_task[code].pixmap(16, 16).toImage(); };
    for (int code = 0; code < kStatusCount; ++code) {
        QImage img = image(code);
        // Reading pixels of a null image is invalid, so a picture that is absent must stop the
        // test before the loops.
        ASSERT_FALSE(img.isNull()) << code;
        EXPECT_EQ(img.size(), QSize(16, 16)) << code;
        // Drawn, and masked: some pixels opaque, the corners see-through.
        bool opaque = false;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) opaque |= qAlpha(img.pixel(x, y)) > 200;
        EXPECT_TRUE(opaque) << code;
        // One see-through corner is enough, bottom left or top right, since the pictures have
        // different shapes.
        EXPECT_EQ(qAlpha(img.pixel(0, 15)) < 255 || qAlpha(img.pixel(15, 0)) < 255, true) << code;
    }
    // The red disc stands for 5 to 10 and 12 to 15; 11 and 16 have pictures of their
    // own, and the disc's cross is see-through at its centre.
    for (int code : {6, 7, 8, 9, 10, 12, 13, 14, 15}) EXPECT_EQ(image(code), image(5)) << code;
    EXPECT_NE(image(11), image(5));
    EXPECT_NE(image(16), image(5));
    EXPECT_LT(qAlpha(image(5).pixel(8, 8)), 128);
    // The point (8, 2) lies six rows above the centre, on the disc and clear of its cross. The
    // colour limits are wide so that shading does not matter, only that the disc is clearly red.
    QColor disc = QColor::fromRgba(image(5).pixel(8, 2));
    EXPECT_GT(disc.red(), 180);
    EXPECT_LT(disc.green(), 60);
    QColor bar = QColor::fromRgba(image(0).pixel(4, 8));
    EXPECT_GT(bar.blue(), 100);
    EXPECT_LT(bar.red(), 40);
}

TEST_F(MainWindowTest, TrayMenuHasItsFourItems) {
    const QList<QAction*> actions = form->PopupMenu->actions();
    // The separator counts as an action, so three commands make four entries. The ampersand in the
    // texts marks the access key.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("显示(&P)"));
    EXPECT_EQ(actions[0]->objectName(), QStringLiteral("Display"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("最小化(&S)"));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QStringLiteral("退出(&X)"));

    // "最小化(&S)" does nothing; "退出(&X)" closes the window as its close button does.
    int closeRequests = 0;
    form->FormCloseEngine = [&] { ++closeRequests; };
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // trigger() runs the connected handler directly, so the menu need not be opened on screen.
    form->Start->trigger();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isMinimized());
    EXPECT_EQ(closeRequests, 0);
    form->Exit->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(closeRequests, 1);
    // A restore request from outside that was still queued keeps it closed.
    form->RestoreFromOutside();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindowTest, FirstShowingEmptiesTheValueLabelsAndFillsTheList) {
    bool engineRan = false;
    // The hook's result decides the showing: true empties the value labels, while false leaves
    // their designed texts, as RosterFailureLeavesTheDesignedTexts checks.
    form->FormShowEngine = [&] {
        engineRan = true;
        return true;
    };
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_TRUE(engineRan);
    for (const char* name :
         {"lblType", "lblCardID", "lblCardMoney", "lblCardCount", "lblSubsidyMonth",
          "lblSubsidyMoney", "lblCardStatus", "lblSelectStationNo", "lblSelectCommPort",
          "lblSelectBaudRate", "lblStationNo", "lblInterval"}) {
        EXPECT_TRUE(Find<QLabel>(name)->text().isEmpty()) << name;
    }
    // A restore from the taskbar is no first showing.
    engineRan = false;
    // Minimising and restoring can bring further show events. The flag was reset just before, so a
    // second run of the hook would be noticed.
    form->showMinimized();
    form->showNormal();
    EXPECT_FALSE(engineRan);
}

TEST_F(MainWindowTest, RosterFailureLeavesTheDesignedTexts) {
    form->FormShowEngine = [] { return false; };
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_EQ(form->lblType->text(), QStringLiteral("类型"));
    EXPECT_EQ(form->Lv_Auto->rowCount(), 0);
}

TEST_F(MainWindowTest, HandlerErrorsAreShownAndTheWindowCarriesOn) {
    // The recorded messages outlive a single window, and the comparison at the end is exact, so
    // texts from earlier tests must be dropped first.
    ClearRecordedMessages();
    // The return type must be spelled out: a body that only throws is deduced as void, which does
    // not convert to a hook returning bool. Qt does not support exceptions passing through its
    // event loop, so the window has to catch this one itself.
    form->FormShowEngine = []() -> bool { throw std::runtime_error("roster broken"); };
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_TRUE(form->isVisible());

    // A close whose settings cannot be written still closes: the polling has stopped.
    form->FormCloseEngine = [] { throw std::runtime_error("Unable to write to /x.ini"); };
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->TrayIcon(), nullptr);
    // The order shows one message per failed handler, first the showing, then the closing. The
    // texts are recorded as thrown, without the full stop that WithFullStop would append.
    EXPECT_EQ(RecordedMessages(),
              (std::vector<std::string>{"roster broken", "Unable to write to /x.ini"}));
}

TEST(MainWindowScreenshot, WindowWithStationsAndChart) {
    Tfrm_Main form;
    form.setWindowTitle(QString::fromUtf8(Tfrm_Main::DesignedCaption));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    std::vector<TSubStations> stations = SampleStations();
    form.FillStationList(stations);
    std::vector<std::string> groups = {"一楼[1]", " 未知 ", " 刷新 "};
    form.FillGroupBox(&groups);
    for (int i = 0; i < 3; ++i) form.SetStationRow(i, stations[i].Status);
    form.SetPieSlices({{2, "个不能连接", StatusColors[ssNoConnect]},
                       {1, "个串口错误", StatusColors[ssPortError]}});
    // Runs the event loop for 50 ms so that pending layout and paint events are handled before the
    // grab.
    QTest::qWait(50);
    QString path = QDir(ScreenshotDir()).filePath(QStringLiteral("ui_main_window.png"));
    QPixmap shot = form.grab();
    // grab() draws the widget without the window manager's frame, so the picture has exactly the
    // fixed size of the window.
    EXPECT_EQ(shot.size(), QSize(642, 407));
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
    // Icons, text and chart put colour on the window: it is no blank grab.
    QImage img = shot.toImage();
    QSet<QRgb> colours;
    // Every third pixel in both directions is enough: 214 by 136 points, about 29000 samples. A
    // blank window would yield only a few colours.
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 20);
}

// Both "." and the Chinese "。" count as a full stop, and an empty text stays empty. What is
// appended is the plain ".", also after Chinese text: "数据库错误" becomes "数据库错误.". In UTF-8 "。" takes
// three bytes, so looking at the last byte for "." alone would add a second stop.
TEST(ErrorBoxText, FullStopIsAppendedOnlyWhenMissing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Unable to write to /x/a.log", "Unable to write to /x/a.log."},
        {"Done.", "Done."},
        {"取得所有补助机的参数时出现错误。", "取得所有补助机的参数时出现错误。"},
        {"数据库错误", "数据库错误."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(WithFullStop(c.in), c.out) << c.in;
}

}  // namespace
