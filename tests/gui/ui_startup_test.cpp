// The built service started for real on an X server of the test's own: a start on
// the embedded database shows the centred window titled "补助通讯服务", trims the event
// log beside the executable and ends with 0 when the window is closed; a start
// without a connection ends with 1 after the data-server dialog is cancelled, before
// any window or file of its own.
#include <gtest/gtest.h>

// Before Xlib too: the database layer's names include None.
#include "test_world.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "database/embedded.h"
#include "platform/gbk.h"
#include "platform/named_event.h"
#include "platform/store.h"
#include "platform/window_finder.h"
#include "private_x_server.h"
#include "service_files/ini_file.h"
#include "termsim_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kTitle = "补助通讯服务";

class ServiceStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(SERVICE_PATH)) << SERVICE_PATH;
        ASSERT_TRUE(server.Ok()) << "Xvfb did not start";
        d = XOpenDisplay(server.Display().c_str());
        ASSERT_NE(d, nullptr);
        dir = world.Dir();
        exe = dir / "subsidy-service";
        fs::copy_file(SERVICE_PATH, exe);
        store = world.StoreFile();
        env = world.ChildEnvironment("startup");
        env["DISPLAY"] = server.Display();
        env["QT_QPA_PLATFORM"] = "xcb";
    }
    void TearDown() override {
        if (pid > 0) WaitChild(pid, std::chrono::milliseconds(1));  // kills a leftover
        if (d) XCloseDisplay(d);
    }

    // The store of a site on the embedded database with the sample data.
    void EmbeddedSite() {
        fs::path db = dir / "corvane.db";
        sql::CreateEmbeddedDatabase(db.string(), true, std::string(CORVANE_SOURCE_DIR) + "/sql");
        std::ofstream(dir / "workstation.ini", std::ios::binary)
            << "[system]\r\nClientName=DEMO-PC\r\n";
        std::ofstream(store, std::ios::binary)
            << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\r\n"
            << "\"Provider\"=\"SQLite\"\r\n\"Data Source\"=\"" << db.string() << "\"\r\n"
            << "\"Initial Catalog\"=\"Corvane\"\r\n\"User ID\"=\"sa\"\r\n"
            << "\"Integrated Security\"=\"\"\r\n"
            << "\"Password\"=\"EF3E15B6DACC682DEF3E15B6DACC682D\"\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]\r\n"
            << "\"path\"=\"" << (dir / "workstation.ini").string() << "\"\r\n";
        // The sample roster's terminals are polled: no port may be one of this
        // machine's serial ports.
        std::ofstream ports(store, std::ios::binary | std::ios::app);
        ports << "\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Ports]\r\n";
        for (int i = 1; i <= 9; ++i)
            ports << "\"COM" << i << "\"=\"" << (dir / ("no-port-" + std::to_string(i))).string()
                  << "\"\r\n";
    }

    // A mapped top-level window with this title, within the time.
    unsigned long WaitForWindow(const std::string& title, int seconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (unsigned long w = FindTopLevelWindow(title, server.Display())) {
                XWindowAttributes a;
                if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
            }
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                ADD_FAILURE() << "the service ended before its window showed";
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // Every mapped top-level window with this title but `other`, within the time: the
    // error box that the service shows above its own window.
    unsigned long WaitForOtherWindow(const std::string& title, unsigned long other,
                                     int seconds = 30) {
        const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            unsigned long found = 0;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
                for (unsigned int i = 0; i < n && !found; ++i) {
                    Atom type;
                    int format;
                    unsigned long items, after;
                    unsigned char* name = nullptr;
                    XWindowAttributes a;
                    if (children[i] != other &&
                        XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type,
                                           &format, &items, &after, &name) == Success &&
                        name && title == reinterpret_cast<char*>(name) &&
                        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
                        found = children[i];
                    if (name) XFree(name);
                }
                if (children) XFree(children);
            }
            if (found) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // A file of another user's, as a local attacker would plant it for the service.
    fs::path ForeignFile(const std::string& name, const std::string& bytes) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
        return p;
    }

    // What the window manager's close button sends.
    void RequestClose(unsigned long w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &ev);
        XFlush(d);
    }

    ChildResult Finish() {
        ChildResult r = WaitChild(pid, std::chrono::seconds(30));
        pid = -1;
        return r;
    }

    TestWorld world;
    PrivateXServer server;
    Display* d = nullptr;
    fs::path dir, exe, store;
    std::map<std::string, std::string> env;
    pid_t pid = -1;
};

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int CountLines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

