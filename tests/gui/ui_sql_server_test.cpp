// The service as a site runs it: Provider "SQLOLEDB.1", real FreeTDS and unixODBC, the
// TDS test server answering from the sample database, termsim on a pseudo-terminal.
// The built program starts without the data-server dialog, serves a card from lookup to
// acknowledgement and ends with 0; the window, in process, shows the roster and the
// groups read over TDS, and the operator's group choice reaches the next poll.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTableWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/window_wiring.h"
#include "child_process.h"
#include "data_module/password_codec.h"
#include "engine_world.h"
#include "platform/window_finder.h"
#include "private_x_server.h"
#include "screenshot_dir.h"
#include "site_data/lookup_lists.h"
#include "tds_server.h"
#include "termsim_process.h"
#include "ui/main_window.h"

namespace fs = std::filesystem;

namespace {

using J = TermsimProcess;

int64_t Count(const std::string& dbFile, const std::string& sql) {
    sql::Connection c;
    c.SetConnectionString("Provider=SQLite;Data Source=" + dbFile);
    return c.Query({sql, sql}).Field(0, size_t{0}).AsInteger();
}

TEST(ServiceOnSqlServer, StartsWithoutTheDialogServesACardAndEndsWithZero) {
    TestWorld world;
    const ScratchFolder& dir = world.Folder();
    TdsServerOptions o;
    o.password = "补助 p};w";
    TdsServer server(o);
    // The sample's eight terminals, bus addresses 1 to 8 on COM1.
    std::vector<std::string> args;
    for (int a = 1; a <= 8; ++a)
        args.insert(args.end(), {"--terminal", std::to_string(a) + ":" + std::to_string(a)});
    args.insert(args.end(), {"--ledger", dir / "ledger.jsonl"});
    TermsimProcess sim(args);

    const std::string exe = dir / "subsidy-service";
    fs::copy_file(SERVICE_PATH, exe);
    std::ofstream(dir / "workstation.ini", std::ios::binary)
        << "[system]\r\nClientName=DEMO-PC\r\n";
    {
        std::ofstream store(dir / "registry.reg", std::ios::binary);
        store << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\r\n"
              << "\"Provider\"=\"SQLOLEDB.1\"\r\n\"Data Source\"=\"127.0.0.1," << server.Port()
              << "\"\r\n\"Initial Catalog\"=\"Corvane\"\r\n\"User ID\"=\"sa\"\r\n"
              << "\"Integrated Security\"=\"\"\r\n\"Password\"=\""
              << EncodeStoredPassword(o.password) << "\"\r\n\r\n"
              << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]\r\n"
              << "\"path\"=\"" << (dir / "workstation.ini") << "\"\r\n\r\n"
              << "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Ports]\r\n"
              << "\"COM1\"=\"" << sim.DevicePath() << "\"\r\n";
        for (int i = 2; i <= 9; ++i)
            store << "\"COM" << i << "\"=\"" << (dir / ("no-port-" + std::to_string(i)))
                  << "\"\r\n";
    }
    // Xvfb picks its display number itself; on a machine where other test runs start X
    // servers at the same moment, a display now and then vanishes under a new client.
    // The service then ends with 1 before it reaches the database: a new X server and a
    // new start, up to three times. The database sees only a start that got its display.
    std::unique_ptr<PrivateXServer> x;
    pid_t pid = -1;
    unsigned long window = 0;
    for (int attempt = 0; attempt < 3 && !window; ++attempt) {
        x = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(x->Ok());
        std::map<std::string, std::string> env = world.ChildEnvironment("sql-server");
        env["DISPLAY"] = x->Display();
        env["QT_QPA_PLATFORM"] = "xcb";
        pid = StartChild({exe}, env, dir.Path());
        bool ended = false;
        for (int i = 0; i < 600 && !window && !ended; ++i) {
            window = FindTopLevelWindow("补助通讯服务", x->Display());
            int status = 0;
            if (!window && waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                ASSERT_EQ(server.Count({"\"event\": \"login\""}), 0u)
                    << "the service ended after it had logged in, status " << status;
            }
            if (!window && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!window && !ended) break;
    }
    if (!window) {
        std::string seen;
        for (const auto& l : server.LogLines()) seen += l + "\n";
        kill(pid, SIGKILL);
        WaitChild(pid, std::chrono::seconds(5));
        FAIL() << "no window; the server saw:\n" << seen;
    }
    EXPECT_EQ(FindTopLevelWindow("数据服务器", x->Display()), 0u) << "the dialog was shown";

    ASSERT_TRUE(sim.Command("card 1 1001 --balance 5000 --count 3 --month 0"));
    ASSERT_TRUE(
        sim.WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "acks") >= 1; }));
    const auto payments = J::LedgerEvents(dir / "ledger.jsonl", "payment");
    const auto acks = J::LedgerEvents(dir / "ledger.jsonl", "ack");
    ASSERT_EQ(payments.size(), 1u);
    EXPECT_EQ(J::JsonInt(payments[0], "amount"), 10000);  // 100.00 due for card 1001
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(J::JsonInt(acks[0], "record"), J::JsonInt(payments[0], "record"));
    EXPECT_EQ(Count(server.DbFile(),
                    "select count(*) from spSubsidyRecord where scCardID = 1001 "
                    "and srAddress = " +
                        std::to_string(J::JsonInt(payments[0], "record"))),
              1);
    // The whole private screen, the service's window on it.
    const std::string shot =
        QDir(ScreenshotDir()).filePath(QStringLiteral("ui_sql_server_service.png")).toStdString();
    EXPECT_EQ(RunChild({"/usr/bin/import", "-window", "root", shot}, {{"DISPLAY", x->Display()}})
                  .exitCode,
              0);

    kill(pid, SIGTERM);
    const ChildResult r = WaitChild(pid, std::chrono::seconds(30));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // What went over the wire: one login with the password as stored, the start-up's
    // texts and the roster from the catalogue, nothing the server did not know.
    EXPECT_EQ(server.Count({"\"event\": \"login\"", "\"password_matches\": true"}), 1u);
    EXPECT_EQ(server.Count({"\"password_matches\": false"}), 0u);
    for (const char* name : {"\"ClientNoByName\"", "\"CardTypeInfo\"", "\"Roster\"",
                             "\"LookupList3/1\"", "\"ServerTime\""})
        EXPECT_GE(server.Count({"\"catalogue\"", name}), 1u) << name;
    EXPECT_EQ(server.Count({"unknown_text"}), 0u);
    EXPECT_EQ(ReadBytes(dir / "subsidy-service.log").find("CardID"), std::string::npos);
}

