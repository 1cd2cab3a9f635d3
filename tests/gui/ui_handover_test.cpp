// A second copy of the service hands over to the window titled "补助通讯服务": it
// brings that window back and ends with exit code 0, touching no file. Run against
// the built executable, on an X server of the test's own.
#include <gtest/gtest.h>

// Before Xlib too: the database layer's names include None.
#include "test_world.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "child_process.h"
#include "platform/window_finder.h"
#include "private_x_server.h"

namespace fs = std::filesystem;

namespace {

const std::string kTitle = "补助通讯服务";

// Every file of the folder with its size and modification time.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::ostringstream v;
        if (e.is_regular_file()) v << e.file_size() << '@';
        v << e.last_write_time().time_since_epoch().count();
        files[fs::relative(e.path(), dir).string()] = v.str();
    }
    return files;
}

TEST(SecondCopy, HandsOverToTheRunningWindowAndTouchesNothing) {
    ASSERT_TRUE(fs::exists(SERVICE_PATH)) << SERVICE_PATH;
    PrivateXServer server;
    ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
    Display* d = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);

    // The first copy's window, titled the way Qt titles it, minimised (unmapped),
    // with another program's window in front.
    Window first = XCreateSimpleWindow(d, root, 20, 20, 642, 407, 0, 0, 0);
    XChangeProperty(d, first, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kTitle.data()),
                    static_cast<int>(kTitle.size()));
    char* list[] = {const_cast<char*>(kTitle.c_str())};
    XTextProperty prop{};
    ASSERT_EQ(Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &prop), Success);
    XSetWMName(d, first, &prop);
    XFree(prop.value);
    Window other = XCreateSimpleWindow(d, root, 0, 0, 300, 300, 0, 0, 0);
    XMapWindow(d, other);
    XSync(d, False);

    TestWorld world;
    fs::path dir = world.Dir();
    fs::path exe = dir / "subsidy-service";
    fs::copy_file(SERVICE_PATH, exe);
    fs::path store = world.StoreFile();
    const std::string storeText =
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\r\n"
        "\"Provider\"=\"SQLite\"\r\n\"Data Source\"=\"" +
        (dir / "none.db").string() + "\"\r\n";
    std::ofstream(store, std::ios::binary) << storeText;
    std::map<std::string, std::string> env = world.ChildEnvironment("handover");
    const std::string eventName = env["CORVANE_SUBEVENT_NAME"];
    env["DISPLAY"] = server.Display();
    env["QT_QPA_PLATFORM"] = "xcb";
    const auto before = Snapshot(dir);

    ChildResult r = RunChild({exe.string()}, env, dir.string());
    ASSERT_TRUE(r.exited) << "the second copy did not end";
    EXPECT_EQ(r.exitCode, 0);

    // No event log, no settings file, no database, the store as it was, no event.
    EXPECT_EQ(Snapshot(dir), before);
    EXPECT_EQ(ReadBytes(store), storeText);
    EXPECT_FALSE(fs::exists("/dev/shm/" + eventName));

    // The first window is back on the screen, in front, and its program was asked
    // to activate it.
    XSync(d, False);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d, first, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    Window r2, p, *kids = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(XQueryTree(d, root, &r2, &p, &kids, &n));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(kids[n - 1], first);
    XFree(kids);
    bool told = false;
    Atom active = XInternAtom(d, ActiveWindowAtomName(), False);
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        told |= ev.type == ClientMessage && ev.xclient.window == first &&
                ev.xclient.message_type == active;
    }
    EXPECT_TRUE(told);

    XCloseDisplay(d);
}

}  // namespace
