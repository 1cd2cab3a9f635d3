// The two data-module routines that fill process-wide settings. They are built with
// those settings, in the shared-data library, because that library builds on the
// data module's and not the reverse.
#include <cstdint>

#include "common/message_box.h"
#include "common/sys_params.h"
#include "db/sys_data.h"
#include "platform/store.h"
#include "shell/ini_file.h"

namespace {

const sql::Text kClientNoQuery{"select ClientNo from ComClient Where ClientName =:A ",
                               "select ClientNo from ComClient Where ClientName =:A "};
const sql::Text kCardTypeQuery{"select isnull(crdVersion,5),isnull(crdArithmetic,0) from ComCardType",
                               "select ifnull(crdVersion,5),ifnull(crdArithmetic,0) from ComCardType"};
const sql::Text kPMarkQuery{"select isnull(cfgvalue,2) from comconfig where cfgname='pmark'",
                            "select ifnull(cfgvalue,2) from comconfig where cfgname='pmark'"};

}  // namespace

void TSysData::LoadWorkstationIdentity() {
    RegKey reg;
    std::string path;
    // Opened with full access and created when missing, as every start-up does;
    // a store that refuses that simply gives no path.
    if (reg.OpenKey("SOFTWARE\\Corvane\\spath", true)) path = reg.ReadString("path");
    reg.CloseKey();
    ClientName = path.empty() ? std::string() : IniFile(path).ReadString("system", "ClientName", "");
}

void TSysData::LoadClientInfo() {
    sql::ResultSet rs = Corvane.Query(kClientNoQuery, {{"A", sql::Value(ClientName)}});
    if (!rs.Empty()) {
        ClientNo = static_cast<uint16_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowError("您的客户机号为空，权限设置错误！");
        ClientNo = 0;
    }

    rs = Corvane.Query(kCardTypeQuery);
    if (!rs.Empty()) {
        CardVersion = static_cast<uint8_t>(rs.Field(0, size_t{0}).AsInteger());
        CardArithmetic = static_cast<uint8_t>(rs.Field(0, size_t{1}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowError("获得卡片信息时出现严重错误！");
        CardVersion = 5;
        CardArithmetic = 0;
    }

    rs = Corvane.Query(kPMarkQuery);
    if (!rs.Empty()) {
        PMark = static_cast<int32_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowError("获得标识符时出现严重错误！");
        PMark = 2;
    }
}
