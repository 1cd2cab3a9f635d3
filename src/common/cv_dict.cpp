/*
 * Reads nine lookup lists from the database into parallel arrays of labels and numbers.
 * DictListQuery picks a list's statement by its index and the system number, LoadList runs it and
 * replaces that list's two arrays, and the constructor does so once per index. Each statement
 * returns the columns iName and iNo and exists in two dialects, SQL Server first and SQLite
 * second, so a change to one has to be made in the other. SplitNameNo takes a label of the form
 * name[number] apart again.
 */
#include "common/cv_dict.h"

#include <stdexcept>

#include "db/password_codec.h"
#include "db/sys_data.h"

// The position is the list index, shared with the cases of DictListQuery and with Names and
// Numbers: 3 is the department list and 6 the group list, the two that LoadList treats
// differently.
const std::array<const char*, kDictListCount> DictCaptions = {
    "证件类型", "卡类别", "职务", "部门", "消费站点", "存款站点", "消费分组", "考勤班组", "操作员"};

namespace {

// SQLite has no REPLICATE: a negative count gives null, as it does on the server.
#define CV_INDENT(col) \
    "(CASE WHEN ((length(" col ") - 1) / 3) - 1 < 0 THEN NULL " \
    "ELSE printf('%*s', ((length(" col ") - 1) / 3) - 1, '') END)"

// Serves the station and group lists when the system number has no table for them. It yields one
// row, so such a list loads like the others instead of being skipped.
const sql::Text kPlaceholder{"select '无效[1]' as iName, 1 as iNo",
                             "select '无效[1]' as iName, 1 as iNo"};

const sql::Text kCredName{
    "Select cnName + '[' + convert(varchar(2), cnNo) + ']' As iName, convert(varchar(5), cnNo) As iNo "
    "from ComCredName order by cnNo",
    "Select cnName || '[' || cnNo || ']' As iName, CAST(cnNo AS TEXT) As iNo from ComCredName "
    "order by cnNo"};
const sql::Text kType{
    "Select TypeName + '[' + convert(varchar(2), TypeNo) + ']' As iName, convert(varchar(5), TypeNo) As iNo "
    "from ComType order by TypeNo",
    "Select TypeName || '[' || TypeNo || ']' As iName, CAST(TypeNo AS TEXT) As iNo from ComType "
    "order by TypeNo"};
const sql::Text kDuty{
    "Select DutyName + '[' + convert(varchar(2), DutyNo) + ']' As iName, convert(varchar(5), DutyNo) As iNo "
    "from ComDuty order by DutyNo",
    "Select DutyName || '[' || DutyNo || ']' As iName, CAST(DutyNo AS TEXT) As iNo from ComDuty "
    "order by DutyNo"};
// The length of deptOwnerNo sets the indent: length 4 gives 3 / 3 - 1 = 0 blanks, length 7 gives 6
// / 3 - 1 = 1. Below 4 the count is negative, and the resulting null makes the whole label null.
// iNo is deptID while the brackets show deptNo, so the number cut out of a label is not this
// list's key.
const sql::Text kDept{
    "Select REPLICATE(' ', ((Len(deptOwnerNo) - 1) / 3) - 1) + deptName + '[' + deptNo + ']' As iName,  "
    "Convert(Varchar(5), deptID) As iNo from ComDept Order By deptOwnerNo",
    "Select " CV_INDENT("deptOwnerNo") " || deptName || '[' || deptNo || ']' As iName, "
    "CAST(deptID AS TEXT) As iNo from ComDept Order By deptOwnerNo"};
// The Where clause tests a column of ComStationList, so a row of sStationList that finds no match
// in the Left join is dropped.
const sql::Text kConsume1{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, "
    "convert(varchar(3), csl.slStationNo) As iNo from sStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 1 order by csl.slStationNo",
    "Select csl.slStationName || '[' || csl.slStationNo || ']' As iName, "
    "substr(CAST(csl.slStationNo AS TEXT), 1, 3) As iNo from sStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 1 order by csl.slStationNo"};
const sql::Text kConsume64{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, "
    "convert(varchar(5), csl.slStationNo) As iNo from JSStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 50000 order by csl.slStationNo",
    "Select csl.slStationName || '[' || csl.slStationNo || ']' As iName, "
    "CAST(csl.slStationNo AS TEXT) As iNo from JSStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 50000 order by csl.slStationNo"};
// The Or stands alone in the Where clause. A further And condition would bind to the second kind
// only, unless the pair is put in parentheses.
const sql::Text kDeposit1{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, "
    "convert(varchar(5), csl.slStationNo) As iNo from sStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo",
    "Select csl.slStationName || '[' || csl.slStationNo || ']' As iName, "
    "CAST(csl.slStationNo AS TEXT) As iNo from sStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo"};
const sql::Text kDeposit64{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, "
    "convert(varchar(5), csl.slStationNo) As iNo from JSStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo",
    "Select csl.slStationName || '[' || csl.slStationNo || ']' As iName, "
    "CAST(csl.slStationNo AS TEXT) As iNo from JSStationList ssl Left join ComStationList csl "
    "on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo"};
// Indented by grpLevelNo in the same way as the departments, and limited to groups whose grpRemove
// is 0.
const sql::Text kGroup1{
    "Select REPLICATE(' ', ((Len(grpLevelNo) - 1) / 3) - 1) + grpName + '[' + convert(varchar(5), grpID) + "
    "']' As iName, convert(varchar(5), grpID) As iNo from sStationGroup where grpRemove = 0 order by "
    "grpLevelNo",
    "Select " CV_INDENT("grpLevelNo") " || grpName || '[' || grpID || ']' As iName, "
    "CAST(grpID AS TEXT) As iNo from sStationGroup where grpRemove = 0 order by grpLevelNo"};
// Distinct folds repeated rows of one group into a single entry. Without an Order By the order of
// the entries is left to the database.
const sql::Text kGroup32{
    "Select Distinct grpName + '[' + convert(varchar(5), grpNo) + ']' As iName, convert(varchar(5), grpNo) "
    "As iNo from rjGroupList ",
    "Select Distinct grpName || '[' || grpNo || ']' As iName, CAST(grpNo AS TEXT) As iNo from rjGroupList "};
const sql::Text kGroup64{
    "Select REPLICATE(' ', ((Len(grpLevelNo) - 1) / 3) - 1) + grpName + '[' + convert(varchar(5), grpID) + "
    "']' As iName, convert(varchar(5), grpID) As iNo from jsStationGroup order by grpLevelNo",
    "Select " CV_INDENT("grpLevelNo") " || grpName || '[' || grpID || ']' As iName, "
    "CAST(grpID AS TEXT) As iNo from jsStationGroup order by grpLevelNo"};
const sql::Text kClassGroup{
    "Select cgsName + '[' + convert(varchar(5), cgsNo) + ']' As iName, convert(varchar(5), cgsNo) As iNo "
    "from kClassGroupSetup",
    "Select cgsName || '[' || cgsNo || ']' As iName, CAST(cgsNo AS TEXT) As iNo from kClassGroupSetup"};
// The label is the bare name with no bracketed number added, so the card number has to be taken
// from iNo and not from SplitNameNo.
const sql::Text kOperator{"Select opName As iName, opCardNo As iNo from ComOperator",
                          "Select opName As iName, opCardNo As iNo from ComOperator"};

#undef CV_INDENT

// The reference points into SysData and is valid only as long as the data module exists.
sql::Connection& DataModuleConnection() {
    if (!SysData) throw std::logic_error("the data module does not exist");
    return SysData->Corvane;
}

}  // namespace

