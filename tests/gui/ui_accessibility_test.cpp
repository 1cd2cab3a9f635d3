// The window and the data-server dialog for an operator with the keyboard alone or with
// a screen reader, on a real X server: real key presses walk the controls, and Qt's
// accessibility interfaces of the real widgets (what the desktop's accessibility bus
// is served from) give each element's role, name, description and relations.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QChartView>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <vector>

#include "child_process.h"
#include "engine/station_table.h"
#include "private_x_server.h"
#include "sample_stations.h"
#include "scratch_folder.h"
#include "ui/data_source_dialog.h"
#include "ui/main_window.h"
#include "ui/status_tables.h"

namespace {

QAccessibleInterface* Acc(QObject* o) { return QAccessible::queryAccessibleInterface(o); }

// The test X server has no window manager to activate a window: each key goes to the
// widget that holds the window's focus, as the key of an active window would.
void Press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, key, mods);
}

QString NameOf(QWidget* w) { return w ? w->objectName() : QStringLiteral("(none)"); }

TEST(WindowKeyboard, TabWalksListChartGroupBoxAndTheArrowsWalkTheRows) {
    std::vector<TSubStations> stations = SampleStations();
    Tfrm_Main form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(stations);
    QTableWidget* lv = form.Lv_Auto;
    const QRect cell = lv->visualRect(lv->model()->index(2, 1));
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(form.focusWidget(), static_cast<QWidget*>(lv));
    ASSERT_EQ(form.lblSelectStationNo->text().toStdString(), "12[3]");

    // None of these keys moves the selection, so the details stay the clicked row's.
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QWidget* focus;
    } steps[] = {
        {Qt::Key_Tab, Qt::NoModifier, form.Chart1},
        {Qt::Key_Tab, Qt::NoModifier, form.cbSelectGroup},
        {Qt::Key_Tab, Qt::NoModifier, lv},
        {Qt::Key_Backtab, Qt::ShiftModifier, form.cbSelectGroup},
        {Qt::Key_Backtab, Qt::ShiftModifier, form.Chart1},
        {Qt::Key_Backtab, Qt::ShiftModifier, lv},
        // Ctrl+Tab no longer walks the list's cells either.
        {Qt::Key_Tab, Qt::ControlModifier, lv},
        {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, lv},
    };
    int n = 0;
    for (const Step& s : steps) {
        Press(&form, s.key, s.mods);
        EXPECT_EQ(NameOf(form.focusWidget()).toStdString(), NameOf(s.focus).toStdString())
            << "step " << n;
        EXPECT_EQ(form.lblSelectStationNo->text().toStdString(), "12[3]") << "step " << n;
        ++n;
    }

    // In the list the arrow keys move between rows, and the details follow.
    ASSERT_EQ(form.focusWidget(), static_cast<QWidget*>(lv));
    Press(&form, Qt::Key_Up);
    EXPECT_EQ(form.lblSelectStationNo->text().toStdString(), "2[2]");
    Press(&form, Qt::Key_Up);
    EXPECT_EQ(form.lblSelectStationNo->text().toStdString(), "1[1]");
    Press(&form, Qt::Key_Down);
    EXPECT_EQ(form.lblSelectStationNo->text().toStdString(), "2[2]");
    EXPECT_EQ(lv->selectionModel()->selectedRows().value(0).row(), 1);
    Press(&form, Qt::Key_Tab);
    EXPECT_EQ(form.focusWidget(), static_cast<QWidget*>(form.Chart1));
}

TEST(DialogKeyboard, TabAndShiftTabWalkTheDialogInItsOrder) {
    const std::string ini = ::testing::TempDir() + "a11y_dialog.ini";
    TfrmDataSource d(nullptr, ini);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_EQ(d.focusWidget(), static_cast<QWidget*>(d.edtDataSource));
    const QStringList order = {"edtDataSource",        "edtUserID", "edtPassword",  "btnOK",
                               "cbIntegratedSecurity", "btnCancel", "btnGetNetName"};
    QStringList forward{NameOf(d.focusWidget())};
    for (int i = 0; i < order.size(); ++i) {
        Press(&d, Qt::Key_Tab);
        forward << NameOf(d.focusWidget());
    }
    EXPECT_EQ(forward.join(',').toStdString(),
              (order + QStringList{"edtDataSource"}).join(',').toStdString());
    QStringList backward{NameOf(d.focusWidget())};
    for (int i = 0; i < order.size(); ++i) {
        Press(&d, Qt::Key_Backtab, Qt::ShiftModifier);
        backward.prepend(NameOf(d.focusWidget()));
    }
    EXPECT_EQ(backward.join(',').toStdString(), forward.join(',').toStdString());
    d.reject();
}

