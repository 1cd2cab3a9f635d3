/*
 * Runs the start-up of TSysData against a real embedded database and a scratch store, with a
 * scripted dialog in place of the user. DataModuleCreate loads the stored settings, tries to
 * connect, and on failure asks the dialog for up to five passes; a pass that connects is written
 * back to the store. The tests judge the outcome by the connection state, TerminationRequested,
 * the recorded messages, the number of dialog passes and the store. A second fixture opens the
 * connection directly and checks how GetConfigValue falls back to its default.
 */
#include "data_module/data_module.h"

#include <gtest/gtest.h>

#include <optional>

#include "data_module/password_codec.h"
#include "platform/message_box.h"
#include "test_world.h"

namespace {

// Answers each dialog pass from a script: an entry confirms the dialog with those
// texts, nullopt (or the end of the script) cancels it.
class ScriptedDialog : public DataServerDialog {
  public:
    explicit ScriptedDialog(std::vector<std::optional<DataServerEntries>> script = {})
        : script_(std::move(script)) {}
    bool Show(DataServerEntries& entries) override {
        // Cancelled passes and those past the end of the script are counted too, so calls tells
        // how often the dialog was shown, not how often it was confirmed.
        const size_t pass = calls++;
        if (pass >= script_.size() || !script_[pass]) return false;
        entries = *script_[pass];
        return true;
    }
    size_t calls = 0;

  private:
    std::vector<std::optional<DataServerEntries>> script_;
};

DataServerEntries Entries(const std::string& server, const std::string& user = "op",
                          const std::string& password = "secret",
                          const std::string& security = "") {
    return DataServerEntries{server, user, password, security};
}

// Uses a connection of its own, so a test can prepare the database while sd is still unconnected,
// which is the state DataModuleCreate has to start from.
void Exec(const std::string& dbPath, const std::string& statement) {
    sql::Connection c;
    c.SetConnectionString(TestWorld::SqliteConnectionString(dbPath));
    c.Open();
    c.Execute(sql::Text{statement, statement});
}

class DataModuleCreateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearRecordedMessages();
        db = world.MakeDatabase();
        // No file is made at this path; as a data source it stands for a server that cannot be
        // reached.
        missing = world.Path("missing.db");
        Exec(db,
             "INSERT INTO comconfig VALUES ('ConnectTimeOut', '7'), ('CommandTimeOut', '70000')");
    }

    // Writes all six values, with the password in its encoded form as the load expects it. Pass an
    // empty user to get settings that count as incomplete.
    void StoreSettings(const std::string& dataSource, const std::string& catalog = "Corvane",
                       const std::string& user = "sa", const std::string& provider = "SQLite") {
        world.SetStoreStrings(kConnectionKeyPath, {{"Data Source", dataSource},
                                                   {"Initial Catalog", catalog},
                                                   {"User ID", user},
                                                   {"Password", EncodeStoredPassword("")},
                                                   {"Provider", provider},
                                                   {"Integrated Security", ""}});
    }

    std::string Stored(const std::string& name) {
        RegKey reg;
        if (!reg.OpenKeyReadOnly(kConnectionKeyPath) || !reg.ValueExists(name)) return "<none>";
        return reg.ReadString(name);
    }

    TestWorld world;
    std::string db;
    std::string missing;
    TSysData sd;
};

}  // namespace

// The script holds an entry that would connect, so the connection alone would not show a needless
// dialog; the count of 0 does. Comparing the whole store text catches a write to any value.
TEST_F(DataModuleCreateTest, StoredSettingsConnectWithoutDialogOrStoreWrite) {
    StoreSettings(db);
    const std::string before = world.StoreText();
    ScriptedDialog dialog({Entries(db)});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 0u);
    EXPECT_TRUE(sd.Corvane.Connected());
    EXPECT_FALSE(sd.TerminationRequested);
    EXPECT_EQ(world.StoreText(), before);
    EXPECT_TRUE(RecordedMessages().empty());
    // Time-outs from the database configuration; 70000 keeps its low 16 bits.
    EXPECT_EQ(sd.Corvane.ConnectTimeout(), 7);
    // 70000 - 65536 = 4464. The datasets have their own time-out and must receive the same number
    // as the connection.
    EXPECT_EQ(sd.Corvane.CommandTimeout(), 4464);
    EXPECT_EQ(sd.ADODataSet_Temp.CommandTimeout, 4464);
    EXPECT_EQ(sd.ds_GetStationList.CommandTimeout, 4464);
}

// The second entry would connect, so a loop that went on after Cancel would show up as a
// connection and a second pass.
TEST_F(DataModuleCreateTest, NoKeyLeadsToTheDialogAndCancelEndsWithoutStoreWrite) {
    ScriptedDialog dialog({std::nullopt, Entries(db)});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 1u) << "no further pass after Cancel";
    EXPECT_TRUE(sd.TerminationRequested);
    EXPECT_FALSE(sd.Corvane.Connected());
    EXPECT_EQ(Stored("Data Source"), "<none>");
    EXPECT_TRUE(RecordedMessages().empty()) << "termination without a message";
}

