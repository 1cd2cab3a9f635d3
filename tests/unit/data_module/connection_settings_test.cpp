/*
 * Checks how connection settings travel from the store to a connection string: loading and saving
 * the six fields, reading the separate Encrypt value, and quoting values so that each stays one
 * attribute. It also covers the settings file name derived from the executable and the local
 * computer name. Tests that touch the store create a TestWorld first, because its constructor
 * points the process at a scratch store; the others need none.
 */
#include "data_module/connection_settings.h"

#include <gtest/gtest.h>

#include "data_module/data_server_dialog.h"
#include "data_module/password_codec.h"
#include "database/database.h"
#include "service_files/app_paths.h"
#include "test_world.h"

namespace {

ConnectionSettings Marked() {
    // Values no load produces by itself, to see which fields a load replaced.
    ConnectionSettings s;
    s.DataSource = s.InitialCatalog = s.UserID = s.Password = s.Provider = s.IntegratedSecurity =
        "old";
    return s;
}

// Reads the raw stored text, without the trimming that a load does. The two markers tell a missing
// key from a key that lacks the value, and both from a value stored empty.
std::string ReadValue(const std::string& name) {
    RegKey reg;
    if (!reg.OpenKeyReadOnly(kConnectionKeyPath)) return "<no key>";
    if (!reg.ValueExists(name)) return "<none>";
    return reg.ReadString(name);
}

}  // namespace

TEST(ConnectionSettings, BuiltInDefaults) {
    const ConnectionSettings s;
    EXPECT_EQ(s.DataSource, "localhost");
    EXPECT_EQ(s.InitialCatalog, "Corvane");
    EXPECT_EQ(s.UserID, "sa");
    EXPECT_EQ(s.Password, "");
    EXPECT_EQ(s.Provider, "SQLOLEDB.1");
    EXPECT_EQ(s.IntegratedSecurity, "SSPI");
}

// A missing key is not the same as an unopenable store: here the load succeeds and overwrites all
// six fields with empty text, so the built-in defaults do not survive it.
TEST(ConnectionSettings, NoKeyIsCreatedEmptyAndEveryFieldReadsEmpty) {
    TestWorld world;
    ConnectionSettings s = Marked();
    LoadConnectionSettings(s);
    EXPECT_EQ(s.DataSource, "");
    EXPECT_EQ(s.InitialCatalog, "");
    EXPECT_EQ(s.UserID, "");
    EXPECT_EQ(s.Password, "");
    EXPECT_EQ(s.Provider, "");
    EXPECT_EQ(s.IntegratedSecurity, "");
    EXPECT_EQ(ReadValue("Data Source"), "<none>") << "the key exists, without values";
}

// The load leaves the struct as the caller filled it, so a caller that starts from a
// default-constructed one goes on with the built-in defaults.
TEST(ConnectionSettings, UnopenableStoreKeepsTheFields) {
    TestWorld world;
    world.MakeStoreUnopenable();
    ConnectionSettings s;
    LoadConnectionSettings(s);
    const ConnectionSettings defaults;
    EXPECT_EQ(s.DataSource, defaults.DataSource);
    EXPECT_EQ(s.Provider, defaults.Provider);
    EXPECT_EQ(s.IntegratedSecurity, defaults.IntegratedSecurity);
    // Nothing is written and nothing is reported either.
    EXPECT_NO_THROW(SaveConnectionSettings(s));
}

TEST(ConnectionSettings, SaveThenLoad) {
    TestWorld world;
    ConnectionSettings in;
    in.DataSource = "  srv1 ";
    in.InitialCatalog = "Cat";
    in.UserID = "user";
    // The cut comes before the trim. The first 16 characters are two spaces, "pw", a space and
    // "0123456789a"; trimming then leaves 14. Trimming first would have kept two more characters,
    // "bc".
    in.Password = "  pw 0123456789abcdef";  // 21 characters: 16 are kept
    in.Provider = "";
    in.IntegratedSecurity = "";
    SaveConnectionSettings(in);

    EXPECT_EQ(ReadValue("Data Source"), "  srv1 ") << "written unchanged";
    const std::string stored = ReadValue("Password");
    // Encoding the same password twice must give the same text for this comparison to hold.
    EXPECT_EQ(stored, EncodeStoredPassword(in.Password));
    EXPECT_EQ(stored.find("pw"), std::string::npos) << "never in the clear";
    EXPECT_EQ(ReadValue("Provider"), "");

    ConnectionSettings out = Marked();
    LoadConnectionSettings(out);
    EXPECT_EQ(out.DataSource, "srv1") << "trimmed when read";
    EXPECT_EQ(out.InitialCatalog, "Cat");
    EXPECT_EQ(out.UserID, "user");
    EXPECT_EQ(out.Password, "pw 0123456789a") << "16 kept, then trimmed";
    EXPECT_EQ(out.Provider, "") << "empty stays empty";
    EXPECT_EQ(out.IntegratedSecurity, "");
}

// Fields are replaced one at a time in reading order, with no rollback. After the error the struct
// is a mix: Data Source is new, while Initial Catalog and the fields after it are old.
TEST(ConnectionSettings, ValueOfAnotherTypeStopsTheLoadAndNamesIt) {
    TestWorld world;
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\n"
        "\"Data Source\"=\"srv\"\n\"Initial Catalog\"=dword:00000001\n\"User ID\"=\"u\"\n");
    ConnectionSettings s = Marked();
    try {
        LoadConnectionSettings(s);
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("Initial Catalog"), std::string::npos) << e.what();
    }
    EXPECT_EQ(s.DataSource, "srv");
    EXPECT_EQ(s.InitialCatalog, "old");
    EXPECT_EQ(s.UserID, "old") << "values after it are not read";
}

