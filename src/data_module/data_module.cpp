/*
 * Opens the service's database connection and holds what is read or prepared through it.
 * DataModuleCreate runs CreateConnection, which tries the stored settings first and then the
 * data-server dialog; both go through ConnectionAttempt, which records why the server refused.
 * Success with stored settings also applies the configured time-outs, success through the dialog
 * saves the entries, and failure sets TerminationRequested for the caller to check.
 */
#include "data_module/data_module.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "data_module/number_parsing.h"
#include "data_module/password_codec.h"
#include "platform/message_box.h"

// Owned here for the whole process: ServiceLifetime fills it in Start and empties it in Release,
// so it is null before and after.
std::unique_ptr<TSysData> SysData;

TSysData& DataModule() {
    if (!SysData) throw std::logic_error("the data module does not exist");
    return *SysData;
}

namespace {

// The attempt with the stored settings is not counted, so one start can make up to six attempts.
constexpr int kDialogPasses = 5;

FieldDef Field(const char* name, FieldKind kind, int size = 0, bool readOnly = false) {
    FieldDef f;
    f.FieldName = name;
    f.Kind = kind;
    f.Size = size;
    f.ReadOnly = readOnly;
    return f;
}

// Leaves ReadOnly at false, so the money columns can be edited; only the edit format differs
// between them.
FieldDef Money(const char* name, const char* editFormat) {
    FieldDef f = Field(name, FieldKind::Decimal);
    f.Precision = 10;
    f.DisplayFormat = "0.00";
    f.EditFormat = editFormat;
    return f;
}

std::vector<FieldDef> NoCardPIFields() {
    using K = FieldKind;
    return {
        Field("piID", K::Integer, 0, true),
        Field("piName", K::String, 16),
        Field("cnName", K::String, 21, true),
        Field("piCredNo", K::String, 18),
        Field("piSex", K::String, 2, true),
        Field("dutyName", K::String, 21, true),
        Field("typeName", K::String, 21, true),
        Field("deptName", K::String, 27, true),
        Field("piBirthDay", K::String, 10, true),
        Field("opName", K::String, 16),
        Field("piDT", K::String, 19, true),
        Field("ClientName", K::String, 21, true),
        Field("piStamp", K::Integer),
        Field("piSpell", K::String, 16),
        Field("TypeNo", K::Word),
        Field("piPassword", K::String, 16),
    };
}

std::vector<FieldDef> SubsidyPlanFields() {
    using K = FieldKind;
    return {
        Field("spID", K::AutoInc, 0, true),
        Field("piID", K::Integer),
        Field("piName", K::String, 16),
        Field("pispell", K::String, 16),
        Field("DeptID", K::Integer),
        Field("spDate", K::String, 7, true),
        Field("spDeadLine", K::String, 10, true),
        Field("spDT", K::String, 19, true),
        Money("spPlanMoney", "0.00"),
        Money("spActPlanMoney", "0.00"),
        Money("spActMoney", ""),
        Field("opName", K::String, 16),
        Field("ClientNo", K::Integer),
        Field("scCardNo", K::String, 16),
        Field("deptName", K::String, 22),
    };
}

}  // namespace

TSysData::TSysData()
    : spGetNoCardPIFields(NoCardPIFields()), sp_GetSubsidyPlanFields(SubsidyPlanFields()) {}

// An exception skips the end of CreateConnection, where TerminationRequested is set. The flag then
// stays as it was, and ServiceLifetime::Start judges by the flag alone.
void TSysData::DataModuleCreate(DataServerDialog& dialog) {
    try {
        CreateConnection(dialog);
    } catch (const std::exception& e) {
        // The framework's data-module creation shows the error and goes on; the
        // connection state stays as the error left it.
        CurrentMessageBoxes().ShowError(e.what());
    }
}