// The first attempt, with the stored settings, is not one of the five. The sixth entry would
// connect, so one pass too many would leave sd connected and change the store.
TEST_F(DataModuleCreateTest, FiveFailedPassesAndNoSixth) {
    StoreSettings(missing);
    const std::string before = world.StoreText();
    ScriptedDialog dialog({Entries(missing), Entries(missing), Entries(missing), Entries(missing),
                           Entries(missing), Entries(db)});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 5u);
    EXPECT_TRUE(sd.TerminationRequested);
    EXPECT_FALSE(sd.Corvane.Connected());
    EXPECT_EQ(world.StoreText(), before);
    EXPECT_TRUE(RecordedMessages().empty());
}

// The dialog supplies server, user, password and security only; catalog and provider come from the
// stored settings and must last through the failed first pass.
TEST_F(DataModuleCreateTest, DialogPassThatConnectsIsStoredWithTheLoadedCatalogAndProvider) {
    StoreSettings(missing, "MyCat", "stored");
    ScriptedDialog dialog({Entries(missing), Entries(db, "op", "p;w'\"16characters!", "SSPI")});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 2u);
    EXPECT_TRUE(sd.Corvane.Connected());
    EXPECT_FALSE(sd.TerminationRequested);
    EXPECT_EQ(Stored("Data Source"), db);
    EXPECT_EQ(Stored("Initial Catalog"), "MyCat");
    EXPECT_EQ(Stored("User ID"), "op");
    EXPECT_EQ(Stored("Provider"), "SQLite");
    EXPECT_EQ(Stored("Integrated Security"), "SSPI");
    // The password has 18 characters. The store keeps the first 16, encoded as 32 characters,
    // while the open connection uses all 18.
    EXPECT_EQ(Stored("Password").size(), 32u);
    EXPECT_EQ(DecodeStoredPassword(Stored("Password")), "p;w'\"16character");
    // The password went into the connection string as one value.
    const auto cs = sql::ConnectionString::Parse(sd.Corvane.ConnectionStringText());
    EXPECT_EQ(cs.Get("Password"), "p;w'\"16characters!");
    EXPECT_EQ(cs.Get("Initial Catalog"), "MyCat");
    // Time-outs are not applied on this path.
    EXPECT_EQ(sd.Corvane.ConnectTimeout(), 15);
    EXPECT_EQ(sd.ADODataSet_Temp.CommandTimeout, 0);
}

// The database named in the store would connect, but with an empty user no attempt is made and the
// dialog follows at once. The catalog and provider of that incomplete set are dropped for the
// built-in ones, not carried into the dialog passes.
TEST_F(DataModuleCreateTest, EmptyRequiredSettingSkipsTheAttemptAndResetsCatalogAndProvider) {
    StoreSettings(db, "Other", "");
    // Keeps the wait short for the attempt that is meant to fail, at port 1 of this machine.
    sd.Corvane.SetConnectTimeout(2);
    ScriptedDialog dialog({Entries("127.0.0.1,1", "sa", "pw"), std::nullopt});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 2u);
    EXPECT_TRUE(sd.TerminationRequested);
    // After Cancel the connection still holds the string of the last attempt, which shows what the
    // first pass used.
    const auto cs = sql::ConnectionString::Parse(sd.Corvane.ConnectionStringText());
    EXPECT_EQ(cs.Get("Provider"), "SQLOLEDB.1");
    EXPECT_EQ(cs.Get("Initial Catalog"), "Corvane");
    EXPECT_EQ(cs.Get("Data Source"), "127.0.0.1,1");
    EXPECT_EQ(Stored("Provider"), "SQLite") << "nothing stored without a connection";
}

// An error while loading ends the creation before any attempt or dialog. TerminationRequested
// stays false although nothing is connected, so that flag alone does not tell a caller whether
// there is a connection.
TEST_F(DataModuleCreateTest, StoreValueOfAnotherTypeIsShownAndStopsTheCreation) {
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\n"
        "\"Data Source\"=dword:00000001\n");
    ScriptedDialog dialog({Entries(db)});
    sd.DataModuleCreate(dialog);

    EXPECT_EQ(dialog.calls, 0u);
    EXPECT_FALSE(sd.Corvane.Connected());
    EXPECT_FALSE(sd.TerminationRequested);
    // ASSERT rather than EXPECT, because the next line reads element 0 and must not run on an
    // empty list.
    ASSERT_EQ(RecordedMessages().size(), 1u);
    EXPECT_NE(RecordedMessages()[0].find("Data Source"), std::string::npos);
}

