#pragma once
// The data module: owns the shared connection Corvane and the shared database objects.
#include <memory>
#include <string>
#include <vector>

#include "data_module/connection_settings.h"
#include "data_module/data_server_dialog.h"
#include "database/database.h"

// A dataset of the data module. Only its command and its command time-out are
// used by this service; the queries themselves run through Corvane.
struct DataSetComponent {
    std::string CommandText;
    int CommandTimeout = 30;  // seconds, 0 = no limit
};

enum class FieldKind { Integer, String, Word, Decimal, AutoInc };

// A field component declared with a stored-procedure component.
struct FieldDef {
    std::string FieldName;
    FieldKind Kind = FieldKind::String;
    int Size = 0;
    bool ReadOnly = false;
    int Precision = 0;
    std::string DisplayFormat;
    std::string EditFormat;
    std::string DisplayLabel;  // set at start by LoadSystemParams
};

class TSysData {
  public:
    TSysData();

    // Opens Corvane from the stored settings or through up to five dialog passes.
    // Errors outside the connection attempts are shown in the error box and the
    // remaining steps are skipped (the object still exists).
    void DataModuleCreate(DataServerDialog& dialog);
    // ClientName from the workstation settings file named in the store
    // (workstation_identity.h).
    void LoadWorkstationIdentity();

    // One dialog pass: true with the entries when the operator confirmed.
    bool ShowDataServerDialog(DataServerDialog& dialog, DataServerEntries& entries);
    // Gives Corvane the text and opens it; a failure is dropped and the connection
    // closed again. True when Corvane is connected afterwards.
    bool ConnectionAttempt(const std::string& connectionString);
    // "ConnectTimeOut" and "CommandTimeOut" of the database configuration.
    void ApplyTimeOuts();
    // "ComPGetConfigValue;1" through sp_Temp; the default when the procedure fails
    // or returns null or empty text. Errors while preparing it reach the caller.
    std::string GetConfigValue(const std::string& name, const std::string& def);

    // Set when no connection could be made; the start-up sequence then ends with 1.
    bool TerminationRequested = false;
    // Why the last attempt was refused, where the database layer could say it in words
    // fit for anyone at the PC (sql::Error::Reason); the next dialog pass shows it.
    std::string LastRefusal;
    // Each such reason of this start-up once, for the event log, which is not open yet
    // while the connection is made: the start-up writes them once it is.
    std::vector<std::string> Refusals;

    // The six settings of this run, built-in defaults until loaded.
    ConnectionSettings Settings;

    sql::Connection Corvane;
    sql::StoredProc sp_Temp{Corvane};
    sql::StoredProc spGetNoCardPI{Corvane};
    sql::StoredProc sp_WriteOperateLog{Corvane};
    sql::StoredProc sp_GetSubsidyPlan{Corvane};

    // Designed with no limit; both receive the configured command time-out.
    DataSetComponent ADODataSet_Temp{"sPQConsumeSum;1", 0};
    DataSetComponent ds_GetStationList;

    std::vector<FieldDef> spGetNoCardPIFields;
    std::vector<FieldDef> sp_GetSubsidyPlanFields;

  private:
    void CreateConnection(DataServerDialog& dialog);
};

// The process-wide data module, created by the start-up sequence.
extern std::unique_ptr<TSysData> SysData;

// The process-wide data module for the code that runs on it; std::logic_error when
// it does not exist (yet or any more), which is a fault in the start-up order.
TSysData& DataModule();
