#include "database/query_catalogue.h"

#include <string>

namespace sql::queries {
namespace {

// convert(varchar(n), <int>): a number longer than n characters converts to "*".
std::string VarcharOfInt(const std::string& expr, int n) {
    const std::string t = "CAST(" + expr + " AS TEXT)";
    return "(CASE WHEN length(" + t + ") > " + std::to_string(n) + " THEN '*' ELSE " + t + " END)";
}

// REPLICATE(' ', ((Len(code) - 1) / 3) - 1): Len ignores trailing blanks; a negative
// count gives null, and with it a null name.
std::string LevelIndent(const std::string& code) {
    const std::string n = "(((length(rtrim(" + code + ", ' ')) - 1) / 3) - 1)";
    return "(CASE WHEN " + n + " >= 0 THEN printf('%*s', " + n + ", '') END)";
}

}  // namespace

Text Roster(int systemNo, int clientNo) {
    // Sent as the lines of a string list, each ended by CR LF.
    const std::string where = "where slSystemNo = " + std::to_string(systemNo) +
                              "\r\n"
                              "and slKind = 3\r\n"
                              "and ClientNo = " +
                              std::to_string(clientNo) +
                              "\r\n"
                              "order by SL.slStationNo\r\n";
    const std::string joins =
        "from ComStationList SL\r\n"
        "left outer join sStationList SSL on SL.slID = SSL.slID\r\n"
        "left outer join sStationGroup SSG on SSL.grpID = SSG.grpID\r\n";
    return {
        "select SL.slStationNo, slDescription, slCom485, slBaudRate, isnull(SSG.grpName + '[' + "
        "convert(varchar(5), SSG.grpID) + ']', '未分组') as grpName\r\n" +
            joins + where,
        "select SL.slStationNo, slDescription, slCom485, slBaudRate, ifnull(SSG.grpName || '[' "
        "|| " +
            VarcharOfInt("SSG.grpID", 5) + " || ']', '未分组') as grpName\r\n" + joins + where};
}

Text GroupLevelNo(int grpID) {
    const std::string t =
        "select grpLevelNo from jsStationGroup where grpID = " + std::to_string(grpID);
    return {t, t};
}

const Text FreeStations{
    "select SL.slStatus from ComStationList SL inner join jsStationList JSL on SL.slID = JSL.slID "
    "inner join jsStationGroup JSG on JSL.grpID = JSG.grpID where SL.slSystemNo = 64 and "
    "SL.slStatus in (0, 1, 2, 3) and JSG.grpLevelNo like :Pattern",
    "select SL.slStatus from ComStationList SL inner join jsStationList JSL on SL.slID = JSL.slID "
    "inner join jsStationGroup JSG on JSL.grpID = JSG.grpID where SL.slSystemNo = 64 and "
    "SL.slStatus in (0, 1, 2, 3) and JSG.grpLevelNo like :Pattern"};

// SQLite's 'now' is UTC; the server's getdate() is its local time.
const Text ServerTime{"select getdate() as ServerDT",
                      "select strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime') as ServerDT"};

// The server's "=" on texts ignores trailing blanks on both sides (and, with its
// collation, case); SQLite's does neither by itself.
const Text ClientNoByName{
    "select ClientNo from ComClient Where ClientName =:A ",
    "select ClientNo from ComClient Where rtrim(ClientName, ' ') = rtrim(:A, ' ') COLLATE NOCASE"};

const Text CardTypeInfo{"select isnull(crdVersion,5),isnull(crdArithmetic,0) from ComCardType",
                        "select ifnull(crdVersion,5),ifnull(crdArithmetic,0) from ComCardType"};

// The server's isnull keeps the column's type: the default is the text '2'.
const Text PMark{"select isnull(cfgvalue,2) from comconfig where cfgname='pmark'",
                 "select ifnull(cfgvalue,'2') from comconfig where rtrim(cfgname, ' ') = 'pmark' "
                 "COLLATE NOCASE"};

const Text LookupPlaceholder{"select '无效[1]' as iName, 1 as iNo",
                             "select '无效[1]' as iName, 1 as iNo"};

namespace {

std::string NameWithCode(const std::string& name, const std::string& code, int width) {
    return name + " || '[' || " + VarcharOfInt(code, width) + " || ']'";
}

// The lists differ only in their table, columns and the width the code is shown in:
// iName is "name[code]", iNo the code.
Text CodedList(const std::string& select, const std::string& name, const std::string& code,
               int width, const std::string& from) {
    const std::string w = std::to_string(width);
    return {select + " " + name + " + '[' + convert(varchar(" + w + "), " + code +
                ") + ']' As iName, convert(varchar(5), " + code + ") As iNo from " + from,
            select + " " + NameWithCode(name, code, width) + " As iName, " + VarcharOfInt(code, 5) +
                " As iNo from " + from};
}

Text StationList(const std::string& listTable, const std::string& kindWhere, int noWidth) {
    const std::string from = listTable +
                             " ssl Left join ComStationList csl on ssl.slID = csl.slID Where " +
                             kindWhere + " order by csl.slStationNo";
    const std::string nw = std::to_string(noWidth);
    return {
        "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As "
        "iName, convert(varchar(" +
            nw + "), csl.slStationNo) As iNo from " + from,
        "Select " + NameWithCode("csl.slStationName", "csl.slStationNo", 5) + " As iName, " +
            VarcharOfInt("csl.slStationNo", noWidth) + " As iNo from " + from};
}

// Groups indented by the depth of their level code, in level-code order.
Text GroupTree(const std::string& from) {
    return {
        "Select REPLICATE(' ', ((Len(grpLevelNo) - 1) / 3) - 1) + grpName + '[' + "
        "convert(varchar(5), grpID) + ']' As iName, convert(varchar(5), grpID) As iNo "
        "from " +
            from + " order by grpLevelNo",
        "Select " + LevelIndent("grpLevelNo") + " || " + NameWithCode("grpName", "grpID", 5) +
            " As iName, " + VarcharOfInt("grpID", 5) + " As iNo from " + from +
            " order by grpLevelNo"};
}

}  // namespace

std::optional<Text> LookupList(int index, int systemNo) {
    switch (index) {
        case 0:
            return CodedList("Select", "cnName", "cnNo", 2, "ComCredName order by cnNo");
        case 1:
            return CodedList("Select", "TypeName", "TypeNo", 2, "ComType order by TypeNo");
        case 2:
            return CodedList("Select", "DutyName", "DutyNo", 2, "ComDuty order by DutyNo");
        case 3:
            return Text{
                "Select REPLICATE(' ', ((Len(deptOwnerNo) - 1) / 3) - 1) + deptName + '[' + deptNo "
                "+ "
                "']' As iName,  Convert(Varchar(5), deptID) As iNo from ComDept Order By "
                "deptOwnerNo",
                "Select " + LevelIndent("deptOwnerNo") +
                    " || deptName || '[' || deptNo || ']' As iName,  " + VarcharOfInt("deptID", 5) +
                    " As iNo from ComDept Order By deptOwnerNo"};
        case 4:
            if (systemNo == 1) return StationList("sStationList", "csl.slKind = 1", 3);
            if (systemNo == 64) return StationList("JSStationList", "csl.slKind = 50000", 5);
            return LookupPlaceholder;
        case 5:
            if (systemNo == 1)
                return StationList("sStationList", "csl.slKind = 2 or csl.slKind = 3", 5);
            if (systemNo == 64)
                return StationList("JSStationList", "csl.slKind = 2 or csl.slKind = 3", 5);
            return LookupPlaceholder;
        case 6:
            if (systemNo == 1) return GroupTree("sStationGroup where grpRemove = 0");
            if (systemNo == 32)
                return CodedList("Select Distinct", "grpName", "grpNo", 5, "rjGroupList ");
            if (systemNo == 64) return GroupTree("jsStationGroup");
            return LookupPlaceholder;
        case 7:
            if (systemNo != 2) return std::nullopt;
            return CodedList("Select", "cgsName", "cgsNo", 5, "kClassGroupSetup");
        case 8:
            return Text{"Select opName As iName, opCardNo As iNo from ComOperator",
                        "Select opName As iName, opCardNo As iNo from ComOperator"};
        default:
            return std::nullopt;
    }
}

}  // namespace sql::queries