// The time-outs are read after connecting, ConnectTimeOut first. The text that is no number ends
// the sequence there: the connection stays open, but the configured CommandTimeOut of 70000 never
// reaches the connection or the datasets.
TEST_F(DataModuleCreateTest, TimeOutThatIsNoNumberIsShownAndLaterStepsSkipped) {
    Exec(db, "UPDATE comconfig SET cfgvalue = 'abc' WHERE cfgname = 'ConnectTimeOut'");
    StoreSettings(db);
    ScriptedDialog dialog;
    sd.DataModuleCreate(dialog);

    EXPECT_TRUE(sd.Corvane.Connected());
    EXPECT_FALSE(sd.TerminationRequested);
    ASSERT_EQ(RecordedMessages().size(), 1u);
    EXPECT_EQ(RecordedMessages()[0], "'abc' is not a valid integer value");
    EXPECT_EQ(sd.Corvane.CommandTimeout(), 30);
    EXPECT_EQ(sd.ADODataSet_Temp.CommandTimeout, 0);
}

// The load leaves the built-in defaults in place, and they are complete, so an attempt is made
// with them before the dialog. The empty script cancels at once, which leaves the string of that
// attempt to inspect.
TEST_F(DataModuleCreateTest, UnopenableStoreTriesTheBuiltInDefaults) {
    world.MakeStoreUnopenable();
    sd.Corvane.SetConnectTimeout(2);
    ScriptedDialog dialog;
    sd.DataModuleCreate(dialog);

    const auto cs = sql::ConnectionString::Parse(sd.Corvane.ConnectionStringText());
    EXPECT_EQ(cs.Get("Data Source"), "localhost");
    EXPECT_EQ(cs.Get("Provider"), "SQLOLEDB.1");
    EXPECT_EQ(cs.Get("Integrated Security"), "SSPI");
    EXPECT_EQ(cs.Get("User ID"), "sa");
    EXPECT_EQ(dialog.calls, 1u) << "the defaults do not connect here, so the dialog follows";
    EXPECT_TRUE(sd.TerminationRequested);
}

class GetConfigValueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db = world.MakeDatabase();
        Exec(db, "INSERT INTO comconfig VALUES ('UnitName', 'Canteen'), ('Blank', '')");
        sd.Corvane.SetConnectionString(TestWorld::SqliteConnectionString(db));
        sd.Corvane.Open();
    }
    // The embedded database keeps procedure bodies as rows, so an update changes what
    // GetConfigValue runs. The body is pasted into a quoted SQL literal, so quotes inside it must
    // be doubled by the caller: '''' is stored as '', an empty text.
    void SetBody(const std::string& body) {
        Exec(db, "UPDATE sysProcedure SET procBody = '" + body +
                     "' WHERE procName = 'ComPGetConfigValue'");
    }
    TestWorld world;
    std::string db;
    TSysData sd;
};

// The name is matched without regard to case. A value stored empty counts as not configured.
TEST_F(GetConfigValueTest, ValueOrDefault) {
    EXPECT_EQ(sd.GetConfigValue("UnitName", "x"), "Canteen");
    EXPECT_EQ(sd.GetConfigValue("unitname", "x"), "Canteen");
    EXPECT_EQ(sd.GetConfigValue("NotConfigured", "15"), "15");
    EXPECT_EQ(sd.GetConfigValue("Blank", "30"), "30") << "empty text gives the default";
    EXPECT_EQ(sd.GetConfigValue("Blank", ""), "");
}

// NULL, empty text and an error raised while the procedure runs all end the same way: the caller
// gets its default and no exception.
TEST_F(GetConfigValueTest, NullOrFailingProcedureGivesTheDefault) {
    SetBody("SELECT NULL AS SetValue");
    EXPECT_EQ(sd.GetConfigValue("UnitName", "d1"), "d1");
    SetBody("SELECT '''' AS SetValue");
    EXPECT_EQ(sd.GetConfigValue("UnitName", "d2"), "d2");
    SetBody("SELECT raise_error(''broken'') AS SetValue");
    EXPECT_EQ(sd.GetConfigValue("UnitName", "d3"), "d3");
}

// The fallback covers running the procedure, not what comes before it. Without its parameter row
// the call cannot be prepared, and without a database to connect to it cannot start; both raise
// sql::Error instead of returning the default.
TEST_F(GetConfigValueTest, ErrorsWhilePreparingReachTheCaller) {
    Exec(db, "DELETE FROM sysProcedureParam WHERE paramName = '@SetValue'");
    EXPECT_THROW(sd.GetConfigValue("UnitName", "d"), sql::Error);

    TSysData unconnected;
    unconnected.Corvane.SetConnectionString(
        TestWorld::SqliteConnectionString(world.Path("none.db")));
    EXPECT_THROW(unconnected.GetConfigValue("UnitName", "d"), sql::Error);
}