// False means that there is no statement for this index, and query is then left untouched. For
// index 4, system 1 gives kConsume1, system 64 gives kConsume64 and any other system the
// placeholder.
bool DictListQuery(int index, int32_t systemNo, sql::Text& query) {
    switch (index) {
        case 0: query = kCredName; return true;
        case 1: query = kType; return true;
        case 2: query = kDuty; return true;
        case 3: query = kDept; return true;
        case 4: query = systemNo == 1 ? kConsume1 : systemNo == 64 ? kConsume64 : kPlaceholder; return true;
        case 5: query = systemNo == 1 ? kDeposit1 : systemNo == 64 ? kDeposit64 : kPlaceholder; return true;
        case 6:
            query = systemNo == 1    ? kGroup1
                    : systemNo == 32 ? kGroup32
                    : systemNo == 64 ? kGroup64
                                     : kPlaceholder;
            return true;
        case 7:
            // Other systems get no placeholder here: LoadList returns at once, and the list does
            // not even receive its two closing entries.
            if (systemNo != 2) return false;
            query = kClassGroup;
            return true;
        case 8: query = kOperator; return true;
        default: return false;
    }
}

TCvDict::TCvDict(int32_t listSystemNo) : TCvDict(listSystemNo, DataModuleConnection()) {}