TEST(ScreenReader, TheWindowIsAWindowNamedByItsTitle) {
    Tfrm_Main form;
    form.setWindowTitle(QString::fromUtf8(Tfrm_Main::AppTitle));
    QAccessibleInterface* window = Acc(&form);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Window);
    EXPECT_EQ(window->text(QAccessible::Name).toStdString(), Tfrm_Main::AppTitle);
    // Its parts are still its children: the chart and the list among them.
    bool chart = false, list = false;
    for (int i = 0; i < window->childCount(); ++i) {
        chart |= window->child(i)->object() == form.Chart1;
        list |= window->child(i)->object() == form.Lv_Auto;
    }
    EXPECT_TRUE(chart);
    EXPECT_TRUE(list);
}

TEST(ScreenReader, TheChartReadsTheLegendsCountsAndFollowsAStatusChange) {
    SubStations = SampleStations();
    Tfrm_Main form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(SubStations);
    QAccessibleInterface* chart = Acc(form.Chart1);
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->text(QAccessible::Name).toStdString(), "系统使用状态");

    StationVisit visit;
    auto show = [&] {
        form.UpdateDisplay(visit);
        form.RefreshDisplay();
    };
    show();
    // As the legend stands, top down: the highest status code first.
    EXPECT_EQ(chart->text(QAccessible::Description).toStdString(), "2 个不能连接，1 个串口错误");

    SubStations[1].Status = ssAlarm;
    visit.Row = 1;
    show();
    EXPECT_EQ(chart->text(QAccessible::Description).toStdString(), "1 个设备报警，2 个不能连接");

    SubStations[0].Status = ssAlarm;
    SubStations[2].Status = ssAlarm;
    show();
    EXPECT_EQ(chart->text(QAccessible::Description).toStdString(), "3 个设备报警");
    form.SetPieSlices({});
    EXPECT_EQ(chart->text(QAccessible::Description).toStdString(), "");
    SubStations.clear();
}

TEST(ScreenReader, EachCaptionLabelsItsValueOrTheGroupBox) {
    std::vector<TSubStations> stations = SampleStations();
    Tfrm_Main form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(stations);
    form.Lv_Auto->selectRow(2);

    struct Pair {
        const char* caption;  // object name
        const char* text;
        QWidget* value;
    } pairs[] = {
        {"Label1", "类型：", form.lblType},
        {"Label2", "内部卡号：", form.lblCardID},
        {"Label3", "卡余额：", form.lblCardMoney},
        {"Label4", "交易次数：", form.lblCardCount},
        {"Label5", "上次补助月份：", form.lblSubsidyMonth},
        {"Label6", "补助金额：", form.lblSubsidyMoney},
        {"Label7", "卡状态：", form.lblCardStatus},
        {"Label8", "站点号：", form.lblSelectStationNo},
        {"Label9", "串口：", form.lblSelectCommPort},
        {"Label10", "波特率：", form.lblSelectBaudRate},
        {"Label11", "管理分组：", form.cbSelectGroup},
        {"Label12", "轮询站点号：", form.lblStationNo},
        {"Label13", "轮询时间：", form.lblInterval},
    };
    auto related = [](QAccessibleInterface* from, QAccessible::Relation r) {
        QList<QObject*> objects;
        for (const auto& [iface, relation] : from->relations(r)) objects << iface->object();
        return objects;
    };
    for (const Pair& p : pairs) {
        auto* caption = form.findChild<QLabel*>(QString::fromLatin1(p.caption));
        ASSERT_NE(caption, nullptr) << p.caption;
        QAccessibleInterface* captionAcc = Acc(caption);
        QAccessibleInterface* valueAcc = Acc(p.value);
        EXPECT_EQ(captionAcc->text(QAccessible::Name).toStdString(), p.text) << p.caption;
        EXPECT_EQ(related(valueAcc, QAccessible::Label), QList<QObject*>{caption}) << p.caption;
        EXPECT_EQ(related(captionAcc, QAccessible::Labelled), QList<QObject*>{p.value})
            << p.caption;
    }
    // The value keeps its own text as its name: the caption comes by the relation.
    EXPECT_EQ(Acc(form.lblSelectStationNo)->text(QAccessible::Name).toStdString(), "12[3]");
}

