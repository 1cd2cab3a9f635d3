// The tray icon and its menu, and the window brought back from outside. Each case
// needs an X server of its own (one with a window manager that has a notification
// area, one plain), so the test runs itself again as a child on that server. The
// child's cases are marked disabled, so that only the parent runs them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <filesystem>

#include "child_process.h"
#include "private_x_server.h"
#include "test_world.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace {

bool IsChild() { return qEnvironmentVariableIsSet("CORVANE_TRAY_CHILD"); }

void RunAsChild(bool withWindowManager, const std::string& childTest) {
    if (IsChild()) GTEST_SKIP() << "this is the child";
    TestWorld world;
    PrivateXServer server(withWindowManager, world.Dir());
    ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
    std::map<std::string, std::string> env = world.ChildEnvironment("tray");
    env["DISPLAY"] = server.Display();
    env["CORVANE_TRAY_CHILD"] = "1";
    env["QT_QPA_PLATFORM"] = "xcb";
    ChildResult r = RunChild(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=TrayChild.DISABLED_" + childTest, "--gtest_also_run_disabled_tests"},
        env, world.Dir(), std::chrono::seconds(90));
    ASSERT_TRUE(r.exited) << "the child did not end";
    EXPECT_EQ(r.exitCode, 0) << "see the child's output above";
}

TEST(Tray, WithANotificationArea) { RunAsChild(true, "WithANotificationArea"); }
TEST(Tray, WithoutANotificationArea) { RunAsChild(false, "WithoutANotificationArea"); }

class TrayChild : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!IsChild()) GTEST_SKIP() << "runs as the child of Tray.*";
        form = std::make_unique<Tfrm_Main>();
        form->setWindowTitle(QString::fromUtf8(Tfrm_Main::AppTitle));
        form->FormCloseEngine = [this] { ++closeRequests; };
    }
    void ShowAndMinimise() {
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->isMinimized(); }));
        QTest::qWait(100);
    }
    bool WaitRestored() {
        return QTest::qWaitFor(
            [&] { return form->isVisible() && !form->isMinimized() && form->isActiveWindow(); },
            10000);
    }
    // A second copy of the service, started beside a copy of its executable.
    int StartSecondCopy() {
        ScratchFolder dir(0700);
        fs::path exe = dir / "subsidy-service";
        fs::copy_file(SERVICE_PATH, exe);
        ChildResult r = RunChild({exe.string()}, {}, dir.Path());
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
            << "the second copy left files beside it";
        return r.exited ? r.exitCode : -1;
    }
    void ExitThroughTheMenu() {
        form->Exit->trigger();
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(closeRequests, 1);
        EXPECT_EQ(form->TrayIcon(), nullptr);
    }

    std::unique_ptr<Tfrm_Main> form;
    int closeRequests = 0;
};

// The icon is a small window that the notification area has taken in; Qt's idea of
// its place is that of before the embedding, so the pointer is moved by the X
// server's coordinates of that window.
QWidget* TrayIconWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QSystemTrayIconSys")) return w;
    }
    return nullptr;
}

void ClickTrayIcon(int button) {
    QWidget* icon = TrayIconWindow();
    ASSERT_NE(icon, nullptr);
    std::string cmd = "xdotool mousemove --window " + std::to_string(icon->winId()) + " " +
                      std::to_string(icon->width() / 2) + " " + std::to_string(icon->height() / 2) +
                      " click " + std::to_string(button);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST_F(TrayChild, DISABLED_WithANotificationArea) {
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15000));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->SetTrayIcon(Tfrm_Main::NIM_ADD);
    ASSERT_NE(form->TrayIcon(), nullptr);
    EXPECT_TRUE(form->TrayIcon()->isVisible());
    EXPECT_EQ(form->TrayIcon()->toolTip(), QStringLiteral("补助通讯服务"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return TrayIconWindow() && TrayIconWindow()->isVisible(); }, 10000));
    ClickTrayIcon(1);
    QTest::qWait(300);
    EXPECT_FALSE(form->PopupMenu->isVisible());
    ClickTrayIcon(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->PopupMenu->isVisible(); }, 5000));
    // At the pointer, as far as the screen allows: menus keep out of the strip of
    // the notification area, so the menu may stand just above the pointer.
    QRect menu = form->PopupMenu->geometry();
    QPoint pointer = QCursor::pos();
    EXPECT_TRUE(menu.adjusted(-2, -2, 2, 32).contains(pointer))
        << menu.x() << "," << menu.y() << " " << menu.width() << "x" << menu.height() << " at "
        << pointer.x() << "," << pointer.y();
    form->PopupMenu->hide();

    // "显示(&P)" brings a minimised window back, through the window manager.
    ShowAndMinimise();
    form->Display->trigger();
    EXPECT_TRUE(WaitRestored());

    // So does a second copy of the service, which then ends with 0.
    ShowAndMinimise();
    EXPECT_EQ(StartSecondCopy(), 0);
    EXPECT_TRUE(WaitRestored());

    ExitThroughTheMenu();
}

TEST_F(TrayChild, DISABLED_WithoutANotificationArea) {
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    // No icon, and the service runs on.
    form->SetTrayIcon(Tfrm_Main::NIM_ADD);
    EXPECT_EQ(form->TrayIcon(), nullptr);

    // Without a window manager the window has to restore and repaint itself when
    // another program asks: the tray's "显示(&P)" and a second copy both do.
    ShowAndMinimise();
    form->Display->trigger();
    EXPECT_TRUE(WaitRestored());
    ShowAndMinimise();
    EXPECT_EQ(StartSecondCopy(), 0);
    EXPECT_TRUE(WaitRestored());

    ExitThroughTheMenu();
}

}  // namespace
