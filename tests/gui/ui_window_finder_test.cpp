// The window finder against an X server of the test's own: titles as Qt and other
// programs write them, windows inside a window manager's frames or known only from
// its client list, exact matching, and the restore-and-raise request.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

#include "platform/window_finder.h"
#include "private_x_server.h"

namespace {

const std::string kTitle = "补助通讯服务";

class WindowFinderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
        d = XOpenDisplay(server.Display().c_str());
        ASSERT_NE(d, nullptr);
        root = DefaultRootWindow(d);
    }
    void TearDown() override {
        if (d) XCloseDisplay(d);
    }

    Window Make(Window parent, bool map = true) {
        Window w = XCreateSimpleWindow(d, parent, 10, 10, 120, 60, 0, 0, 0);
        if (map) XMapWindow(d, w);
        return w;
    }
    void SetNetWmName(Window w, const std::string& title) {
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False),
                        XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    }
    // How Qt writes WM_NAME for a title outside Latin-1.
    void SetCompoundWmName(Window w, const std::string& title) {
        char* list[] = {const_cast<char*>(title.c_str())};
        XTextProperty prop{};
        ASSERT_EQ(Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &prop), Success);
        ASSERT_EQ(prop.encoding, XInternAtom(d, "COMPOUND_TEXT", False));
        XSetWMName(d, w, &prop);
        XFree(prop.value);
    }
    unsigned long Find(const std::string& title) {
        XSync(d, False);
        return FindTopLevelWindow(title, server.Display());
    }

    PrivateXServer server;
    Display* d = nullptr;
    Window root = 0;
};

TEST_F(WindowFinderTest, FindsTopLevelWindowsByEitherTitleProperty) {
    Window utf8 = Make(root);
    SetNetWmName(utf8, "其他程序");
    Window compound = Make(root);
    SetCompoundWmName(compound, kTitle);
    EXPECT_EQ(Find(kTitle), compound);
    EXPECT_EQ(Find("其他程序"), utf8);

    // _NET_WM_NAME is the title where a window has it; WM_NAME only stands in.
    Window both = Make(root);
    SetNetWmName(both, "新标题");
    SetCompoundWmName(both, "旧标题");
    EXPECT_EQ(Find("新标题"), both);
    EXPECT_EQ(Find("旧标题"), 0u);
}

TEST_F(WindowFinderTest, MatchesTheTitleExactly) {
    for (const std::string& other :
         {kTitle + " ", kTitle + "器", std::string("补助通讯"), std::string("subsidy-service")}) {
        SetNetWmName(Make(root), other);
    }
    EXPECT_EQ(Find(kTitle), 0u);
    EXPECT_EQ(Find(""), 0u);
}

TEST_F(WindowFinderTest, LooksIntoFramesAndTheClientList) {
    // A window manager's frame holds the client one level down.
    Window frame = Make(root);
    Window client = Make(frame);
    SetNetWmName(client, kTitle);
    EXPECT_EQ(Find(kTitle), client);

    // Deeper than the walk goes: found only through _NET_CLIENT_LIST.
    Window outer = Make(root), middle = Make(outer), deep = Make(middle);
    SetNetWmName(deep, "深处");
    EXPECT_EQ(Find("深处"), 0u);
    long list[] = {static_cast<long>(deep)};
    XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(list), 1);
    EXPECT_EQ(Find("深处"), deep);

    // A client list that names a window that is gone is passed over.
    long stale[] = {static_cast<long>(deep + 1000), static_cast<long>(deep)};
    XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(stale), 2);
    EXPECT_EQ(Find("深处"), deep);
}

TEST_F(WindowFinderTest, RestoreMapsRaisesAndTellsTheWindow) {
    Window ours = Make(root, /*map=*/false);  // minimised: not on the screen
    SetNetWmName(ours, kTitle);
    Window above = Make(root);
    SetNetWmName(above, "上面");
    XSelectInput(d, ours, StructureNotifyMask);
    XSync(d, False);

    unsigned long found = Find(kTitle);
    ASSERT_EQ(found, ours);
    ASSERT_TRUE(RestoreAndRaiseWindow(found, server.Display()));
    XSync(d, False);

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(d, ours, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    // Topmost among the root's children.
    Window r, p, *kids = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(XQueryTree(d, root, &r, &p, &kids, &n));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(kids[n - 1], ours);
    XFree(kids);

    // The program that owns the window is asked to activate it, for the case that
    // no window manager does.
    bool told = false;
    Atom active = XInternAtom(d, ActiveWindowAtomName(), False);
    EXPECT_EQ(ActiveWindowAtom(server.Display()), active);
    while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ClientMessage && ev.xclient.window == ours &&
            ev.xclient.message_type == active) {
            told = true;
        }
    }
    EXPECT_TRUE(told);
}

TEST(WindowFinderNoDisplay, FindsNothingAndRestoresNothing) {
    const std::string nowhere = ":4711";
    EXPECT_EQ(FindTopLevelWindow(kTitle, nowhere), 0u);
    EXPECT_FALSE(RestoreAndRaiseWindow(12345, nowhere));
    EXPECT_EQ(ActiveWindowAtom(nowhere), 0u);
}

}  // namespace
