/*
 * Fills the workstation's global settings from three queries run in turn on one connection, taking
 * the first row of each. An empty result shows an error box and stores a fixed fallback, and the
 * next query still runs. ClientName must be set beforehand, because the first query searches by
 * it.
 */
#include "site_data/client_info.h"

#include <cstdint>

#include "data_module/data_module.h"
#include "data_module/workstation_identity.h"
#include "database/query_catalogue.h"
#include "platform/message_box.h"
#include "site_data/system_params.h"

void LoadClientInfo() { LoadClientInfo(DataModule().Corvane); }

void LoadClientInfo(sql::Connection& connection) {
    sql::ResultSet rs =
        connection.Query(sql::queries::ClientNoByName, {{"A", sql::Value(ClientName)}});
    if (!rs.Empty()) {
        ClientNo = static_cast<uint16_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("您的客户机号为空，权限设置错误！");
        ClientNo = 0;
    }

    rs = connection.Query(sql::queries::CardTypeInfo);
    if (!rs.Empty()) {
        CardVersion = static_cast<uint8_t>(rs.Field(0, size_t{0}).AsInteger());
        CardArithmetic = static_cast<uint8_t>(rs.Field(0, size_t{1}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("获得卡片信息时出现严重错误！");
        // Stored again rather than left alone, so that a repeated call cannot keep values from an
        // earlier one.
        CardVersion = 5;
        CardArithmetic = 0;
    }

    rs = connection.Query(sql::queries::PMark);
    if (!rs.Empty()) {
        PMark = static_cast<int32_t>(rs.Field(0, size_t{0}).AsInteger());
    } else {
        CurrentMessageBoxes().ShowErrorText("获得标识符时出现严重错误！");
        PMark = 2;
    }
}
