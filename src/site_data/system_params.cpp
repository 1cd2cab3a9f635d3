/*
 * Defines the process-wide settings with the values they hold before loading, and fills most of
 * them through the data module. LoadSystemParams prepares three stored procedures, labels the
 * fields of two of them, creates the lookup lists if there are none, and then reads the accounting
 * period, the money limits and the unit name from the configuration. It writes plain globals
 * without locking, so it has to finish before other threads read them.
 */
#include "site_data/system_params.h"

#include "data_module/data_module.h"
#include "data_module/number_parsing.h"
#include "platform/clock.h"
#include "site_data/lookup_lists.h"

int32_t SystemNo = 1;
uint16_t ClientNo = 0;
uint8_t CardVersion = 5;
uint8_t CardArithmetic = 0;
int32_t PMark = 2;
float MaxCardMoney = 60000;
float MaxSubsidyMoney = 6000;
std::string UnitName;
DateTime PeriodBegin;
DateTime PeriodEnd;
uint8_t PeriodMonth = 0;
TCvDict* LookupDict = nullptr;

namespace {

struct FieldLabel {
    const char* field;
    const char* label;
};

// Labels of the fields that the card system's other programs show in their grids.
constexpr FieldLabel kNoCardPILabels[] = {
    {"piID", "档案编号"},     {"piName", "姓名"},   {"cnName", "证件类型"},
    {"piCredNo", "证件号码"}, {"piSex", "性别"},    {"dutyName", "职务"},
    {"typeName", "卡类别"},   {"deptName", "部门"}, {"piBirthDay", "出生日期"},
    {"opName", "操作员"},     {"piDT", "编辑时间"}, {"ClientName", "地点"},
    {"piStamp", "特征值"},
};

constexpr FieldLabel kSubsidyPlanLabels[] = {
    {"piName", "姓名"},         {"spDate", "月份"},          {"spDeadLine", "有效期"},
    {"spDT", "发放日期"},       {"spPlanMoney", "默认补助"}, {"spActPlanMoney", "计划补助"},
    {"spActMoney", "实际补助"}, {"scCardNo", "卡片号码"},    {"deptName", "部门"},
};

// Tries every label on every field; a field without a label keeps its text, and a label without a
// field is ignored.
template <size_t N>
void SetLabels(std::vector<FieldDef>& fields, const FieldLabel (&labels)[N]) {
    for (const FieldLabel& l : labels)
        for (FieldDef& f : fields)
            if (f.FieldName == l.field) f.DisplayLabel = l.label;
}

}  // namespace

std::string GetConfigValue(const std::string& name, const std::string& def) {
    return DataModule().GetConfigValue(name, def);
}

void SetAccountingPeriod(const std::string& monthDefine, const DateTime& now) {
    DateTime today{now.Year, now.Month, now.Day};
    PeriodEnd = today;
    // Today's month even where the period began in the previous one: 10 March under "2" gives
    // month 3 and a begin of 26 February.
    PeriodMonth = static_cast<uint8_t>(today.Month);
    if (monthDefine == "1") {
        PeriodBegin = DateTime{today.Year, today.Month, 1};
    } else if (monthDefine == "2") {
        // The latest 26th on or before today.
        const DateTime back = AddDays(today, -25);
        // Going back 25 days lands in the month whose 26th is wanted: 26 March becomes 1 March, so
        // 26 March; 25 March falls in February, so 26 February.
        PeriodBegin = DateTime{back.Year, back.Month, 26};
    } else {
        PeriodBegin = today;
    }
}

void LoadSystemParams(int32_t systemNo) {
    SystemNo = systemNo;
    TSysData& dm = DataModule();

    dm.spGetNoCardPI.Prepare("ComPGetNoCardPI;1");
    dm.spGetNoCardPI.SetParam("@deptID", sql::Value(0));
    SetLabels(dm.spGetNoCardPIFields, kNoCardPILabels);
    dm.sp_WriteOperateLog.Prepare("ComPWriteOperateLog;1");
    dm.sp_GetSubsidyPlan.Prepare("ComPSubsidyMachine;1");
    SetLabels(dm.sp_GetSubsidyPlanFields, kSubsidyPlanLabels);

    if (!LookupDict) {
        try {
            // The lists are loaded for system number 64 whatever systemNo is. TCvDict keeps a
            // reference to the connection, which must therefore outlive it.
            LookupDict = new TCvDict(64, dm.Corvane);
        } catch (...) {
            // The main window's first showing tries again.
            LookupDict = nullptr;
        }
    }

    SetAccountingPeriod(dm.GetConfigValue("sMonthDefine", "3"), CurrentClock().Now());
    MaxCardMoney = static_cast<float>(StrToFloat(dm.GetConfigValue("MaxCardMoney", "60000")));
    MaxSubsidyMoney = static_cast<float>(StrToFloat(dm.GetConfigValue("MaxSubsidyMoney", "6000")));
    UnitName = dm.GetConfigValue("UnitName", "");
}
