// The two data-module routines that fill process-wide settings. They are built with
// those settings, in the shared-data library, because that library builds on the
// data module's and not the reverse.
#include <cstdint>

#include "common/system_params.h"
#include "data_module/data_module.h"
#include "database/query_catalogue.h"
#include "ini_files/ini_file.h"
#include "platform/message_box.h"
#include "platform/store.h"

void TSysData::LoadWorkstationIdentity() {
    RegKey reg;
    std::string path;
    // Opened with full access and created when missing, as every start-up does;
    // a store that refuses that simply gives no path.
    if (reg.OpenKey("SOFTWARE\\Corvane\\spath", true)) path = reg.ReadString("path");
    reg.CloseKey();
    ClientName =
        path.empty() ? std::string() : IniFile(path).ReadString("system", "ClientName", "");
}

void TSysData::LoadClientInfo() {
    sql::ResultSet rs =
        Corvane.Query(sql::queries::ClientNoByName, {{"A", sql::Value(ClientName)}});
    if (!rs.Empty()) {
        ClientNo = static_cast<uint16_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("您的客户机号为空，权限设置错误！");
        ClientNo = 0;
    }

    rs = Corvane.Query(sql::queries::CardTypeInfo);
    if (!rs.Empty()) {
        CardVersion = static_cast<uint8_t>(rs.Field(0, size_t{0}).AsInteger());
        CardArithmetic = static_cast<uint8_t>(rs.Field(0, size_t{1}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("获得卡片信息时出现严重错误！");
        CardVersion = 5;
        CardArithmetic = 0;
    }

    rs = Corvane.Query(sql::queries::PMark);
    if (!rs.Empty()) {
        PMark = static_cast<int32_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("获得标识符时出现严重错误！");
        PMark = 2;
    }
}