TEST_F(ServiceStart, OnTheEmbeddedDatabaseShowsTheWindowAndEndsWithZero) {
    EmbeddedSite();
    // A log that has grown beyond 10000 lines is cut to its last 9999 at start.
    {
        std::ofstream log(dir / "subsidy-service.log", std::ios::binary);
        log << "[Error]\r\n";
        for (int i = 1; i <= 10000; ++i)
            log << "2026010100000" << (1000 + i % 9000) << "=e" << i << "\r\n";
    }
    ASSERT_EQ(CountLines(dir / "subsidy-service.log"), 10001);

    pid = StartChild({exe.string()}, env, dir.string());
    unsigned long w = WaitForWindow(kTitle);
    ASSERT_NE(w, 0u);

    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_EQ(a.width, 642);
    EXPECT_EQ(a.height, 407);
    // Centred on the 1024 x 768 screen (no window manager moves it).
    EXPECT_EQ(a.x, (1024 - 642) / 2);
    EXPECT_EQ(a.y, (768 - 407) / 2);
    EXPECT_EQ(CountLines(dir / "subsidy-service.log"), 9999);

    // A second copy hands over to it and ends with 0.
    fs::path second = dir / "second";
    fs::create_directory(second);
    fs::copy_file(SERVICE_PATH, second / "subsidy-service");
    ChildResult copy = RunChild({(second / "subsidy-service").string()}, env, second.string());
    ASSERT_TRUE(copy.exited);
    EXPECT_EQ(copy.exitCode, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(second), fs::directory_iterator()), 1);

    RequestClose(w);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited) << "the service did not end after its window was closed";
    EXPECT_EQ(r.exitCode, 0);
    // The roster's terminals were polled: only a polling thread that ran writes its
    // timings back when the window closes.
    IniFile ini((dir / "subsidy-service.ini").string());
    EXPECT_EQ(fs::status(dir / "subsidy-service.ini").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay WaitFor", -1), 100);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Write", -1), 50);
}

// TERM closes the service as the operator would close what is up: the window as its
// close button does; while start-up waits for the operator, the data-server dialog as
// its Cancel does and an error box as its OK does (and one that opens after it too),
// and start-up ends as it then would. Never by the signal itself.
enum class TermAt { window, dataServerDialog, errorBoxes };
struct TermCase {
    const char* name;
    TermAt at;
    std::string title;  // of the window that is up when TERM comes
    int exitCode;
    const char* instead;  // what it should have done instead of dying of the signal
};
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class ServiceTerm : public ServiceStart, public ::testing::WithParamInterface<TermCase> {};