TEST(ScreenReader, TheTrayMenuItemsAreMenuItemsReadByTheirTexts) {
    Tfrm_Main form;
    QMenu* menu = form.PopupMenu;
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QAccessibleInterface* menuAcc = Acc(menu);
    ASSERT_NE(menuAcc, nullptr);
    struct Item {
        QAction* action;
        const char* name;
    } items[] = {{form.Display, "显示(P)"}, {form.Start, "最小化(S)"}, {form.Exit, "退出(X)"}};
    for (const Item& it : items) {
        menu->setActiveAction(it.action);
        const int index = menu->actions().indexOf(it.action);
        QAccessibleInterface* item = menuAcc->child(index);
        ASSERT_NE(item, nullptr) << it.name;
        EXPECT_EQ(item->role(), QAccessible::MenuItem) << it.name;
        EXPECT_EQ(item->text(QAccessible::Name).toStdString(), it.name);
        EXPECT_TRUE(item->state().focused) << it.name;
    }
    menu->hide();
}

}  // namespace

// The window as a desktop's screen reader finds it, through the accessibility bus:
// a private D-Bus session on an X server of the test's own with a window manager, in
// which tests/gui/accessibility_tree.py starts the accessibility bus and this binary
// again as the child that shows the window, reads the tree, and clicks and types into
// the window through the X server.
bool IsTreeChild() { return qEnvironmentVariableIsSet("CORVANE_A11Y_TREE_CHILD"); }

TEST(AccessibilityTree, TheBusShowsRolesNamesRelationsFocusAndTheChartsCounts) {
    if (IsTreeChild()) GTEST_SKIP() << "this is the child";
    ScratchFolder dir;
    PrivateXServer server(true, dir.Path());
    ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
    const std::string control = dir / "control";
    ASSERT_TRUE(std::filesystem::create_directory(control));
    ChildResult r = RunChild({"/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                              CORVANE_SOURCE_DIR "/tests/gui/accessibility_tree.py",
                              std::filesystem::read_symlink("/proc/self/exe").string(), control},
                             {{"DISPLAY", server.Display()}, {"DBUS_SESSION_BUS_ADDRESS", ""}},
                             dir.Path(), std::chrono::seconds(180));
    ASSERT_TRUE(r.exited) << "the script did not end";
    EXPECT_EQ(r.exitCode, 0) << "see the script's output above";
}

TEST(AccessibilityTreeChild, DISABLED_ShowsTheWindowUntilToldToStop) {
    if (!IsTreeChild()) GTEST_SKIP() << "runs as the child of AccessibilityTree.*";
    const QString control = qEnvironmentVariable("CORVANE_A11Y_TREE_CHILD");
    SubStations = SampleStations();
    Tfrm_Main form;
    form.setWindowTitle(QString::fromUtf8(Tfrm_Main::AppTitle));
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.FillStationList(SubStations);
    const std::vector<std::string> groups = {"一楼[1]", "二楼[2]", " 未知 ", " 刷新 "};
    form.FillGroupBox(&groups);
    StationVisit visit;
    form.UpdateDisplay(visit);
    form.RefreshDisplay();
    // The script's requests, each a file it makes in the control folder: a status
    // change, the tray menu (as a right click on the icon opens it), the end. A script
    // that died leaves no window behind for long.
    bool changed = false, menuShown = false;
    auto asked = [&](const char* name) { return QFile::exists(control + "/" + name); };
    QDeadlineTimer left(std::chrono::minutes(3));
    while (!asked("stop")) {
        ASSERT_FALSE(left.hasExpired()) << "the script never said stop";
        if (!changed && asked("change")) {
            changed = true;
            SubStations[1].Status = ssAlarm;
            visit.Row = 1;
            form.UpdateDisplay(visit);
            form.RefreshDisplay();
        }
        if (!menuShown && asked("menu")) {
            menuShown = true;
            form.PopupMenu->popup(form.geometry().center());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(form.PopupMenu));
            QFile(control + "/menu-shown").open(QIODevice::WriteOnly);
        }
        QTest::qWait(20);
    }
    SubStations.clear();
}