TCvDict::TCvDict(int32_t listSystemNo, sql::Connection& connection)
    : ListSystemNo(listSystemNo), connection_(connection) {
    // A failed query is swallowed by LoadList, so one missing table does not keep the later lists
    // from loading.
    for (int i = 0; i < kDictListCount; ++i) LoadList(i);
}

void TCvDict::LoadList(int index) {
    sql::Text query;
    // This is also the range check: an index outside 0 to 8 gives false, so Names and Numbers are
    // never accessed with it.
    if (!DictListQuery(index, ListSystemNo, query)) return;
    sql::ResultSet rows;
    try {
        rows = connection_.Query(query);
    } catch (const std::exception&) {
        // A table this database lacks (lists of other systems) or a lost
        // connection: the list keeps what it had.
        return;
    }
    // The department and group lists keep their leading blanks: they indent the
    // tree levels.
    const bool keepBlanks = index == 3 || index == 6;
    // Filled aside and swapped in at the end, so that an error while reading rows
    // leaves the previous entries rather than half a list.
    std::vector<std::string> names, numbers;
    // The columns are looked up only when there are rows; with none the loop below does not run
    // and the 0 is never used.
    const size_t nameCol = rows.Empty() ? 0 : static_cast<size_t>(rows.ColumnIndex("iName"));
    const size_t noCol = rows.Empty() ? 0 : static_cast<size_t>(rows.ColumnIndex("iNo"));
    for (size_t r = 0; r < rows.RowCount(); ++r) {
        std::string name = rows.Field(r, nameCol).AsString();
        std::string no = rows.Field(r, noCol).AsString();
        if (!keepBlanks) {
            name = TrimControl(name);
            no = TrimControl(no);
        }
        names.push_back(std::move(name));
        numbers.push_back(std::move(no));
    }
    // Both closing entries follow the rows even when the table is empty, so a loaded list of n
    // rows has n + 2 entries. Their number is "0", and each name is pushed with a number to keep
    // the two arrays in step.
    names.push_back(kDictUnknownName);
    numbers.push_back("0");
    names.push_back(kDictRefreshName);
    numbers.push_back("0");
    Names[index] = std::move(names);
    Numbers[index] = std::move(numbers);
}

// Cuts at the first "[" and the first "]": "Sales[12]" has them at 5 and 8 and gives "Sales" and
// "12". A label with brackets inside its name, such as "A[x][5]", gives "A" and "x". Leading
// blanks of an indented label stay in name.
bool SplitNameNo(const std::string& text, std::string& name, std::string& noText) {
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    // At least one character must stand between the brackets, so "A[]" fails. The npos tests are
    // needed: a missing "]" would compare as the largest position and pass, and npos + 2 wraps
    // round to 1.
    if (open != std::string::npos && close != std::string::npos && close >= open + 2) {
        name = text.substr(0, open);
        noText = text.substr(open + 1, close - open - 1);
        return true;
    }
    // A failed split still sets both outputs, with the same "0" that the closing entries of a list
    // carry.
    name.clear();
    noText = "0";
    return false;
}