TEST_P(ServiceTerm, ATerminateSignalClosesWhatIsUpAsTheOperatorWould) {
    const TermCase& c = GetParam();
    switch (c.at) {
        case TermAt::window:
            EmbeddedSite();
            break;
        case TermAt::dataServerDialog:
            std::ofstream(store, std::ios::binary) << "REGEDIT4\r\n\r\n";
            break;
        case TermAt::errorBoxes:
            // A setting that is no text: the data module's error box, then, without a
            // connection, the box of the first step that needs one.
            std::ofstream(store, std::ios::binary)
                << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\r\n"
                << "\"Provider\"=\"SQLite\"\r\n\"Data Source\"=dword:00000001\r\n";
            break;
    }
    pid = StartChild({exe.string()}, env, dir.string());
    ASSERT_NE(WaitForWindow(c.title), 0u);
    kill(pid, SIGTERM);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited) << "killed by the signal instead of " << c.instead;
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.at == TermAt::dataServerDialog) {
        // As Cancel does: the dialog's entries are copied into the settings file.
        IniFile ini((dir / "subsidy-service.ini").string());
        EXPECT_NE(ini.ReadString("Data Source", "Data Source", "none"), "none");
        EXPECT_FALSE(fs::exists(dir / "subsidy-service.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Term, ServiceTerm,
                         ::testing::Values(TermCase{"Window", TermAt::window, kTitle, 0,
                                                    "closing the window"},
                                           TermCase{"DataServerDialog", TermAt::dataServerDialog,
                                                    "数据服务器", 1, "cancelling the dialog"},
                                           TermCase{"ErrorBoxesOfStartUp", TermAt::errorBoxes,
                                                    kTitle, 1, "closing the box"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines go with the service: the exclusive mode it set on its line does not outlive
// it where another process keeps the device open (termsim holds its pseudo-terminal).
TEST_F(ServiceStart, ATerminateSignalLeavesItsLinesClosed) {
    EmbeddedSite();
    TermsimProcess sim({"--terminal", "1:1"});
    {
        RegKey key(store.string());
        ASSERT_TRUE(key.OpenKey("Software\\Corvane\\Ports", true));
        key.WriteString("COM1", sim.DevicePath());
    }
    pid = StartChild({exe.string()}, env, dir.string());
    ASSERT_NE(WaitForWindow(kTitle), 0u);
    ASSERT_TRUE(sim.WaitForState("1", [](const std::string& s) {
        return TermsimProcess::JsonInt(s, "polls") >= 1;
    })) << "the line was never polled";
    const auto exclusive = [&] {
        const int fd = open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return -1;
        int on = 0;
        const int r = ioctl(fd, TIOCGEXCL, &on);
        close(fd);
        return r == 0 ? on : -1;
    };
    EXPECT_EQ(exclusive(), 1);
    kill(pid, SIGTERM);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(exclusive(), 0);
}

TEST_F(ServiceStart, WithoutAConnectionEndsWithOneWhenTheDialogIsCancelled) {
    std::ofstream(store, std::ios::binary) << "REGEDIT4\r\n\r\n";
    pid = StartChild({exe.string()}, env, dir.string());
    unsigned long dialog = WaitForWindow("数据服务器");
    ASSERT_NE(dialog, 0u);
    // The main window does not exist yet.
    EXPECT_EQ(FindTopLevelWindow(kTitle, server.Display()), 0u);

    RequestClose(dialog);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited) << "the service did not end after the dialog was cancelled";
    EXPECT_EQ(r.exitCode, 1);
    // Start-up stopped before the window's creation and the trimming.
    EXPECT_FALSE(fs::exists(dir / "subsidy-service.log"));
}

const std::string kPasswdCopy =
    "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";

// The event log linked to another user's copy of /etc/passwd: the start-up trim would
// have rewritten it with CR LF ends. Start-up stops with its error box instead, ends
// with 1, and the file and the link are as they were.
TEST_F(ServiceStart, LogLinkedToAnotherUsersFileStopsTheStartAndWritesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    EmbeddedSite();
    const fs::path passwd = ForeignFile("passwd", kPasswdCopy);
    fs::create_symlink(passwd, dir / "subsidy-service.log");

    pid = StartChild({exe.string()}, env, dir.string());
    unsigned long box = WaitForWindow(kTitle);
    ASSERT_NE(box, 0u);
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(d, box, &a));
    EXPECT_FALSE(a.width == 642 && a.height == 407) << "the main window showed, not the box";
    RequestClose(box);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ReadText(passwd), kPasswdCopy);
    EXPECT_TRUE(fs::is_symlink(dir / "subsidy-service.log"));
    EXPECT_FALSE(fs::exists(dir / "subsidy-service.ini"));
}

// The settings file linked to another user's file: closing writes the timings back,
// which would have appended "[Delay Time]" to it. The write is refused with the error
// box and the service still ends with 0.
TEST_F(ServiceStart, SettingsLinkedToAnotherUsersFileAreNotWrittenAtClose) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    EmbeddedSite();
    const std::string theirs = "[mysqld]\nport=3306\n";
    const fs::path conf = ForeignFile("theirs.conf", theirs);
    fs::create_symlink(conf, dir / "subsidy-service.ini");

    pid = StartChild({exe.string()}, env, dir.string());
    unsigned long w = WaitForWindow(kTitle);
    ASSERT_NE(w, 0u);
    RequestClose(w);
    unsigned long box = WaitForOtherWindow(kTitle, w);
    ASSERT_NE(box, 0u) << "no error box for the refused write";
    RequestClose(box);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadText(conf), theirs);
    EXPECT_TRUE(fs::is_symlink(dir / "subsidy-service.ini"));
}

// Another user made the pause event first, and set it: the service refuses it, polls
// on, and says in its log why it cannot be paused; the object stays theirs, untouched.
TEST_F(ServiceStart, PauseEventOfAnotherUserIsRefusedAndTheServiceRunsOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
    EmbeddedSite();
    const std::string name = env["CORVANE_SUBEVENT_NAME"];
    RemoveNamedEvent(name);
    {
        NamedEvent theirs;
        ASSERT_TRUE(theirs.Create(name));
        ASSERT_TRUE(theirs.Set());
    }
    const fs::path object = SharedMemoryPath(name);
    ASSERT_EQ(chown(object.c_str(), 65534, 65534), 0);
    const std::string before = ReadText(object);

    pid = StartChild({exe.string()}, env, dir.string());
    unsigned long w = WaitForWindow(kTitle);
    ASSERT_NE(w, 0u);
    const std::string expected =
        "暂停事件 " + name + " 的共享内存对象 " + object.string() + " 属于另一个用户（uid 65534）";
    std::string log;
    for (int i = 0; i < 200 && log.find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = GbkToUtf8(ReadText(dir / "subsidy-service.log"));
    }
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    RequestClose(w);
    ChildResult r = Finish();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadText(object), before);
    RemoveNamedEvent(name);
}

TEST(ServiceStartWithoutDisplay, EndsWithOneAndTouchesNothing) {
    TestWorld world;
    fs::path dir = world.Dir();
    fs::copy_file(SERVICE_PATH, dir / "subsidy-service");
    std::map<std::string, std::string> env = world.ChildEnvironment("nodisplay");
    env["DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "";
    ChildResult r = RunChild({(dir / "subsidy-service").string()}, env, dir.string());
    ASSERT_TRUE(r.exited) << "killed by a signal or hanging";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