// Encrypt is no member of ConnectionSettings, so saving must neither delete nor rewrite it: the
// stored spaces are still there afterwards, though the load trims them.
TEST(ConnectionSettings, EncryptIsReadBesideTheSixAndLeftAloneBySaving) {
    TestWorld world;
    EXPECT_EQ(LoadEncryptSetting(), "") << "no key";
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\n"
        "\"Encrypt\"=\" require \"\n");
    EXPECT_EQ(LoadEncryptSetting(), "require");
    SaveConnectionSettings(ConnectionSettings{});
    EXPECT_EQ(ReadValue("Encrypt"), " require ");
    EXPECT_EQ(EncryptAttribute("require"), ";Encrypt=require");
    EXPECT_EQ(EncryptAttribute(""), "");
    // A stored value can add no attribute of its own.
    EXPECT_EQ(sql::ConnectionString::Parse("Password=x" + EncryptAttribute("off;Password=y"))
                  .Get("Password"),
              "x");
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\n"
        "\"Encrypt\"=dword:00000001\n");
    // A wrong type reads as empty here, whereas for the six fields it raises StoreError.
    EXPECT_EQ(LoadEncryptSetting(), "");
}

// Compares the whole text, so the order of the attributes is fixed too. A backslash or hyphen
// needs no quotes, and an empty value still gets its attribute.
TEST(BuildConnectionString, PlainValuesGoInUnchanged) {
    EXPECT_EQ(BuildConnectionString("SQLOLEDB.1", "SSPI", "srv-1\\inst", "Corvane", "sa", "pw"),
              "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
              "Data Source=srv-1\\inst;Initial Catalog=Corvane;User ID=sa;Password=pw");
    EXPECT_EQ(BuildConnectionString("", "", "s", "c", "", ""),
              "Provider=;Integrated Security=;Persist Security Info=False;"
              "Data Source=s;Initial Catalog=c;User ID=;Password=");
}

// Each text is built in and parsed back, and must return unchanged without disturbing its
// neighbours. The one with both kinds of quote cannot simply be wrapped in either kind, and the
// one with outer spaces would lose them if left unquoted.
TEST(BuildConnectionString, NoValueCanAddOrChangeAnAttribute) {
    const std::string hostile[] = {
        "x;Data Source=evil",
        "x';Provider=SQLite",
        "x\";Provider=SQLite",
        "a'b\"c;User ID=root",
        " lead;Initial Catalog=master ",
        "\"",
        "'",
        ";",
    };
    for (const std::string& v : hostile) {
        SCOPED_TRACE(v);
        const auto cs = sql::ConnectionString::Parse(
            BuildConnectionString("SQLite", "", "/db/file", "Corvane", "sa", v));
        EXPECT_EQ(cs.Get("Password"), v);
        EXPECT_EQ(cs.Get("Data Source"), "/db/file");
        EXPECT_EQ(cs.Get("Provider"), "SQLite");
        EXPECT_EQ(cs.Get("User ID"), "sa");
        EXPECT_EQ(cs.Get("Initial Catalog"), "Corvane");

        // Now the same text stands in the middle of the string, twice. A quote left open there
        // would swallow the attributes after it, which the password at the end would show.
        const auto server = sql::ConnectionString::Parse(
            BuildConnectionString("SQLite", "", v, "Corvane", v, "pw"));
        EXPECT_EQ(server.Get("Data Source"), v);
        EXPECT_EQ(server.Get("User ID"), v);
        EXPECT_EQ(server.Get("Password"), "pw");
        EXPECT_EQ(server.Get("Provider"), "SQLite");
    }
}

// A name without a dot gets ".ini" added, and ".exe" in any case is replaced by ".ini". With
// another extension the name is cut at its first dot and gets upper-case ".INI": "subsidy.v2.bin"
// gives "subsidy.INI", not "subsidy.v2.INI". On a case-sensitive file system that is a different
// file.
TEST(IniFileName, FollowsTheExecutableAndMeetsTheSettingsFile) {
    struct Case {
        std::string exe;
        std::string ini;
    };
    const Case cases[] = {
        {"/opt/svc/subsidy-service", "/opt/svc/subsidy-service.ini"},  // the settings file
        {"/opt/svc/subsidy.exe", "/opt/svc/subsidy.ini"},              // the settings file
        {"/opt/svc/Subsidy.EXE", "/opt/svc/Subsidy.ini"},
        {"/opt/svc/subsidy.v2.bin", "/opt/svc/subsidy.INI"},  // not the settings file
        {"/opt/a.b/svc", "/opt/a.b/svc.ini"},                 // dots of the folder do not count
    };
    for (const Case& c : cases) EXPECT_EQ(IniFileNameFor(c.exe), c.ini) << c.exe;

    // The installed service keeps it with its other files, in the folder built into it.
    SetServiceFilesFolder("/var/opt/svc");
    // Only the folder changes; the rule for the name stays the same.
    EXPECT_EQ(IniFileNameFor("/opt/svc/subsidy-service"), "/var/opt/svc/subsidy-service.ini");
    EXPECT_EQ(IniFileNameFor("/opt/svc/subsidy.v2.bin"), "/var/opt/svc/subsidy.INI");
    // The folder is process-wide, so it is cleared for the tests that run later.
    SetServiceFilesFolder("");
}

TEST(LocalComputerName, UpperCaseAndAtMostFifteenCharacters) {
    char host[256] = {};
    // gethostname need not terminate a name that it cuts short. Holding back the last byte of the
    // zeroed buffer keeps the text terminated.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string expected = host;
    for (char& c : expected)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // A longer host name does not fit the 16-byte buffer: the box stays empty.
    if (expected.size() > 15) expected.clear();
    EXPECT_EQ(GetLocalComputerName(), expected);
}