void TSysData::CreateConnection(DataServerDialog& dialog) {
    LoadConnectionSettings(Settings);
    Corvane.Close();

    // Source, catalogue and user must all be present for an attempt; an empty password does not
    // prevent it.
    if (!TrimControl(Settings.DataSource).empty() &&
        !TrimControl(Settings.InitialCatalog).empty() && !TrimControl(Settings.UserID).empty()) {
        if (ConnectionAttempt(BuildConnectionString(Settings.Provider, Settings.IntegratedSecurity,
                                                    Settings.DataSource, Settings.InitialCatalog,
                                                    Settings.UserID, Settings.Password))) {
            // The time-outs are themselves read from the database, so this has to follow a
            // successful connection.
            ApplyTimeOuts();
            return;
        }
    } else {
        // The dialog's entries used below include neither catalogue nor provider, so incomplete
        // settings get the defaults for these two. After a failed attempt with complete settings
        // the stored values stay in use.
        Settings.InitialCatalog = kDefaultInitialCatalog;
        Settings.Provider = kDefaultProvider;
    }

    bool connected = false;
    DataServerEntries pass;
    for (int i = 0; i < kDialogPasses && !connected; ++i) {
        // Each pass starts from fresh entries and carries over only the reason of the last
        // refusal. The variable lives outside the loop because the entries that connected are
        // saved after it.
        pass = DataServerEntries{};
        pass.Refusal = LastRefusal;
        if (!ShowDataServerDialog(dialog, pass)) break;
        Settings.DataSource = pass.DataSource;
        connected = ConnectionAttempt(
            BuildConnectionString(Settings.Provider, pass.IntegratedSecurity, Settings.DataSource,
                                  Settings.InitialCatalog, pass.UserID, pass.Password));
    }

    if (connected) {
        // Only settings that have connected are stored; the time-outs keep their
        // initial values on this path.
        ConnectionSettings stored = Settings;
        // These three go into the copy only; Settings itself takes over just the data source from
        // the dialog.
        stored.UserID = pass.UserID;
        stored.Password = pass.Password;
        stored.IntegratedSecurity = pass.IntegratedSecurity;
        SaveConnectionSettings(stored);
        return;
    }
    Corvane.Close();
    TerminationRequested = true;
}

bool TSysData::ShowDataServerDialog(DataServerDialog& dialog, DataServerEntries& entries) {
    return dialog.Show(entries);
}

bool TSysData::ConnectionAttempt(const std::string& connectionString) {
    Corvane.SetConnectionString(connectionString + EncryptAttribute(LoadEncryptSetting()));
    // Cleared before the attempt, so that the next dialog pass cannot show the reason of an
    // earlier one.
    LastRefusal.clear();
    try {
        Corvane.Open();
    } catch (const sql::Error& e) {
        // Only a reason the database layer gives in words fit for the dialog and the log.
        LastRefusal = e.Reason();
        // Five passes refused for the same reason leave one entry, while LastRefusal is still set
        // each time for the dialog.
        if (!LastRefusal.empty() &&
            std::find(Refusals.begin(), Refusals.end(), LastRefusal) == Refusals.end())
            Refusals.push_back(LastRefusal);
        Corvane.Close();
    } catch (const std::exception&) {
        // A failed attempt leads to the dialog or to its next pass, without a
        // message: the error text could carry connection details.
        Corvane.Close();
    }
    return Corvane.Connected();
}

void TSysData::ApplyTimeOuts() {
    Corvane.SetConnectTimeout(StrToInt(GetConfigValue("ConnectTimeOut", "15")));
    // Held as an unsigned 16-bit number: 70000 gives 4464.
    const uint16_t command =
        static_cast<uint16_t>(StrToInt(GetConfigValue("CommandTimeOut", "30")));
    // The connection and both data sets get the same reduced value, so they agree even when the
    // configured number exceeds 65535.
    Corvane.SetCommandTimeout(command);
    ADODataSet_Temp.CommandTimeout = command;
    ds_GetStationList.CommandTimeout = command;
}

// The parameter @SetValue works both ways: it carries the default in and is read back as the
// result. A failed execution, a null or an empty text gives def, so a caller that passes a number
// as default does not receive an empty text.
std::string TSysData::GetConfigValue(const std::string& name, const std::string& def) {
    sp_Temp.Prepare("ComPGetConfigValue;1");
    sp_Temp.SetParam("@SetName", sql::Value(name));
    sp_Temp.SetParam("@SetValue", sql::Value(def));
    std::string result;
    try {
        sp_Temp.Execute();
        const sql::Value v = sp_Temp.GetParam("@SetValue");
        if (v.IsNull()) return def;
        result = v.AsString();
    } catch (const std::exception&) {
        return def;
    }
    return result.empty() ? def : result;
}
