// subsidy-setup run as a site's administrator runs it: the real program on a store, a
// database, a workstation file and a pseudo-terminal of the test's own. What it writes
// is read back through the service's own routines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "data_module/connection_settings.h"
#include "data_module/data_module.h"
#include "data_module/password_codec.h"
#include "data_module/workstation_identity.h"
#include "engine_world.h"
#include "link/serial_line.h"
#include "link/terminal_library.h"
#include "link_fixture.h"
#include "platform/gbk.h"
#include "platform/message_box.h"
#include "platform/store.h"
#include "ser2net_process.h"
#include "sqlite_file.h"
#include "tds_server.h"
#include "termsim_process.h"
#include "test_world.h"

namespace {

// The doubled backslashes are C++ escapes, so the key is Software\Corvane\ConnectionString. The
// tests read single values under it through StoredValue, and the broken-site cases write a bad
// Password straight into it.
constexpr const char* kConnKey = "Software\\Corvane\\ConnectionString";
// The number serves as a user id and as a group id. WarnsWhereTheOperatorsCannotWriteIt gives its
// folders to this group and then names the group kTestOperators on the command line, so on the
// machine that runs the tests both must mean the same group.
constexpr uid_t kNobody = 65534;
// The operators' group of the checks: nobody's own, so that nobody is the operator
// as whom check, run as root, tries to open each line.
constexpr const char* kTestOperators = "nogroup";

// Runs the built program in a child process and captures its exit code and both output streams.
// The argument list is taken by value, so putting the program's path in front as argv[0] leaves
// the caller's vector as it was, and the tables of cases can be reused.
CapturedRun RunSetup(std::vector<std::string> args, const std::string& input = {},
                     RunOptions options = {}) {
    args.insert(args.begin(), SUBSIDY_SETUP_PATH);
    // The input parameter replaces whatever options.input held, also with an empty text. A caller
    // that passes its own RunOptions must therefore still give standard input as the second
    // argument.
    options.input = input;
    return RunCaptured(args, options);
}

// Text for a failed expectation. An exit code alone seldom tells why a command refused, so the
// assertions on exit codes append both streams.
std::string Described(const CapturedRun& r) {
    return "exit " + std::to_string(r.exitCode) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// The program wrote the store in a child process and this reads it in the test's own, so what
// comes back has gone through the store file and the service's decoding. A helper that returns a
// value cannot use ASSERT, so after a failure it still returns the settings and the caller's
// comparisons run on.
ConnectionSettings Stored() {
    ConnectionSettings s;
    EXPECT_TRUE(PeekConnectionSettings(s)) << "no connection key in the store";
    return s;
}

// Reads the raw text of one value, before any decoding. A key that cannot be opened gives an empty
// string, so an expectation of "" also holds where the key does not exist.
std::string StoredValue(const std::string& key, const std::string& name) {
    RegKey reg;
    return reg.OpenKeyReadOnly(key) ? reg.ReadString(name) : std::string();
}

// The table text is pasted into the query as it stands, which lets a caller add a condition:
// "ComClient WHERE ClientNo = 8" becomes SELECT count(*) FROM ComClient WHERE ClientNo = 8.
int64_t CountRows(const std::string& db, const std::string& table) {
    return SqliteFile(db).Int("SELECT count(*) FROM " + table);
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a plain file
// with st_mode 0100600 gives 0600. A path that cannot be examined gives 0, which differs from the
// modes the tests expect and so fails them.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A store with a connection in it, to see that a refused command leaves it alone.
void WriteKnownStore(TestWorld& w) {
    // Fields not set here keep the defaults of ConnectionSettings. The tests that use this store
    // compare its whole text before and after a command, so the exact values matter less than that
    // there is something to lose.
    ConnectionSettings s;
    s.DataSource = "db01";
    s.Password = "known";
    // Empty means a login by user and password. The case with --windows-auth shows the other
    // value, SSPI.
    s.IntegratedSecurity = "";
    SaveConnectionSettings(s);
    // A second key beside the connection, so that the comparison of the store's text also notices
    // a command that rewrites the file and drops what it does not own.
    w.SetStoreStrings("Software\\Corvane\\Ports", {{"COM1", "/dev/ttyUSB0"}});
}

// Each case gives the password on standard input and is then checked from two sides: the decoded
// settings as the service loads them, and the raw values in the store, where the password must be
// present in enciphered form and nowhere in the clear.
TEST(SubsidySetupConnection, StoresWhatTheServiceReadsBack) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // The bytes on standard input. Their endings differ on purpose: "\n", "\r\n" and none at
        // all must yield the same kind of password, without the line ending.
        std::string input;
        ConnectionSettings expected;
        // Compared with the raw value in the store, apart from the other settings. Empty is
        // expected where the command line has no --encrypt.
        std::string encrypt;
    };
    // All six parameters are strings, so two in the wrong order still compile. The order is
    // provider, server, database, user, password, integrated security.
    auto settings = [](std::string provider, std::string server, std::string db, std::string user,
                       std::string password, std::string integrated) {
        ConnectionSettings s;
        s.Provider = provider;
        s.DataSource = server;
        s.InitialCatalog = db;
        s.UserID = user;
        s.Password = password;
        s.IntegratedSecurity = integrated;
        return s;
    };
    const std::vector<Case> cases = {
        {"named instance",
         {"--provider", "SQLOLEDB.1", "--server", "db01\\CANTEEN", "--database", "Corvane",
          "--user", "subsidy"},
         "s3cret-Pw\n",
         settings("SQLOLEDB.1", "db01\\CANTEEN", "Corvane", "subsidy", "s3cret-Pw", ""),
         ""},
        {"host and port, 16 characters, encryption",
         {"--provider", "SQLOLEDB.1", "--server=10.0.0.5,1433", "--database", "Card", "--user",
          "sa", "--encrypt", "require"},
         "0123456789abcdef\r\n",
         settings("SQLOLEDB.1", "10.0.0.5,1433", "Card", "sa", "0123456789abcdef", ""),
         "require"},
        {"Chinese password and login",
         {"--provider", "SQLOLEDB.1", "--server", "db-02", "--database", "食堂", "--user",
          "管理员"},
         "食堂密码",
         settings("SQLOLEDB.1", "db-02", "食堂", "管理员", "食堂密码", ""),
         ""},
        {"password with the connection string's own characters",
         {"--provider", "SQLOLEDB.1", "--server", "db01", "--database", "Corvane", "--user", "sa"},
         "a;b=c}'\"\n",
         settings("SQLOLEDB.1", "db01", "Corvane", "sa", "a;b=c}'\"", ""),
         ""},
        {"Windows authentication asks for no password",
         {"--provider", "SQLOLEDB.1", "--server", "db01", "--database", "Corvane", "--user", "sa",
          "--windows-auth"},
         "not-read\n",
         settings("SQLOLEDB.1", "db01", "Corvane", "sa", "", "SSPI"),
         ""},
        {"embedded database, empty password",
         {"--provider", "SQLite", "--server", "/var/lib/corvane/corvane.db", "--database",
          "Corvane", "--user", "sa"},
         "",
         settings("SQLite", "/var/lib/corvane/corvane.db", "Corvane", "sa", "", ""),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case. With a shared one, the "require" left by the encryption case
        // would still be there for the next, which expects no Encrypt value.
        TestWorld w;
        std::vector<std::string> args = {"connection"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CapturedRun r = RunSetup(args, c.input);
        ASSERT_EQ(r.exitCode, 0) << Described(r);
        const ConnectionSettings s = Stored();
        EXPECT_EQ(s.Provider, c.expected.Provider);
        EXPECT_EQ(s.DataSource, c.expected.DataSource);
        EXPECT_EQ(s.InitialCatalog, c.expected.InitialCatalog);
        EXPECT_EQ(s.UserID, c.expected.UserID);
        EXPECT_EQ(s.Password, c.expected.Password);
        EXPECT_EQ(s.IntegratedSecurity, c.expected.IntegratedSecurity);
        // The encoding gives the same text for the same password and key, so the stored value can
        // be compared with the encoder's result directly. Without a cipher key in the store both
        // sides work with the default one.
        EXPECT_EQ(StoredValue(kConnKey, "Password"), EncodeStoredPassword(c.expected.Password));
        EXPECT_EQ(StoredValue(kConnKey, "Encrypt"), c.encrypt);
        // An empty password has to be left out here: find("") succeeds at position 0 of any text,
        // so it would count as a leak.
        if (!c.expected.Password.empty()) {
            EXPECT_EQ(w.StoreText().find(c.expected.Password), std::string::npos);
            // The store may hold text as GBK, in which a Chinese password has other bytes than in
            // the UTF-8 of this source. Looking for the UTF-8 form alone would miss such a leak;
            // for plain ASCII passwords both searches are the same.
            EXPECT_EQ(w.StoreText().find(Utf8ToGbk(c.expected.Password)), std::string::npos);
            EXPECT_EQ(r.out.find(c.expected.Password), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(c.expected.Password), std::string::npos) << r.err;
        }
        EXPECT_EQ(ModeOf(w.StoreFile()), 0600u) << "the store holds the enciphered password";
    }
}

// The program has to take the key from the store, not the built-in one, or the service would later
// decipher the password with a key it was not made with. The key is therefore put in the store
// before the command runs.
TEST(SubsidySetupConnection, EnciphersWithTheStoresOwnCipherKey) {
    TestWorld w;
    w.SetStoreStrings("Software\\Corvane\\Security", {{"PasswordCipherKey", "0123456789ABCDEF"}});
    // The same key as bytes: each pair of digits in the stored text is one byte, "01" giving 0x01
    // and "EF" giving 0xEF.
    const CipherKey own = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const CapturedRun r = RunSetup({"connection", "--provider", "SQLOLEDB.1", "--server", "db01",
                                    "--database", "Corvane", "--user", "sa"},
                                   "pw1234\n");
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_EQ(StoredValue(kConnKey, "Password"), EncodeStoredPassword("pw1234", own));
    // The counter-check: if the two keys led to the same text, the equality above would prove
    // nothing about which one was used.
    EXPECT_NE(StoredValue(kConnKey, "Password"),
              EncodeStoredPassword("pw1234", kDefaultPasswordCipherKey));
    EXPECT_EQ(Stored().Password, "pw1234");
}

// Two kinds of refusal are told apart by the exit code. A fault in the command line gives 2, a
// fault in the password read from standard input gives 1, and in both the store's text must be
// byte for byte what it was.
TEST(SubsidySetupConnection, RefusesBadInputAndLeavesTheStoreAsItWas) {
    struct Case {
        std::vector<std::string> args;  // after "connection"
        std::string input;
        int exitCode;
        std::string says;
    };
    // Deliberately lacks --user. The first case runs it as it is to get "--user is required", and
    // the others complete it through with().
    const std::vector<std::string> good = {"--provider", "SQLOLEDB.1", "--server",
                                           "db01",       "--database", "Corvane"};
    // Works on a copy, so the options added for one case do not pile up in good for the next.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = good;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // A whole command line but for its provider and server.
    auto at = [](std::string provider, std::string server) {
        return std::vector<std::string>{"--provider", provider, "--server", server,
                                        "--database", "C",      "--user",   "sa"};
    };
    // The limits are crossed by little: port 70000 lies above 65535, and "0123456789abcdefX" has
    // 17 bytes where 16 are allowed. The ten Chinese characters take 20 bytes in GBK, so it is
    // bytes and not characters that count. The last password ends in a character that GBK does not
    // have.
    const std::vector<Case> cases = {
        {good, "pw\n", 2, "--user is required"},
        {at("SQLOLEDB.1", ""), "", 2, "--server must not be empty"},
        {at("SQLOLEDB.1", "db;Pwd=x"), "", 2, "--server holds \";\""},
        {at("SQLOLEDB.1", "db,70000"), "", 2, "1 to 65535"},
        {at("SQLOLEDB.1", "db\\"), "", 2, "instance"},
        {at("SQLite", "corvane.db"), "", 2, "absolute path"},
        {with({"--user", "sa", "--encrypt", "maybe"}), "", 2, "off, request or require"},
        {with({"--user", "sa", "--password", "pw"}), "", 2, "never taken from the command line"},
        {with({"--user", "sa", "--frobnicate"}), "", 2, "unknown option --frobnicate"},
        {with({"--user", " sa"}), "", 2, "blank"},
        {with({"--user", "sa"}), "0123456789abcdefX\n", 1, "at most 16 bytes"},
        {with({"--user", "sa"}), "九个汉字的密码太长了\n", 1, "at most 16 bytes"},
        {with({"--user", "sa"}), " leading\n", 1, "begins or ends with a blank"},
        {with({"--user", "sa"}), "tab\there\n", 1, "control character"},
        {with({"--user", "sa"}), "smile\xF0\x9F\x98\x80\n", 1, "GBK"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        // The trace shows the command line and the input together, since several cases share the
        // same arguments and differ in the password alone.
        SCOPED_TRACE("connection" + line + " <<< " + c.input);
        TestWorld w;
        // Seeding comes before the snapshot below. On an empty store an unchanged text would say
        // little, because there would be nothing for a refused command to damage.
        WriteKnownStore(w);
        const std::string before = w.StoreText();
        std::vector<std::string> args = {"connection"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CapturedRun r = RunSetup(args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(w.StoreText(), before) << "a refused command changed the store";
        // What the user typed, up to the first line feed. Where there is none, find gives npos and
        // substr takes the whole input, which is the empty string for the cases that fail before a
        // password is read.
        const std::string typed = c.input.substr(0, c.input.find('\n'));
        // The error must not quote the rejected password. Texts of three characters or fewer are
        // passed over: an empty one is found in any message, and one as short as "pw" may turn up
        // in a message by chance.
        if (typed.size() > 3) EXPECT_EQ(r.err.find(typed), std::string::npos) << r.err;
    }
}

// At a terminal the password is asked twice with the echo off, as a login prompt does.
TEST(SubsidySetupConnection, AsksAtATerminalWithoutEcho) {
    // Both entries and the result: two equal ones are stored with exit 0, two different ones are
    // refused with exit 1.
    struct Case {
        std::string first, second;
        int exitCode;
    };
    for (const Case& c :
         {Case{"Tty-Secret-1", "Tty-Secret-1", 0}, Case{"Tty-Secret-1", "Other", 1}}) {
        SCOPED_TRACE(c.second);
        TestWorld w;
        // The program must see a real terminal to ask at all, so this test cannot use RunSetup,
        // which feeds standard input with prepared text. It forks by hand and gives the child the
        // other side of this pseudo-terminal.
        PtyPeer tty;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Has to come before the open below. A session leader without a controlling terminal
            // acquires the first one it opens on Linux, so the program finds the test's terminal
            // also if it asks for its controlling one, and not the terminal the tests were started
            // from.
            setsid();
            const int fd = open(tty.SlavePath().c_str(), O_RDWR);
            // _exit, not exit: the forked child must not run the test program's exit handlers or
            // flush its copied output buffers. The codes 126 and 127 differ from the 0 and 1 the
            // cases expect, so a failed start is not taken for a refusal.
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(SUBSIDY_SETUP_PATH, SUBSIDY_SETUP_PATH, "connection", "--provider", "SQLOLEDB.1",
                  "--server", "db01", "--database", "Corvane", "--user", "sa", (char*)nullptr);
            // Reached if execl fails, since a successful one does not return.
            _exit(127);
        }
        // Everything the terminal shows, until the program has printed want.
        std::string screen;
        // Searches the whole of what was read so far, not just the newest piece, because a prompt
        // can arrive split over two reads. The number of rounds is limited, so a program that does
        // not print the text fails the test instead of hanging it.
        auto until = [&](const std::string& want) {
            for (int i = 0; i < 100 && screen.find(want) == std::string::npos; ++i) {
                const Bytes b = tty.Read(1, 50);
                screen.append(b.begin(), b.end());
            }
            return screen.find(want) != std::string::npos;
        };
        // The prompt is awaited before anything is typed. Characters that reach a terminal while
        // its echo is still on are shown, and the check for an echoed password below would then
        // fail through the test's own haste.
        ASSERT_TRUE(until("Database password: ")) << screen;
        ASSERT_EQ(write(tty.Master(), (c.first + "\n").data(), c.first.size() + 1),
                  ssize_t(c.first.size() + 1));
        ASSERT_TRUE(until("The same again: ")) << screen;
        ASSERT_EQ(write(tty.Master(), (c.second + "\n").data(), c.second.size() + 1),
                  ssize_t(c.second.size() + 1));
        const ChildResult r = WaitChild(pid, std::chrono::seconds(10));
        // The result is not checked. The call is here to gather what the program wrote last, after
        // the second entry, so that the search for an echoed password covers that output too.
        until(c.exitCode == 0 ? "connection stored" : "differ");
        EXPECT_EQ(r.exitCode, c.exitCode) << screen;
        EXPECT_EQ(screen.find("Tty-Secret-1"), std::string::npos) << "echoed: " << screen;
        if (c.exitCode == 0) {
            EXPECT_EQ(Stored().Password, "Tty-Secret-1");
        } else {
            // This world started without a store, so a file that exists now would have been made
            // by the refused command.
            EXPECT_FALSE(FileExists(w.StoreFile())) << "stored after two different entries";
        }
    }
}

// A store that cannot be written is an error for every command that writes it, and
// the password is not asked for in vain.
TEST(SubsidySetupStore, ThatCannotBeWrittenIsAnErrorThatSaysWhy) {
    // One command for each kind of setting kept in the store. The workstation command also writes
    // a file of its own, which gives it something to leave behind when the store part fails.
    const std::vector<std::vector<std::string>> commands = {
        {"connection", "--provider", "SQLOLEDB.1", "--server", "db01", "--database", "Corvane",
         "--user", "sa"},
        {"port", "COM1", "/dev/ttyUSB0"},
        {"workstation", "PC-1", "--file", "/tmp/corvane-never-written.ini"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        {
            // The store's folder is a plain file: nobody can write it.
            TestWorld w;
            w.MakeStoreUnopenable();
            const CapturedRun r = RunSetup(command, "pw\n");
            EXPECT_EQ(r.exitCode, 1) << Described(r);
            EXPECT_NE(r.err.find("store"), std::string::npos) << r.err;
        }
        {
            // An operator who is not the store's owner, on a store that is owner-only.
            ScratchFolder dir;
            // This store lies outside a TestWorld, so the child is pointed to it through
            // CORVANE_REGISTRY. The scratch folder and file belong to the user running the tests,
            // while the command runs as another.
            const std::string store = dir / "registry.reg";
            WriteBytes(store, "REGEDIT4\n");
            ::chmod(store.c_str(), 0600);
            RunOptions o;
            o.env = {{"CORVANE_REGISTRY", store}};
            o.uid = o.gid = kNobody;
            const CapturedRun r = RunSetup(command, "pw\n", o);
            EXPECT_EQ(r.exitCode, 1) << Described(r);
            EXPECT_NE(r.err.find("may not write the store " + store), std::string::npos) << r.err;
            // The file is compared with the bare header written above, so neither a partial write
            // nor a rebuilt store passes.
            EXPECT_EQ(ReadBytes(store), "REGEDIT4\n");
        }
    }
    // The workstation command was given this path in both worlds. With the store out of reach its
    // file must not appear either, or the file and the setting that points to it would disagree.
    EXPECT_FALSE(FileExists("/tmp/corvane-never-written.ini"));

    TestWorld w;
    w.WriteStoreText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Ports]\ngarbage\n");
    const std::string before = w.StoreText();
    const CapturedRun r = RunSetup({"port", "COM1", "/dev/ttyUSB0"});
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
    EXPECT_EQ(w.StoreText(), before);
}

// Port settings are read back with ReadPortSettings, whose index starts at 0: COM3 is 2 and COM1
// is 0. Names are taken in either case, so "com3" and "COM3" write the same port.
TEST(SubsidySetupPort, WritesTheDeviceAndTheLineValuesTheLibraryReads) {
    TestWorld w;
    CapturedRun r = RunSetup({"port", "com3", "/dev/ttyUSB2", "--echo", "--reply-timeout", "250",
                              "--byte-timeout=30", "--check", "strict"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    PortStoreSettings p = ReadPortSettings(2);
    EXPECT_EQ(p.path, "/dev/ttyUSB2");
    EXPECT_TRUE(p.echo);
    EXPECT_TRUE(p.strictCheck);
    EXPECT_EQ(p.replyMs, 250u);
    EXPECT_EQ(p.byteMs, 30u);
    // A device that is absent now gives a warning on standard error while the command still
    // succeeds, so a port can be set before its adapter is plugged in.
    EXPECT_NE(r.err.find("does not exist now"), std::string::npos) << r.err;

    // Written again without --echo: echo off; the time-outs and the check stay as they were.
    r = RunSetup({"port", "COM3", "/dev/ttyUSB3"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    p = ReadPortSettings(2);
    EXPECT_EQ(p.path, "/dev/ttyUSB3");
    EXPECT_FALSE(p.echo);
    EXPECT_TRUE(p.strictCheck);
    // The second command named neither time-out, so 250 has to be the value left by the first. The
    // echo behaves the other way: it is a flag, and leaving it out switches it off.
    EXPECT_EQ(p.replyMs, 250u);
    // COM1 was not stored, so this is the default device of that port.
    EXPECT_EQ(ReadPortSettings(0).path, "/dev/ttyS0") << "another port was touched";

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The time-outs are tried just outside their range of 1 to 60000, with 0 and with 60001, and
    // once as "2x", which a number parser that stops at the first strange character would take for
    // 2.
    const std::vector<Case> bad = {
        {{"port", "COM0", "/dev/ttyS0"}, "COM1 to COM9"},
        {{"port", "COM10", "/dev/ttyS0"}, "COM1 to COM9"},
        {{"port", "LPT1", "/dev/ttyS0"}, "COM1 to COM9"},
        {{"port", "COM1", "ttyS0"}, "absolute path"},
        {{"port", "COM1"}, "missing DEVICE"},
        {{"port", "COM1", "/dev/ttyS0", "/dev/ttyS1"}, "unexpected argument"},
        {{"port", "COM1", "/dev/ttyS0", "--reply-timeout", "0"}, "1 to 60000"},
        {{"port", "COM1", "/dev/ttyS0", "--reply-timeout", "60001"}, "1 to 60000"},
        {{"port", "COM1", "/dev/ttyS0", "--byte-timeout", "2x"}, "1 to 60000"},
        {{"port", "COM1", "/dev/ttyS0", "--byte-timeout"}, "needs a value"},
        {{"port", "COM1", "/dev/ttyS0", "--echo=1"}, "takes no value"},
        {{"port", "COM1", "/dev/ttyS0", "--check", "crc"}, "none or strict"},
    };
    // Taken once, after the good commands. As the refused ones may change nothing, the same text
    // must hold after each of them.
    const std::string before = w.StoreText();
    for (const Case& c : bad) {
        // The case without a device has just two arguments, so args[2] must not be read there.
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        r = RunSetup(c.args);
        EXPECT_EQ(r.exitCode, 2) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(w.StoreText(), before);
    }
}

// A port's line on the network, and a local line's RS-485 values: written as the
// library reads them back, and refused with exit 2 and the reason when malformed.
TEST(SubsidySetupPort, TakesNetworkLinesAndRs485ValuesAndRefusesMalformedOnes) {
    TestWorld w;
    CapturedRun r = RunSetup({"port", "COM2", "rfc2217://10.0.0.5:4001", "--net-delay", "45"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_EQ(r.err, "") << "a network line is no device that should exist";
    PortStoreSettings p = ReadPortSettings(1);
    EXPECT_EQ(p.path, "rfc2217://10.0.0.5:4001");
    EXPECT_EQ(p.netDelayMs, 45u);
    ASSERT_EQ(RunSetup({"port", "COM4", "tcp://[fd00::20]:4002"}).exitCode, 0);
    EXPECT_EQ(ReadPortSettings(3).path, "tcp://[fd00::20]:4002");
    // No --net-delay was given for COM4, so 30 is the default that the library supplies on
    // reading.
    EXPECT_EQ(ReadPortSettings(3).netDelayMs, 30u);

    r = RunSetup({"port", "COM3", "/dev/ttyUSB0", "--rs485", "rts-after-send",
                  "--rs485-delay-before", "2", "--rs485-delay-after", "100"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    p = ReadPortSettings(2);
    // The RS-485 values come back as the text that was stored, which is why they are compared with
    // strings. Rs485StoreFault judges them, and its empty answer means that it finds nothing
    // wrong.
    EXPECT_EQ(p.rs485Mode, "rts-after-send");
    EXPECT_EQ(p.rs485DelayBefore, "2");
    EXPECT_EQ(p.rs485DelayAfter, "100");
    EXPECT_EQ(Rs485StoreFault(p), "");

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> bad = {
        {{"port", "COM1", "tcp://10.0.0.5"}, "no port after the host (HOST:PORT)"},
        {{"port", "COM1", "udp://10.0.0.5:4001"}, "unknown kind of line"},
        {{"port", "COM1", "rfc2217://10.0.0.5:70000"}, "not a number from 1 to 65535"},
        {{"port", "COM1", "tcp://fd00::20:4002"}, "an IPv6 address goes in brackets"},
        {{"port", "COM1", "tcp://bad_host:4001"}, "is no host name"},
        {{"port", "COM1", "/dev/ttyS0", "--rs485", "on"}, "is not off, rts-on-send or"},
        {{"port", "COM1", "/dev/ttyS0", "--rs485", ""}, "is off, rts-on-send or"},
        {{"port", "COM1", "/dev/ttyS0", "--rs485-delay-after", "101"}, "is not 0 to 100 ms"},
        {{"port", "COM1", "tcp://10.0.0.5:4001", "--rs485", "rts-on-send"}, "for a local line"},
        {{"port", "COM1", "/dev/ttyS0", "--net-delay", "10"}, "for a network line"},
        {{"port", "COM1", "tcp://10.0.0.5:4001", "--net-delay", "1001"}, "from 0 to 1000"},
    };
    const std::string before = w.StoreText();
    for (const Case& c : bad) {
        SCOPED_TRACE(c.args[2] + (c.args.size() > 3 ? " " + c.args[3] : ""));
        r = RunSetup(c.args);
        EXPECT_EQ(r.exitCode, 2) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(w.StoreText(), before);
    }
}

TEST(SubsidySetupWorkstation, WritesTheFileTheServiceReadsItsNameFrom) {
    TestWorld w;
    // A file of the card system's other programs: its other sections and keys stay.
    const std::string file = w.Path("client.ini");
    // The file is written in GBK with CRLF line ends, as the command must keep them. The second
    // section has a Chinese name, so a conversion applied to part of the text would show up in the
    // comparison.
    WriteBytes(file, Utf8ToGbk("[system]\r\nClientName=OLD\r\nServer=db01\r\n[其他]\r\nA=1\r\n"));
    CapturedRun r = RunSetup({"workstation", "食堂一号", "--file", file});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    // Compared as a whole: the name's value is the one difference from the file above, and the
    // neighbouring key, the other section, the order and the line ends stay.
    EXPECT_EQ(ReadBytes(file),
              Utf8ToGbk("[system]\r\nClientName=食堂一号\r\nServer=db01\r\n[其他]\r\nA=1\r\n"));
    TSysData dm;
    // Loads the name through the service's own path, from the store's entry to the file, and
    // leaves it in the global ClientName. The same object is reused below, so each call has to
    // replace the name loaded before.
    dm.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "食堂一号");

    // Again without --file: the file the store already names, unless root runs it
    // (the store is the operators' to change), who must name it.
    r = RunSetup({"workstation", "PC-2"});
    // The two users take different ways to the same result. Root is refused and told which file to
    // name, then repeats the command with it; another user has already succeeded with the first
    // call.
    if (::geteuid() == 0) {
        EXPECT_EQ(r.exitCode, 1) << Described(r);
        EXPECT_NE(r.err.find("give --file " + file), std::string::npos) << r.err;
        r = RunSetup({"workstation", "PC-2", "--file", file});
    }
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    dm.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "PC-2");

    // A store that names no file yet: workstation.ini beside the store.
    TestWorld fresh;
    r = RunSetup({"workstation", "PC-3"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    // The store now records the default path. Without that entry the service would not know where
    // to find the file that was just written.
    EXPECT_EQ(StoredValue("SOFTWARE\\Corvane\\spath", "path"), fresh.Path("workstation.ini"));
    dm.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "PC-3");

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // The last case has a well-formed command line and fails while writing, hence exit 1. It
    // treats the plain file workstation.ini as a folder, which the system refuses to root as well,
    // so the result does not depend on who runs the tests.
    const std::vector<Case> bad = {
        {{"workstation", ""}, 2, "must not be empty"},
        {{"workstation", " PC"}, 2, "blank"},
        {{"workstation", "PC\xF0\x9F\x98\x80"}, 2, "GBK"},
        {{"workstation", "PC", "--file", "client.ini"}, 2, "absolute path"},
        {{"workstation", "PC", "--file", fresh.Path("workstation.ini/x.ini")},
         1,
         "Unable to write to"},
    };
    const std::string before = fresh.StoreText();
    for (const Case& c : bad) {
        SCOPED_TRACE(c.args[1]);
        r = RunSetup(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(fresh.StoreText(), before) << "the store names a file that was not written";
    }
}

// Root's command writes only what its command line or its own defaults name, never
// through a link, and never over a file of another kind: the store's values and the
// site's folders are the operators' to change.
TEST(SubsidySetupAsRoot, WritesNoFileAnOperatorPointsItAt) {
    if (::geteuid() != 0) GTEST_SKIP() << "what root's command writes";
    struct Case {
        const char* name;
        // Lays the trap in a new world and returns the command that should not fall into it. It
        // runs before the files are recorded, so its own preparations count as the state to keep.
        std::function<std::vector<std::string>(TestWorld&)> prepare;  // gives the command
        std::string says;
    };
    // Real content of a system file, read once. The commands work on copies of it inside the
    // test's folder.
    const std::string passwd = ReadBytes("/etc/passwd");
    // A file the command must leave alone, here a copy of /etc/passwd.
    auto victim = [&](TestWorld& w) {
        // Creates the copy and gives its path. Each call writes into the world passed in, so the
        // cases do not share a file.
        const std::string v = w.Path("passwd");
        WriteBytes(v, passwd);
        return v;
    };
    const std::vector<Case> cases = {
        {"the store names another file",
         [&](TestWorld& w) {
             w.SetStoreStrings("SOFTWARE\\Corvane\\spath", {{"path", victim(w)}});
             return std::vector<std::string>{"workstation", "PC-1"};
         },
         "run as root, subsidy-setup writes only the file its command line names"},
        {"a file that is no INI file",
         [&](TestWorld& w) {
             return std::vector<std::string>{"workstation", "PC-1", "--file", victim(w)};
         },
         "is not a workstation settings file (line 1"},
        {"the default workstation file is a link",
         [&](TestWorld& w) {
             ::symlink(victim(w).c_str(), w.Path("workstation.ini").c_str());
             return std::vector<std::string>{"workstation", "PC-1"};
         },
         "is a symbolic link"},
        {"the default workstation file has another name",
         [&](TestWorld& w) {
             // A hard link is no link to the eye of a path check: both names are equal entries for
             // one file. It is recognised by the link count, here 2, and writing through
             // workstation.ini would change other.ini as well.
             const std::string v = w.Path("other.ini");
             WriteBytes(v, "[system]\r\nClientName=X\r\n");
             ::link(v.c_str(), w.Path("workstation.ini").c_str());
             return std::vector<std::string>{"workstation", "PC-1"};
         },
         "has 2 names (hard links)"},
        {"a FIFO",
         [&](TestWorld& w) {
             ::mkfifo(w.Path("fifo.ini").c_str(), 0600);
             // Opening a FIFO normally waits for a partner at the other end, and there is none
             // here. A command that simply opened the path would hang instead of refusing.
             return std::vector<std::string>{"workstation", "PC-1", "--file", w.Path("fifo.ini")};
         },
         "is not a plain file (a FIFO)"},
        {"the store is a link",
         [&](TestWorld& w) {
             // Here the store itself is the link, so the port command has to refuse before it
             // writes any setting. The target is a valid empty store, so its content gives no
             // other reason to refuse.
             const std::string real = w.Path("real.reg");
             WriteBytes(real, "REGEDIT4\n");
             ::symlink(real.c_str(), w.StoreFile().c_str());
             return std::vector<std::string>{"port", "COM1", "/dev/ttyUSB0"};
         },
         "is a symbolic link"},
        {"a database built over a file that is none",
         [&](TestWorld& w) {
             // --replace permits the loss of an existing database, and this shows how far that
             // goes: the file must be a database in the first place.
             return std::vector<std::string>{"create-database", victim(w), "--replace"};
         },
         "is not an SQLite database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld w;
        const std::vector<std::string> command = c.prepare(w);
        std::map<std::string, std::string> before;
        // The test for a plain file follows symbolic links, so a link to one is recorded with the
        // bytes of its target. The FIFO is left out, as reading it would block.
        for (const auto& entry : std::filesystem::directory_iterator(w.Dir()))
            if (entry.is_regular_file()) before[entry.path()] = ReadBytes(entry.path());
        const CapturedRun r = RunSetup(command);
        EXPECT_EQ(r.exitCode, 1) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (const auto& [path, bytes] : before) EXPECT_EQ(ReadBytes(path), bytes) << path;
    }
}

// Follows one database through its life: built with sample data, opened through the stored
// connection, protected against a second build, then replaced. Later steps rely on the file that
// earlier ones left.
TEST(SubsidySetupCreateDatabase, BuildsWithTheServicesBuilderAndUsesItOnRequest) {
    TestWorld w;
    const std::string db = w.Path("corvane.db");
    CapturedRun r = RunSetup({"create-database", db, "--sample", "--use"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_EQ(CountRows(db, "ComStationList WHERE slKind = 3"), 8);
    EXPECT_EQ(CountRows(db, "ComClient WHERE ClientName = 'DEMO-PC'"), 1);
    // A count of 0 means that no procedure was entered without a body. The check is repeated after
    // the rebuild.
    EXPECT_EQ(CountRows(db, "sysProcedure WHERE procBody = ''"), 0);
    ConnectionSettings s = Stored();
    EXPECT_EQ(s.Provider, "SQLite");
    EXPECT_EQ(s.DataSource, db);
    EXPECT_EQ(s.InitialCatalog, "Corvane");
    EXPECT_EQ(s.UserID, "sa");
    EXPECT_EQ(s.Password, "");
    sql::Connection c;
    // The order of these arguments is not that of the settings above: integrated security comes
    // second, before the data source.
    c.SetConnectionString(BuildConnectionString(s.Provider, s.IntegratedSecurity, s.DataSource,
                                                s.InitialCatalog, s.UserID, s.Password));
    EXPECT_NO_THROW(c.Open());
    // Closed before the file is read byte for byte and then rebuilt, so that an open connection
    // plays no part in either step.
    c.Close();

    // An existing database may hold the site's payments: never replaced unasked.
    const std::string before = ReadBytes(db);
    r = RunSetup({"create-database", db});
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    EXPECT_NE(r.err.find("--replace"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(db), before);
    r = RunSetup({"create-database", db, "--replace"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    // The sample build had put DEMO-PC into this table, so 0 rows show that the old content is
    // gone and not merely added to.
    EXPECT_EQ(CountRows(db, "ComClient"), 0) << "rebuilt without the sample data";
    EXPECT_EQ(CountRows(db, "sysProcedure WHERE procBody = ''"), 0);

    r = RunSetup({"create-database", w.Path("no-such-folder/corvane.db")});
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;

    // In the operators' shared folder every operator's service must write it.
    const std::string shared = w.Path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // mkdir's mode is cut down by the process's umask, chmod's is not, so the exact mode is set in
    // a second step. In 02775 the leading 2 is the set-group-id bit, through which new files take
    // the folder's group.
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    r = RunSetup({"create-database", shared + "/corvane.db"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    // Group members can write the file and others get nothing. The database built in this folder
    // must end with this mode whatever the umask is.
    EXPECT_EQ(ModeOf(shared + "/corvane.db"), 0660u);
}

TEST(SubsidySetupShow, GivesTheSettingsAndThePasswordOnlyAsSetOrNot) {
    TestWorld w;
    ASSERT_EQ(RunSetup({"connection", "--provider", "SQLOLEDB.1", "--server", "db01", "--database",
                        "Corvane", "--user", "sa", "--encrypt", "request"},
                       "Geheim-99\n")
                  .exitCode,
              0);
    ASSERT_EQ(RunSetup({"workstation", "PC-7"}).exitCode, 0);
    ASSERT_EQ(RunSetup({"port", "COM2", "/dev/ttyUSB1", "--echo"}).exitCode, 0);
    const CapturedRun r = RunSetup({"show"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    // The lines are compared with their column spacing and line end. That makes "set\n" in the
    // password's line exact, since "not set" would not fit after the same blanks. COM1 was not
    // stored and appears as the default.
    for (const char* line : {"  Data Source          db01\n", "  Password             set\n",
                             "  Encrypt              request\n", "  ClientName           PC-7\n",
                             "  COM1                 /dev/ttyS0 (default)\n",
                             "  COM2                 /dev/ttyUSB1, echo\n",
                             "password cipher key: the built-in default\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("Geheim-99"), std::string::npos) << r.out;
    // The enciphered form is kept back too, as anyone with the cipher key could turn it into the
    // password. If nothing had been stored, this search for an empty text would succeed at
    // position 0 and the test would fail.
    EXPECT_EQ(r.out.find(StoredValue(kConnKey, "Password")), std::string::npos)
        << "show gave the enciphered form";

    // Show changes nothing, even where the keys do not exist yet.
    TestWorld empty;
    empty.WriteStoreText("REGEDIT4\n");
    // With no connection stored, show still succeeds and says that the data-server dialog will be
    // used. It must not create the keys it looks for.
    const CapturedRun none = RunSetup({"show"});
    EXPECT_EQ(none.exitCode, 0) << Described(none);
    EXPECT_NE(none.out.find("data-server dialog"), std::string::npos) << none.out;
    EXPECT_EQ(empty.StoreText(), "REGEDIT4\n") << "show wrote the store";
}

// What the command used to take silently, each refused with what to do, and the
// store left as it was.
TEST(SubsidySetupRefusals, SaysWhatIsWrongAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs commands as another user";
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(TestWorld&)> command;
        std::string input;
        int exitCode;
        std::string says;
        // Both switches default to false, so a case names them just where it needs them. asNobody
        // runs the command as another user; noStore leaves out the prepared store.
        bool asNobody = false;
        bool noStore = false;
    };
    // Wraps a fixed command line as a function that ignores its world, for the cases that need no
    // file prepared. The inner lambda holds its own copy of the arguments, because it is called
    // long after this one has returned.
    auto fixed = [](std::vector<std::string> args) { return [args](TestWorld&) { return args; }; };
    // A complete SQL Server connection except for the password, so that what standard input gives
    // decides the result.
    auto server = [](std::vector<std::string> more) {
        std::vector<std::string> args = {"connection", "--server", "db01",
                                         "--database", "Corvane",  "--provider",
                                         "SQLOLEDB.1", "--user",   "sa"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // An empty line and no input at all are different mistakes: "\n" is a password typed as empty
    // and leads to --empty-password, while "" means that nothing was supplied, for example by a
    // broken pipe. Each has its own message.
    const std::vector<Case> cases = {
        {"a misspelt provider",
         fixed({"connection", "--provider", "SQLlite", "--server", "/var/lib/c.db", "--database",
                "C", "--user", "sa"}),
         "", 2, "--provider \"SQLlite\" is none of SQLite (the embedded database), SQLOLEDB.1"},
        {"an unknown provider",
         fixed({"connection", "--provider", "Foo", "--server", "db01", "--database", "C", "--user",
                "sa"}),
         "pw\n", 2, "is none of SQLite"},
        {"an empty password", fixed(server({})), "\n", 1, "--empty-password"},
        {"no password at all on standard input", fixed(server({})), "", 1,
         "standard input gave no password"},
        {"a device without line settings", fixed({"port", "COM1", "/dev/null"}), "", 1,
         "/dev/null is a device without line settings"},
        {"a plain file as the device",
         [](TestWorld& w) {
             WriteBytes(w.Path("plain"), "x");
             return std::vector<std::string>{"port", "COM1", w.Path("plain")};
         },
         "", 1, "is a plain file, not a serial device"},
        {"a folder as the device",
         [](TestWorld& w) {
             return std::vector<std::string>{"port", "COM2", w.Dir()};
         },
         "", 1, "is a folder, not a serial device"},
        {"show without a store", fixed({"show"}), "", 1, "there is no store", false, true},
        {"show of a store this user may not read", fixed({"show"}), "", 1,
         "this user may not read the store", true},
        {"an operators' group that does not exist",
         fixed({"check", "--operators", "corvane-no-such-group"}), "", 2,
         "there is no group \"corvane-no-such-group\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWorld w;
        if (!c.noStore) WriteKnownStore(w);
        const std::string before = c.noStore ? "" : w.StoreText();
        RunOptions o;
        if (c.asNobody) o.uid = o.gid = kNobody;
        const CapturedRun r = RunSetup(c.command(w), c.input, o);
        EXPECT_EQ(r.exitCode, c.exitCode) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Standard output must be empty, so a script that reads it does not take a refused command
        // for a completed one.
        EXPECT_EQ(r.out, "") << "a refusal printed what it did not do";
        if (c.noStore)
            EXPECT_FALSE(FileExists(w.StoreFile()));
        else
            EXPECT_EQ(w.StoreText(), before);
    }
}

// What needs its flag is taken with it.
TEST(SubsidySetupRefusals, TakesWhatItsFlagAsksFor) {
    TestWorld w;
    // The flag settles the password, so "not-read" on standard input must not end up in the store.
    // The provider is accepted in small letters and kept as it was typed.
    CapturedRun r = RunSetup({"connection", "--provider", "sqloledb", "--server", "db01",
                              "--database", "C", "--user", "sa", "--empty-password"},
                             "not-read\n");
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_EQ(Stored().Password, "");
    EXPECT_EQ(Stored().Provider, "sqloledb");

    // Without --force this same device is refused in the table above. With it the path is stored,
    // and the warning on standard error still says so.
    r = RunSetup({"port", "COM1", "/dev/null", "--force"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_EQ(ReadPortSettings(0).path, "/dev/null");
    EXPECT_NE(r.err.find("stored as --force asks"), std::string::npos) << r.err;
}

// Run by a user outside the operators' group, check says so and nothing else: what it
// would find after that speaks for a user who does not run the service.
TEST(SubsidySetupCheck, StopsForAUserOutsideTheOperators) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TestWorld w;
    ::chmod(w.Dir().c_str(), 0755);
    RunOptions o;
    o.uid = o.gid = kNobody;
    const CapturedRun r = RunSetup({"check", "--operators", "root"}, "", o);
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    // rfind with start position 0 can match at the beginning alone, so this tests that the output
    // starts with the text.
    EXPECT_EQ(
        r.out.rfind("[FAIL] operators: this user (nobody) is not in the operators' group root", 0),
        0u)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// A site that check finds good: the sample database, its workstation, its eight
// terminals simulated on the port, and a stand-in for the installed service with the
// right to set the clock. Each part can then be broken in turn.
struct GoodSite {
    // Builds the site with the program's own commands, database first and the port last. EXPECT is
    // used because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor; a failed step therefore shows up again in the test that uses the site.
    GoodSite() {
        db = world.Path("corvane.db");
        EXPECT_EQ(RunSetup({"create-database", db, "--sample", "--use"}).exitCode, 0);
        // Works for root without --file because the store names no workstation file yet, so the
        // default beside the store is used.
        EXPECT_EQ(RunSetup({"workstation", "DEMO-PC"}).exitCode, 0);
        EXPECT_EQ(RunSetup({"port", "COM1", sim.DevicePath()}).exitCode, 0);
        // The operator (nobody) may open the line.
        ::chmod(sim.DevicePath().c_str(), 0666);
        service = world.Path("subsidy-service");
        // The check looks at the file, its rights and its capability, so a small harmless program
        // can take the service's place.
        std::filesystem::copy_file("/bin/true", service);
        ::chmod(service.c_str(), 0755);
        // Remembers whether the capability could be set, which needs privileges. A test that
        // expects a fully good site skips itself when this is false.
        capable = GiveClockRight(service);
    }
    // The body of a destructor runs before the members are destroyed, so a held line is closed
    // while the simulator behind it still exists.
    ~GoodSite() {
        if (held >= 0) kmline::CloseLine(held);
    }

    // cap_sys_time, permitted and effective (vfs_cap_data revision 2).
    static bool GiveClockRight(const std::string& path) {
        const uint8_t cap[20] = {0x01, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0,
                                 0,    0, 0, 0,    0, 0, 0, 0,    0, 0};
        return ::setxattr(path.c_str(), "security.capability", cap, sizeof cap, 0) == 0;
    }

    // A group of its own, so that this machine's operators' group (a package test may
    // have made one) is none of the check's business here.
    CapturedRun Check(RunOptions o = {}) {
        return RunSetup({"check", "--service", service, "--operators", kTestOperators}, "", o);
    }

    // Static because it is called in the initializer of sim, before the constructor's body has
    // run. The loop adds the pairs "1:1" to "8:8", bus address before station number, which agrees
    // with the roster of the sample database.
    static std::vector<std::string> SampleTerminals() {
        std::vector<std::string> args = {"--baud", "19200"};
        for (int n = 1; n <= 8; ++n)
            args.insert(args.end(), {"--terminal", std::to_string(n) + ":" + std::to_string(n)});
        return args;
    }

    // Members are built in this order and destroyed in reverse. The simulator must be running
    // before the constructor's body asks it for its device path.
    TestWorld world;
    TermsimProcess sim{SampleTerminals()};
    std::string db;
    std::string service;
    bool capable = false;
    // -1 means that no line is held. A case that opens one stores the descriptor here and leaves
    // closing it to the destructor.
    int held = -1;  // a line held open by "another program"
};

// Gives the text from the first match to the end of its line, or an empty string without a match,
// in which a later search finds nothing and fails. On a last line without a line feed the length
// becomes huge and substr stops at the end of the text.
std::string LineOf(const std::string& out, const std::string& start) {
    const size_t at = out.find(start);
    if (at == std::string::npos) return {};
    return out.substr(at, out.find('\n', at) - at);
}

TEST(SubsidySetupCheck, FindsAGoodSiteGood) {
    GoodSite site;
    // Without the capability the clock check rightly fails, so this machine cannot produce the
    // result the test is about.
    if (!site.capable) GTEST_SKIP() << "this user cannot give a file capabilities";
    const CapturedRun r = site.Check();
    EXPECT_EQ(r.exitCode, 0) << Described(r);
    size_t lines = 0;
    // Walks through the output by line starts: each step jumps behind the next line feed and
    // counts one line. For two lines of 9 characters, at takes the values 0 and 9 and the loop
    // ends at 18 with lines at 2.
    for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1, ++lines)
        EXPECT_EQ(r.out.compare(at, 6, "[ok]  "), 0) << r.out.substr(at, r.out.find('\n', at) - at);
    // The number is fixed so that a check which silently drops out is noticed; the loop above
    // would accept any number of good lines.
    EXPECT_EQ(lines, 9u) << r.out;
    EXPECT_NE(LineOf(r.out, "[ok]   COM1 " + site.sim.DevicePath() + ": every operator may open it")
                  .find("nobody"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("DEMO-PC (from " + site.world.Path("workstation.ini") + ") is client number 1"),
        std::string::npos)
        << r.out;
    // LineOf gives the first match. Of the lines that begin with this port, the first must be the
    // one that lists the stations and their speed.
    EXPECT_NE(LineOf(r.out, "[ok]   COM1 " + site.sim.DevicePath())
                  .find("stations 1, 2, 3, 4, 5, 6, 7, 8 at 19200 baud"),
              std::string::npos)
        << r.out;
}

TEST(SubsidySetupCheck, NamesEachBrokenPartAndHowToMendIt) {
    struct Case {
        const char* name;
        // Does the damage after the site is complete. The two functions below are also called with
        // the site, because device and service paths are not known until it exists.
        std::function<void(GoodSite&)> breakIt;
        std::function<std::string(GoodSite&)> line;  // the start of the line that must fail
        std::function<std::string(GoodSite&)> says;
    };
    // Turns a fixed text into such a function, for the lines and messages that do not depend on
    // the site.
    auto text = [](std::string t) { return [t](GoodSite&) { return t; }; };
    const std::vector<Case> cases = {
        {"no store", [](GoodSite& s) { std::filesystem::remove(s.world.StoreFile()); },
         text("[FAIL] store:"), text("there is no store")},
        {"a password written by hand",
         [](GoodSite& s) {
             s.world.SetStoreStrings(kConnKey, {{"Password", "secret"}});
         },
         text("[FAIL] connection:"), text("not 32 hexadecimal digits")},
        {"a password stored under another cipher key",
         [](GoodSite& s) {
             // Well formed, so it passes the test for hexadecimal digits that stops the case
             // above, but made with a key that the store does not name. Just the deciphering can
             // reveal it.
             s.world.SetStoreStrings(
                 kConnKey,
                 {{"Password", EncodeStoredPassword("secret", {1, 2, 3, 4, 5, 6, 7, 8})}});
         },
         text("[FAIL] connection:"), text("another key")},
        {"no database file", [](GoodSite& s) { std::filesystem::remove(s.db); },
         text("[FAIL] connection:"),
         [](GoodSite& s) { return "subsidy-setup create-database " + s.db; }},
        {"a workstation the card system does not know",
         [](GoodSite&) {
             // An ASSERT inside this lambda leaves the lambda and not the test. After a failure
             // the check still runs and its expectations fail as well.
             ASSERT_EQ(RunSetup({"workstation", "NOBODY"}).exitCode, 0);
         },
         text("[FAIL] workstation:"), text("NOBODY is not in the card system's table ComClient")},
        {"no such device",
         [](GoodSite&) {
             ASSERT_EQ(RunSetup({"port", "COM1", "/dev/corvane-no-such-tty"}).exitCode, 0);
         },
         text("[FAIL] COM1 /dev/corvane-no-such-tty:"), text("does not exist")},
        {"a device held by another program",
         [](GoodSite& s) {
             // Held in the test's process, which is another program from the point of view of the
             // check. The line stays open until the site is destroyed, after the check has run.
             s.held = kmline::OpenLine(s.sim.DevicePath(), 19200).fd;
             ASSERT_GE(s.held, 0);
         },
         [](GoodSite& s) { return "[FAIL] COM1 " + s.sim.DevicePath() + ":"; },
         text("held by another program")},
        {"no right to set the clock",
         [](GoodSite& s) { ::removexattr(s.service.c_str(), "security.capability"); },
         text("[FAIL] clock:"),
         [](GoodSite& s) { return "as root: setcap cap_sys_time+ep " + s.service; }},
        {"a terminal that does not answer",
         [](GoodSite& s) { ASSERT_TRUE(s.sim.CommandSync("fault 8 silent")); },
         [](GoodSite& s) { return "[FAIL] COM1 " + s.sim.DevicePath() + ":"; },
         text("no answer from stations 8")},
        {"replies that fail the strict check of a strict port",
         [](GoodSite& s) {
             // The port has to be strict first: with the check off the same bad replies are
             // reported as a reason to leave it off, as a test below shows.
             ASSERT_EQ(RunSetup({"port", "COM1", s.sim.DevicePath(), "--check", "strict"}).exitCode,
                       0);
             // A bit of the reply's payload: its check bytes no longer add up.
             ASSERT_TRUE(s.sim.CommandSync("fault 3 flip 96"));
         },
         text("[FAIL] COM1 reply check:"),
         text("strict, but the replies of stations 3 fail it (check sum)")},
        {"a terminal in alarm", [](GoodSite& s) { ASSERT_TRUE(s.sim.CommandSync("status 3 1")); },
         [](GoodSite& s) { return "[FAIL] COM1 " + s.sim.DevicePath() + ":"; },
         text("terminals that report a fault: station 3 in alarm (设备报警)")},
        {"a line the operators may not open",
         [](GoodSite& s) { ::chmod(s.sim.DevicePath().c_str(), 0600); },
         [](GoodSite& s) { return "[FAIL] COM1 " + s.sim.DevicePath() + ":"; },
         text("the group of the device, who may not open it: ")},
        {"no service", [](GoodSite& s) { std::filesystem::remove(s.service); },
         text("[FAIL] program:"), [](GoodSite& s) { return "no service at " + s.service; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each case, since the damage is not undone. It also keeps one fault from
        // hiding the next.
        GoodSite site;
        c.breakIt(site);
        const CapturedRun r = site.Check();
        EXPECT_EQ(r.exitCode, 1) << Described(r);
        const std::string line = LineOf(r.out, c.line(site));
        EXPECT_NE(line.find(c.says(site)), std::string::npos) << r.out;
        // The advice stands on the same line as the fault, so it is looked for there and not in
        // the whole output, where it could belong to another one.
        EXPECT_NE(line.find("Mend: "), std::string::npos) << line;
    }
}

// What check makes of the port's reply check: whether the terminals' replies pass
// the strict check, and whether it is on.
TEST(SubsidySetupCheck, ReportsWhetherTheRepliesPassTheStrictCheck) {
    struct Case {
        const char* check;  // the port's COM1Check
        const char* fault;  // termsim's, or none
        std::string says;
    };
    // Three of the four combinations give an [ok] line and stand here. The fourth, a strict port
    // with failing replies, is a fault and is covered among the broken parts above.
    const std::vector<Case> cases = {
        {"none", "",
         "none; every reply passes the strict check, which can be switched on: "
         "subsidy-setup port COM1 "},
        {"strict", "", "strict, and every reply passes it"},
        {"none", "fault 5 flip 96",
         "none, and so it stays: the replies of stations 5 would fail the strict check (check "
         "sum)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.check) + " " + c.fault);
        GoodSite site;
        // The check is named in each case, even for "none", because the port command keeps the
        // stored value when the option is left out.
        ASSERT_EQ(RunSetup({"port", "COM1", site.sim.DevicePath(), "--check", c.check}).exitCode,
                  0);
        // Tests the first character: an empty text starts with its terminating zero, so no fault
        // command is sent for it.
        if (*c.fault) ASSERT_TRUE(site.sim.CommandSync(c.fault));
        // A card at a terminal while check polls it: nothing is issued or paid.
        ASSERT_TRUE(site.sim.CommandSync("card 1 1001 --balance 2350 --count 12"));
        const CapturedRun r = site.Check();
        // Looks at this one line and not at the exit code, so the result does not depend on
        // whether the test could give the service its clock right.
        EXPECT_NE(LineOf(r.out, "[ok]   COM1 reply check: ").find(c.says), std::string::npos)
            << r.out;
        // The card lies at terminal 1 during the whole check and would be entitled to a service.
        // Polling must stay a question, without the step that moves money.
        EXPECT_EQ(TermsimProcess::JsonInt(site.sim.State("1"), "payments"), 0)
            << "check paid a card: " << site.sim.State("1");
    }
}

// A port behind a device server: check says it connects, the speed an RFC 2217 server
// confirmed and one poll's time there and back, and polls its terminals as on a local
// line; with the server gone, that it does not connect and what to look at.
TEST(SubsidySetupCheck, ReportsANetworkLineTheSpeedItsServerConfirmedAndOnePoll) {
    GoodSite site;
    // The device server stands in front of the simulator's terminal. The site's port is then moved
    // from the local device to the server's address, while the terminals behind it remain the
    // same.
    Ser2netProcess server(site.world.Dir(), {{site.sim.DevicePath(), Ser2netProcess::rfc2217}});
    ASSERT_EQ(RunSetup({"port", "COM1", server.Address(0), "--check", "strict"}).exitCode, 0);
    CapturedRun r = site.Check();
    const std::string line = LineOf(r.out, "[ok]   COM1 " + server.Address(0) + ": ");
    EXPECT_NE(line.find("connects (stations 1, 2, 3, 4, 5, 6, 7, 8 at 19200 baud), the server "
                        "confirmed 19200 baud, one poll of station 1 there and back in "),
              std::string::npos)
        << r.out;
    EXPECT_NE(LineOf(r.out, "[ok]   COM1 reply check: ").find("strict, and every reply passes it"),
              std::string::npos)
        << r.out;

    // The second run uses the same store with the server stopped, so the difference in the report
    // comes from the network alone. A closed port on the local machine refuses at once.
    server.Kill();
    r = site.Check();
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(LineOf(r.out, "[FAIL] COM1 " + server.Address(0) + ": ")
                  .find("does not connect (stations 1, 2, 3, 4, 5, 6, 7, 8 at 19200 baud): not "
                        "connected: " +
                        server.Address(0) + " (cannot connect to 127.0.0.1 port " +
                        std::to_string(server.Port(0)) +
                        ": Connection refused). Mend: check "
                        "that the device server is on and reachable, and that this port of it "
                        "speaks RFC 2217"),
              std::string::npos)
        << r.out;
}

// RS-485 mode that the driver refuses (a pseudo-terminal does): check says so, and the
// terminals are still polled.
TEST(SubsidySetupCheck, SaysWhenTheDriverRefusesRs485Mode) {
    GoodSite site;
    ASSERT_EQ(RunSetup({"port", "COM1", site.sim.DevicePath(), "--rs485", "rts-on-send"}).exitCode,
              0);
    const CapturedRun r = site.Check();
    // The reason is taken from strerror and not written out, so the comparison follows the C
    // library's own wording. ENOTTY is what a device answers to a request it does not know.
    EXPECT_NE(LineOf(r.out, "[FAIL] COM1 RS-485: ")
                  .find(std::string("the driver refuses RS-485 mode (") + std::strerror(ENOTTY) +
                        "); the line works without it. Mend: subsidy-setup port COM1 "),
              std::string::npos)
        << r.out;
    // Any text here will do: a line about the replies exists just when terminals were polled,
    // which shows that the refused mode did not stop the rest.
    EXPECT_NE(LineOf(r.out, "[ok]   COM1 reply check: "), "") << r.out;
}

// A site on SQL Server: check logs in as the service does, and a refused login comes
// back with the server's answer and without the password.
TEST(SubsidySetupCheck, LogsInToSqlServerAndGivesTheServersAnswer) {
    TdsServerOptions options;
    options.password = "Kantine-2026";
    TdsServer server(options);
    // The site starts on its embedded database. connect() then overwrites the stored connection,
    // while the workstation and port settings stay and must fit the roster that the SQL server
    // gives.
    GoodSite site;
    // Host and port are joined by a comma, the form that SQL Server's data sources use.
    const std::string serverName = "127.0.0.1," + std::to_string(server.Port());
    // The server's name and user stay the same in both calls, so a correct and a wrong password
    // are the one difference between the two halves of the test.
    auto connect = [&](const std::string& password) {
        const CapturedRun r = RunSetup({"connection", "--provider", "SQLOLEDB.1", "--server",
                                        serverName, "--database", "Corvane", "--user", "sa"},
                                       password + "\n");
        ASSERT_EQ(r.exitCode, 0) << Described(r);
    };

    connect("Kantine-2026");
    CapturedRun r = site.Check();
    EXPECT_NE(LineOf(r.out, "[ok]   connection:")
                  .find("connected to database Corvane on " + serverName + " as sa"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("DEMO-PC (from " + site.world.Path("workstation.ini") + ") is client number 1"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[ok]   terminals: 8 on 1 port"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Kantine-2026"), std::string::npos) << r.out;

    connect("Wrong-Password-9");
    r = site.Check();
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    const std::string line = LineOf(r.out, "[FAIL] connection:");
    EXPECT_NE(line.find("cannot connect to database Corvane on " + serverName), std::string::npos)
        << r.out;
    // The server's own words must come through. A general message about a failed connection would
    // send the reader to look at the network instead of the password.
    EXPECT_NE(line.find("Login failed"), std::string::npos) << line;
    EXPECT_EQ(r.out.find("Wrong-Password-9"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Wrong-Password-9"), std::string::npos) << r.err;
    // The mark [--] is neither good nor failed. The roster comes from the database, so without a
    // login there is nothing to judge the terminals by.
    EXPECT_NE(r.out.find("[--]   terminals:"), std::string::npos) << r.out;
}

// What this user may do is what the service run by this user may do.
TEST(SubsidySetupCheck, SpeaksForTheUserWhoRunsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    GoodSite site;
    // The store is owner-only (root's): an operator cannot read it.
    ::chmod(site.world.Dir().c_str(), 0755);
    // The folder was opened to others above, so this user can reach the store's path and is
    // stopped by the file's own mode. That makes "may not read" the right reason, not a path that
    // seems absent.
    RunOptions o;
    o.uid = o.gid = kNobody;
    const CapturedRun r = site.Check(o);
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    const std::string store = LineOf(r.out, "[FAIL] store:");
    EXPECT_NE(store.find("may not read " + site.world.StoreFile()), std::string::npos) << r.out;
    EXPECT_NE(store.find(std::string("as root: usermod -aG ") + kTestOperators), std::string::npos)
        << store;
    // The same user is also refused the right to write in the folder. The check carries on past
    // the store, so both faults appear in one run.
    EXPECT_NE(LineOf(r.out, "[FAIL] program:").find("may not write " + site.world.Dir()),
              std::string::npos)
        << r.out;
}

// The embedded database's roster, set up with the setup command alone: an empty
// database, this PC and one terminal, and the service, started from the store as the
// program starts it, serves the terminal and pays a card once.
TEST(SubsidySetupRoster, FromAnEmptyDatabaseToAPaidCard) {
    TestWorld w;
    const std::string ledger = w.Path("ledger.jsonl");
    // The simulated terminal has bus address 1 and station number 5. The two differ on purpose, so
    // a mix-up between them anywhere on the way to the record would show.
    TermsimProcess sim({"--terminal", "1:5", "--ledger", ledger});
    const std::string db = w.Path("corvane.db");
    // The order matters: the database must exist before rows go into it, "client add" enters the
    // workstation named just before, and a terminal is refused until that entry exists.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"create-database", db, "--use"},
             {"workstation", "CANTEEN-1"},
             {"client", "add"},
             {"terminal", "add", "5", "--address", "1", "--port", "COM1", "--speed", "19200"},
             {"port", "COM1", sim.DevicePath(), "--check", "strict"},
         }) {
        const CapturedRun r = RunSetup(command);
        ASSERT_EQ(r.exitCode, 0) << command[0] << " " << Described(r);
    }
    // The card system's side: a cardholder whose card is due 12.34 this month.
    SqliteFile file(db);
    // The card's id 4660 and person 1 tie these three rows together, and the plan is for the
    // current month in local time. The simulator later presents a card with the same id.
    file.Exec("insert into ComPersonInfo (piID, piName) values (1, '张三')");
    file.Exec(
        "insert into ComSmartCard (scCardID, scCardNo, piID, scStatus) values (4660, "
        "'NO4660', 1, 0)");
    file.Exec(
        "insert into spSubsidyPlan (piID, spDate, spPlanMoney) values (1, strftime('%Y-%m', "
        "'now', 'localtime'), 12.34)");

    // The stored connection opens: the data-server dialog is never asked.
    struct NoDialog : DataServerDialog {
        int shown = 0;
        // The comma operator counts the call and then returns false, which tells the start that
        // the operator gives up. If the stored connection did not work, the start would fail
        // quickly instead of waiting.
        bool Show(DataServerEntries&) override { return ++shown, false; }
    } dialog;
    // The recorded messages are shared by the whole test process. Without this, those of an
    // earlier test would count as messages of this start.
    ClearRecordedMessages();
    {
        ServiceLifetime service;
        ServiceStart start;
        start.dialog = &dialog;
        SteppingClock clock(LocalNow());
        start.clock = &clock;
        start.executablePath = w.Path("subsidy-service");
        ASSERT_EQ(service.Start(std::move(start)), StartResult::Started);
        EXPECT_EQ(dialog.shown, 0);
        EXPECT_EQ(RecordedMessages(), std::vector<std::string>{}) << "the start showed a message";
        EXPECT_EQ(ClientNo, 1);
        RecordingDisplay display;
        ASSERT_TRUE(service.FirstShowing(&display, nullptr));
        // Checked after FirstShowing, which is the step that brings the roster into SubStations
        // and starts the service's work. One row was added, so one station with number 5 is
        // expected.
        ASSERT_EQ(SubStations.size(), 1u);
        EXPECT_EQ(SubStations[0].StationNo, 5);
        ASSERT_TRUE(sim.Command("card 1 4660 --balance 10000 --count 5 --month 0"));
        // Waits for an acknowledgement at the terminal before polling is stopped. Stopping after
        // the payment but before its acknowledgement would leave the exchange half done and the
        // counts below uncertain.
        ASSERT_TRUE(sim.WaitForState(
            "1", [](const std::string& s) { return TermsimProcess::JsonInt(s, "acks") >= 1; }));
        service.StopPolling();
    }
    const auto payments = TermsimProcess::LedgerEvents(ledger, "payment");
    ASSERT_EQ(payments.size(), 1u);
    // The terminal's ledger counts in hundredths: the planned 12.34 is 1234.
    EXPECT_EQ(TermsimProcess::JsonInt(payments[0], "amount"), 1234);
    // The database keeps the sum as a decimal number, so it is multiplied by 100 and rounded
    // before comparing; 12.34 has no exact binary form. Ledger and record together show that the
    // card was paid once and that it was written down once.
    EXPECT_EQ(file.Int("select count(*) from spSubsidyRecord where srStationNo = 5 and scCardID = "
                       "4660 and round(srCost * 100) = 1234"),
              1);
}

// What the roster commands write is what the service's roster load takes, and what
// it would refuse (or serve wrongly) they refuse, each with what to do.
TEST(SubsidySetupRoster, KeepsTheRosterToTheServicesRules) {
    TestWorld w;
    const std::string db = w.Path("corvane.db");
    auto run = [](std::vector<std::string> args) { return RunSetup(std::move(args)); };
    ASSERT_EQ(run({"create-database", db, "--use"}).exitCode, 0);
    ASSERT_EQ(run({"workstation", "CANTEEN-1"}).exitCode, 0);

    // Before the workstation is in ComClient, no terminal can be added.
    CapturedRun r =
        run({"terminal", "add", "1", "--address", "1", "--port", "COM1", "--speed", "19200"});
    // The number 1 would be free and the line valid; what is absent is the owner. A terminal row
    // carries its workstation's client number, and there is none yet.
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    EXPECT_NE(r.err.find("subsidy-setup client add"), std::string::npos) << r.err;

    ASSERT_EQ(run({"client", "add", "--number", "7"}).exitCode, 0);
    // Each row is station, bus address, port and speed. Stations 1 and 3 share address 1, which is
    // allowed because they are on different ports, and "com2" is written in small letters to show
    // that the name is normalised.
    for (const auto& t : std::vector<std::vector<std::string>>{
             {"1", "1", "COM1", "19200"}, {"2", "2", "COM1", "19200"}, {"3", "1", "com2", "9600"}})
        ASSERT_EQ(run({"terminal", "add", t[0], "--address", t[1], "--port", t[2], "--speed", t[3]})
                      .exitCode,
                  0)
            << t[0];
    EXPECT_EQ(CountRows(db, "ComStationList WHERE ClientNo = 7 AND slSystemNo = 1 AND slKind = 3"),
              3);
    // The port is stored counting from 0, so COM2 becomes 1.
    EXPECT_EQ(SqliteFile(db).Int("select slCom485 from ComStationList where slStationNo = 3"), 1);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // Exit 2 is for a command line that is wrong by itself, such as station 65536; exit 1 is for
    // one that conflicts with the rows present. Moving station 3 to address 2 on COM1 meets
    // station 2 there, so a change is held to the same uniqueness as an addition.
    const std::vector<Case> refused = {
        {{"terminal", "add", "2", "--address", "9", "--port", "COM1", "--speed", "19200"},
         1,
         "station 2 is already a terminal of this workstation"},
        {{"terminal", "add", "4", "--address", "2", "--port", "COM1", "--speed", "19200"},
         1,
         "bus address 2 on COM1 is already station 2's"},
        {{"terminal", "add", "65536", "--address", "4", "--port", "COM1", "--speed", "19200"},
         2,
         "0 to 65535"},
        {{"terminal", "add", "4", "--address", "70000", "--port", "COM1", "--speed", "19200"},
         2,
         "--address must be 0 to 65535"},
        {{"terminal", "add", "4", "--address", "4", "--port", "COM10", "--speed", "19200"},
         2,
         "COM1 to COM9"},
        {{"terminal", "add", "4", "--address", "4", "--port", "COM1", "--speed", "12345"},
         2,
         "no speed a line can be set to"},
        {{"terminal", "add", "4", "--address", "4", "--port", "COM1"}, 2, "--speed is required"},
        {{"terminal", "change", "3", "--address", "2", "--port", "COM1"},
         1,
         "bus address 2 on COM1 is already station 2's"},
        {{"terminal", "change", "3", "--station", "1"}, 1, "station 1 is already a terminal"},
        {{"terminal", "change", "9", "--speed", "9600"}, 1, "no terminal with station number 9"},
        {{"terminal", "remove", "9"}, 1, "no terminal with station number 9"},
        {{"client", "add"}, 1, "CANTEEN-1 is already in ComClient, as client number 7"},
        {{"client", "remove"}, 1, "still has 3 terminals"},
        {{"client", "change", "--number", "0"}, 2, "1 to 65535"},
        {{"client", "frobnicate"}, 2, "add, change, list or remove"},
    };
    for (const Case& c : refused) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        // The whole database file is compared, not just the roster's tables, so a refused command
        // may not even open a write that alters the file.
        const std::string before = ReadBytes(db);
        r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << Described(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadBytes(db), before) << "a refused command changed the database";
    }

    // Changes keep to the same rules and the roster follows them.
    ASSERT_EQ(run({"terminal", "change", "3", "--station", "30", "--speed", "38400"}).exitCode, 0);
    // Station 3 is now number 30. Its address and port were not named in the change and appear
    // unaltered in the list below.
    EXPECT_EQ(SqliteFile(db).Int("select slBaudRate from ComStationList where slStationNo = 30"),
              38400);
    ASSERT_EQ(run({"client", "change", "--number", "8"}).exitCode, 0);
    // The client number is the link between the two tables, so changing it from 7 to 8 has to
    // change it in the terminals' rows too. Otherwise the workstation would lose all three.
    EXPECT_EQ(CountRows(db, "ComStationList WHERE ClientNo = 8"), 3) << "the terminals stay its";
    r = run({"terminal", "list"});
    ASSERT_EQ(r.exitCode, 0) << Described(r);
    EXPECT_NE(r.out.find("station 30, bus address 1, COM2, 38400 baud"), std::string::npos)
        << r.out;
    r = run({"client", "list"});
    EXPECT_NE(r.out.find("CANTEEN-1  3 terminals  (this PC)"), std::string::npos) << r.out;

    ASSERT_EQ(run({"client", "change", "--name", "CANTEEN-2"}).exitCode, 0);
    TSysData dm;
    dm.LoadWorkstationIdentity();
    // The name lives in two places, the ComClient row and the workstation file. The service finds
    // its number by matching them, so both must change in one command.
    EXPECT_EQ(ClientName, "CANTEEN-2") << "the workstation file follows the new name";
    EXPECT_EQ(CountRows(db, "ComClient WHERE ClientName = 'CANTEEN-2' AND ClientNo = 8"), 1);

    // The terminals go first, because a workstation that still has some cannot be removed, as a
    // case above shows.
    for (const char* station : {"1", "2", "30"})
        ASSERT_EQ(run({"terminal", "remove", station}).exitCode, 0) << station;
    ASSERT_EQ(run({"client", "remove"}).exitCode, 0);
    EXPECT_EQ(CountRows(db, "ComClient"), 0);
}

// On SQL Server the card system keeps the roster: the commands say so and change
// nothing there.
TEST(SubsidySetupRoster, LeavesSqlServerToTheCardSystem) {
    TestWorld w;
    // No server is started for this test: db01 is just a name in the store. The refusal must
    // therefore come from the stored settings and not from an answer of the server.
    ASSERT_EQ(RunSetup({"connection", "--provider", "SQLOLEDB.1", "--server", "db01", "--database",
                        "Corvane", "--user", "sa"},
                       "pw-1234\n")
                  .exitCode,
              0);
    ASSERT_EQ(RunSetup({"workstation", "PC-1"}).exitCode, 0);
    const std::string before = w.StoreText();
    // Even "client list", which would change nothing, is refused, so the commands do not show a
    // roster they cannot look after.
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"client", "add"},
             {"client", "list"},
             {"terminal", "add", "1", "--address", "1", "--port", "COM1", "--speed", "19200"},
             {"terminal", "remove", "1"}}) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        const CapturedRun r = RunSetup(command);
        EXPECT_EQ(r.exitCode, 1) << Described(r);
        EXPECT_NE(r.err.find("belong to the card system"), std::string::npos) << r.err;
        EXPECT_EQ(w.StoreText(), before);
    }
}

// A database the operators' services cannot write would lose every record: the
// command says so and what to do.
TEST(SubsidySetupCreateDatabase, WarnsWhereTheOperatorsCannotWriteIt) {
    TestWorld w;
    struct Case {
        const char* name;
        mode_t folderMode;
        bool warns;
    };
    // Both folders belong to root and to the operators' group, and the mode alone decides. 0700
    // gives the group no rights and must bring the warning; 02770 lets it write and must not.
    for (const Case& c : {Case{"a folder of root's alone", 0700, true},
                          Case{"the operators' shared folder", 02770, false}}) {
        SCOPED_TRACE(c.name);
        // The mode is printed in decimal, which gives the two folders different names: 0700
        // becomes db-448 and 02770 becomes db-1528.
        const std::string folder = w.Path(std::string("db-") + std::to_string(c.folderMode));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 0, kNobody), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const CapturedRun r =
            RunSetup({"create-database", folder + "/corvane.db", "--operators", kTestOperators});
        ASSERT_EQ(r.exitCode, 0) << Described(r);
        // Compares a found-or-not result with the expected one, so the warning's absence is tested
        // as strictly as its presence.
        EXPECT_EQ(
            r.err.find("warning: the operators' group nogroup may not write") != std::string::npos,
            c.warns)
            << r.err;
        if (c.warns) EXPECT_NE(r.err.find("chgrp nogroup " + folder), std::string::npos) << r.err;
    }
    const CapturedRun r =
        RunSetup({"create-database", w.Path("x.db"), "--operators", "corvane-no-such-group"});
    // The group's name is examined before the database is built, so a mistyped one leaves no file
    // behind that would need --replace the next time.
    EXPECT_EQ(r.exitCode, 2) << Described(r);
    EXPECT_FALSE(FileExists(w.Path("x.db")));
}

// A database file the operator may read but not write is told from a missing one.
TEST(SubsidySetupCheck, TellsADatabaseThisUserMayNotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    GoodSite site;
    ::chmod(site.world.Dir().c_str(), 0755);
    ::chmod(site.world.StoreFile().c_str(), 0644);
    ::chmod(site.world.Path("workstation.ini").c_str(), 0644);
    ::chmod(site.db.c_str(), 0444);
    // The modes above open everything this user needs to read, from the folder to the store and
    // the workstation file, and take the write bits from the database. With any of the others
    // closed, the check would fail earlier and for a different reason.
    RunOptions o;
    o.uid = o.gid = kNobody;
    const CapturedRun r = site.Check(o);
    EXPECT_EQ(r.exitCode, 1) << Described(r);
    const std::string line = LineOf(r.out, "[FAIL] connection:");
    EXPECT_NE(line.find("the database file " + site.db + " is read-only for this user (nobody)"),
              std::string::npos)
        << r.out;
    // The advice names the mode that lets the owner and the group write, which fits the mode the
    // create command gives a database in the shared folder.
    EXPECT_NE(line.find("chmod 660 " + site.db), std::string::npos) << line;
}

}  // namespace
