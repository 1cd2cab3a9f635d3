#pragma once
// The data module: owns the shared connection Corvane and the shared database objects.
#include <memory>
#include <string>

#include "db/data_server_dialog.h"
#include "sql/database.h"

class TSysData {
public:
    TSysData();

    // Opens Corvane from the stored settings or through up to five dialog passes.
    // Errors outside the connection attempts are shown in the error box and the
    // remaining steps are skipped (the object still exists).
    void DataModuleCreate(DataServerDialog& dialog);
    void LoadWorkstationIdentity();
    void LoadClientInfo();

    // Set when no connection could be made; the start-up sequence then ends with 1.
    bool TerminationRequested = false;

    sql::Connection Corvane;
    sql::StoredProc sp_Temp{Corvane};
    sql::StoredProc spGetNoCardPI{Corvane};
    sql::StoredProc sp_WriteOperateLog{Corvane};
    sql::StoredProc sp_GetSubsidyPlan{Corvane};
};

// The process-wide data module, created by the start-up sequence.
extern std::unique_ptr<TSysData> SysData;