// The window in process, wired to the engine on the SQL Server back end.
TEST(WindowOnSqlServer, ShowsTheRosterAndGroupsAndTheGroupChoiceReachesThePoll) {
    TermsimProcess sim({"--terminal", "3:12", "--terminal", "4:13"});
    EngineWorld w;
    w.UsePort(0, sim.DevicePath());
    w.SetStoreValue("ReplyTimeout", "300");
    w.AddTerminal(12, "3", 0);
    w.AddTerminal(13, "4", 0);
    w.Exec(
        "insert into jsStationGroup (grpID, grpName, grpLevelNo) values "
        "(1, '学生公寓', '1001'), (2, '公寓一号楼', '1001001')");
    w.Exec(
        "insert into sStationGroup (grpID, grpName, grpLevelNo, grpRemove) values "
        "(1, '学生公寓', '1001', 0), (2, '公寓一号楼', '1001001', 0)");
    w.Exec(
        "insert into ComStationList (slID, slStationNo, slSystemNo, slKind, slStatus) values "
        "(101, 1, 64, 50000, 0), (102, 2, 64, 50000, 1), (103, 3, 64, 50000, 0)");
    w.Exec("insert into jsStationList (slID, grpID) values (101, 1), (102, 1), (103, 2)");
    WriteDelays(5, 0, 0, 0);

    TdsServerOptions o;
    o.dbFile = w.dbPath;
    TdsServer server(o);
    w.Reconnect(server.ConnectionString());
    delete LookupDict;
    LookupDict = nullptr;

    Tfrm_Main form;
    WireEngine(form, w.service);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return form.Lv_Auto->rowCount() == 2 && form.Lv_Auto->item(1, 0) &&
                   form.Lv_Auto->item(1, 0)->text().toStdString() == StatusNames[ssStandby];
        },
        20000));
    QStringList items;
    for (int i = 0; i < form.cbSelectGroup->count(); ++i) items << form.cbSelectGroup->itemText(i);
    EXPECT_TRUE(items.contains(QStringLiteral("学生公寓[1]"))) << items.join("|").toStdString();
    EXPECT_TRUE(items.contains(QStringLiteral(" 公寓一号楼[2]"))) << items.join("|").toStdString();

    // The operator picks the subgroup for the first terminal: stored, and the next sweep
    // carries its one free station.
    form.Lv_Auto->selectRow(0);
    const int index = static_cast<int>(items.indexOf(QStringLiteral(" 公寓一号楼[2]")));
    form.cbSelectGroup->setCurrentIndex(index);
    emit form.cbSelectGroup->activated(index);
    EXPECT_EQ(IniFile(SettingsFileName).ReadString("Select Group", "12", "none"), "2");
    ASSERT_TRUE(QTest::qWaitFor([] { return SubThread && SubThread->FFreeStations == 1; }, 20000))
        << (SubThread ? SubThread->FFreeStations : -1);
    const QString shot = QDir(ScreenshotDir()).filePath(QStringLiteral("ui_sql_server_window.png"));
    EXPECT_TRUE(form.grab().save(shot)) << shot.toStdString();
    ReleaseEngine();
    EXPECT_EQ(server.Count({"unknown_text"}), 0u);
}

}  // namespace
