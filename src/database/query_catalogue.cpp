/*
 * Supplies the SQL texts for stations, clients, cards, stored records and lookup lists, each as a
 * pair: the Transact-SQL form first, the SQLite form second. Roster and GroupLevelNo build their
 * pair per call from integers, while the other texts are constants, some with ":Name" parameters
 * to be bound. LookupList picks one of the constants by list index and system number. Both forms
 * of a pair have to give the same columns in the same order, so a change to one needs its
 * counterpart in the other.
 */
#include "database/query_catalogue.h"

#include <string>

// Each Transact-SQL text is one literal, byte for byte what the card system's server is
// sent (the golden test pins the bytes), with its SQLite twin beside it. The
// SQLite forms stand in for what the server's functions do by themselves: convert of a
// number too long for its varchar gives "*"; REPLICATE with a negative count gives null
// (and with it a null name); Len ignores trailing blanks; isnull keeps the column's type.
// clang-format must not break these literals: a text is compared with what the server
// receives, and a literal cut mid-token reads as a different text.

namespace sql::queries {

// clang-format off
// Sent as the lines of a string list, each ended by CR LF.
Text Roster(int systemNo, int clientNo) {
    // The numbers go into the text itself instead of being bound. As they are ints, to_string can
    // yield only digits and a minus sign, so no quoting is needed; a string argument could not be
    // spliced in this way.
    const std::string s = std::to_string(systemNo), c = std::to_string(clientNo);
    // The left joins keep a station that has no group. Its grpName is then null, the concatenation
    // with it is null too, and the outer isnull or ifnull puts the fixed text in its place; a
    // group "East" with grpID 7 gives "East[7]". An inner join would drop such stations from the
    // roster.
    return {"select SL.slStationNo, slDescription, slCom485, slBaudRate, isnull(SSG.grpName + '[' + convert(varchar(5), SSG.grpID) + ']', '未分组') as grpName\r\nfrom ComStationList SL\r\nleft outer join sStationList SSL on SL.slID = SSL.slID\r\nleft outer join sStationGroup SSG on SSL.grpID = SSG.grpID\r\nwhere slSystemNo = " + s + "\r\nand slKind = 3\r\nand ClientNo = " + c + "\r\norder by SL.slStationNo\r\n",
            "select SL.slStationNo, slDescription, slCom485, slBaudRate, ifnull(SSG.grpName || '[' || (CASE WHEN length(CAST(SSG.grpID AS TEXT)) > 5 THEN '*' ELSE CAST(SSG.grpID AS TEXT) END) || ']', '未分组') as grpName\r\nfrom ComStationList SL\r\nleft outer join sStationList SSL on SL.slID = SSL.slID\r\nleft outer join sStationGroup SSG on SSL.grpID = SSG.grpID\r\nwhere slSystemNo = " + s + "\r\nand slKind = 3\r\nand ClientNo = " + c + "\r\norder by SL.slStationNo\r\n"};
}

Text GroupLevelNo(int grpID) {
    const std::string g = std::to_string(grpID);
    return {"select grpLevelNo from jsStationGroup where grpID = " + g,
            "select grpLevelNo from jsStationGroup where grpID = " + g};
}

// Neither form adds a wildcard, so a search for a whole branch of level codes needs it in the
// bound :Pattern value. The result is one slStatus per joined row, without the station's number,
// and a station listed in several groups would appear once for each.
const Text FreeStations{
    "select SL.slStatus from ComStationList SL inner join jsStationList JSL on SL.slID = JSL.slID inner join jsStationGroup JSG on JSL.grpID = JSG.grpID where SL.slSystemNo = 64 and SL.slStatus in (0, 1, 2, 3) and JSG.grpLevelNo like :Pattern",
    "select SL.slStatus from ComStationList SL inner join jsStationList JSL on SL.slID = JSL.slID inner join jsStationGroup JSG on JSL.grpID = JSG.grpID where SL.slSystemNo = 64 and SL.slStatus in (0, 1, 2, 3) and JSG.grpLevelNo like :Pattern"};

// SQLite's 'now' is UTC; the server's getdate() is its local time.
const Text ServerTime{
    "select getdate() as ServerDT",
    "select strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime') as ServerDT"};

// The server's "=" on texts ignores trailing blanks on both sides (and, with its
// collation, case); SQLite's does neither by itself.
const Text ClientNoByName{
    "select ClientNo from ComClient Where ClientName =:A ",
    "select ClientNo from ComClient Where rtrim(ClientName, ' ') = rtrim(:A, ' ') COLLATE NOCASE"};

// The columns have no alias and are best read by position: version first, arithmetic second. The
// defaults 5 and 0 replace a null in an existing row; an empty table still gives no row at all.
// With no where or order by, several rows would come in no fixed order.
const Text CardTypeInfo{
    "select isnull(crdVersion,5),isnull(crdArithmetic,0) from ComCardType",
    "select ifnull(crdVersion,5),ifnull(crdArithmetic,0) from ComCardType"};

// The server's isnull keeps the column's type: the default is the text '2'.
const Text PMark{
    "select isnull(cfgvalue,2) from comconfig where cfgname='pmark'",
    "select ifnull(cfgvalue,'2') from comconfig where rtrim(cfgname, ' ') = 'pmark' COLLATE NOCASE"};

// Counting gives exactly one row in every case, with 0 when the record is absent, so the caller
// reads a number and need not tell an empty result apart. All three values identify the record:
// the same card at the same address with another srCardCount is a different one.
const Text RecordStored{
    "select count(*) as Stored from spSubsidyRecord where srAddress = :Address and scCardID = :CardID and srCardCount = :CardCount",
    "select count(*) as Stored from spSubsidyRecord where srAddress = :Address and scCardID = :CardID and srCardCount = :CardCount"};

// LookupList answers with this for systems that have no list of the requested kind. It yields one
// row in the "name[code]" shape of the real lists, but iNo is the number 1 here and not converted
// text.
const Text LookupPlaceholder{
    "select '无效[1]' as iName, 1 as iNo",
    "select '无效[1]' as iName, 1 as iNo"};

namespace {

// The lookup lists: iName is "name[code]", iNo the code.
const Text kCredNames{
    "Select cnName + '[' + convert(varchar(2), cnNo) + ']' As iName, convert(varchar(5), cnNo) As iNo from ComCredName order by cnNo",
    "Select cnName || '[' || (CASE WHEN length(CAST(cnNo AS TEXT)) > 2 THEN '*' ELSE CAST(cnNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(cnNo AS TEXT)) > 5 THEN '*' ELSE CAST(cnNo AS TEXT) END) As iNo from ComCredName order by cnNo"};
// The code is limited to two characters in iName but to five in iNo. For TypeNo 123 the name ends
// in "[*]" while iNo is still "123", so a code must be taken from iNo and not parsed out of the
// name. The length tests 2 and 5 in the SQLite form mirror the varchar widths.
const Text kTypes{
    "Select TypeName + '[' + convert(varchar(2), TypeNo) + ']' As iName, convert(varchar(5), TypeNo) As iNo from ComType order by TypeNo",
    "Select TypeName || '[' || (CASE WHEN length(CAST(TypeNo AS TEXT)) > 2 THEN '*' ELSE CAST(TypeNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(TypeNo AS TEXT)) > 5 THEN '*' ELSE CAST(TypeNo AS TEXT) END) As iNo from ComType order by TypeNo"};
// Sorting uses DutyNo itself and not the converted iNo: as text, 10 would come before 2.
const Text kDuties{
    "Select DutyName + '[' + convert(varchar(2), DutyNo) + ']' As iName, convert(varchar(5), DutyNo) As iNo from ComDuty order by DutyNo",
    "Select DutyName || '[' || (CASE WHEN length(CAST(DutyNo AS TEXT)) > 2 THEN '*' ELSE CAST(DutyNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(DutyNo AS TEXT)) > 5 THEN '*' ELSE CAST(DutyNo AS TEXT) END) As iNo from ComDuty order by DutyNo"};
// Departments indented by the depth of their level code; deptNo is already text.
const Text kDepartments{
    "Select REPLICATE(' ', ((Len(deptOwnerNo) - 1) / 3) - 1) + deptName + '[' + deptNo + ']' As iName,  Convert(Varchar(5), deptID) As iNo from ComDept Order By deptOwnerNo",
    "Select (CASE WHEN (((length(rtrim(deptOwnerNo, ' ')) - 1) / 3) - 1) >= 0 THEN printf('%*s', (((length(rtrim(deptOwnerNo, ' ')) - 1) / 3) - 1), '') END) || deptName || '[' || deptNo || ']' As iName,  (CASE WHEN length(CAST(deptID AS TEXT)) > 5 THEN '*' ELSE CAST(deptID AS TEXT) END) As iNo from ComDept Order By deptOwnerNo"};
// The widths differ the other way round here: station 1234 shows as "[1234]" in iName, while iNo,
// limited to three characters, is "*". The condition on csl.slKind also drops rows for which the
// left join found no station, as a null never equals 1.
const Text kStations1{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, convert(varchar(3), csl.slStationNo) As iNo from sStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 1 order by csl.slStationNo",
    "Select csl.slStationName || '[' || (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 3 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) As iNo from sStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 1 order by csl.slStationNo"};
// Unlike kStations1, this allows iNo five characters, so the two texts are not interchangeable by
// table name and kind alone.
const Text kStations64{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, convert(varchar(5), csl.slStationNo) As iNo from JSStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 50000 order by csl.slStationNo",
    "Select csl.slStationName || '[' || (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) As iNo from JSStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 50000 order by csl.slStationNo"};
// The where clause is a bare "or". A further condition joined with "and" would bind to slKind = 3
// alone unless the two kinds are put in brackets.
const Text kTerminals1{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, convert(varchar(5), csl.slStationNo) As iNo from sStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo",
    "Select csl.slStationName || '[' || (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) As iNo from sStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo"};
const Text kTerminals64{
    "Select csl.slStationName + '[' + convert(varchar(5), csl.slStationNo) + ']' As iName, convert(varchar(5), csl.slStationNo) As iNo from JSStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo",
    "Select csl.slStationName || '[' || (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(csl.slStationNo AS TEXT)) > 5 THEN '*' ELSE CAST(csl.slStationNo AS TEXT) END) As iNo from JSStationList ssl Left join ComStationList csl on ssl.slID = csl.slID Where csl.slKind = 2 or csl.slKind = 3 order by csl.slStationNo"};
// Groups indented by the depth of their level code, in level-code order.
const Text kGroups1{
    "Select REPLICATE(' ', ((Len(grpLevelNo) - 1) / 3) - 1) + grpName + '[' + convert(varchar(5), grpID) + ']' As iName, convert(varchar(5), grpID) As iNo from sStationGroup where grpRemove = 0 order by grpLevelNo",
    "Select (CASE WHEN (((length(rtrim(grpLevelNo, ' ')) - 1) / 3) - 1) >= 0 THEN printf('%*s', (((length(rtrim(grpLevelNo, ' ')) - 1) / 3) - 1), '') END) || grpName || '[' || (CASE WHEN length(CAST(grpID AS TEXT)) > 5 THEN '*' ELSE CAST(grpID AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(grpID AS TEXT)) > 5 THEN '*' ELSE CAST(grpID AS TEXT) END) As iNo from sStationGroup where grpRemove = 0 order by grpLevelNo"};
// Distinct folds rows that repeat the same name and number into one; a number stored under two
// names still gives two rows. There is no order by, so the order is not fixed.
const Text kGroups32{
    "Select Distinct grpName + '[' + convert(varchar(5), grpNo) + ']' As iName, convert(varchar(5), grpNo) As iNo from rjGroupList ",
    "Select Distinct grpName || '[' || (CASE WHEN length(CAST(grpNo AS TEXT)) > 5 THEN '*' ELSE CAST(grpNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(grpNo AS TEXT)) > 5 THEN '*' ELSE CAST(grpNo AS TEXT) END) As iNo from rjGroupList "};
// The indent follows from the code's length by integer division: 4 characters give (4 - 1) / 3 - 1
// = 0 blanks, 7 give 1, 10 give 2. A single character gives -1, for which the CASE without ELSE
// yields null, as REPLICATE does. printf pads an empty string to the wanted width. Unlike
// kGroups1, no grpRemove filter applies.
const Text kGroups64{
    "Select REPLICATE(' ', ((Len(grpLevelNo) - 1) / 3) - 1) + grpName + '[' + convert(varchar(5), grpID) + ']' As iName, convert(varchar(5), grpID) As iNo from jsStationGroup order by grpLevelNo",
    "Select (CASE WHEN (((length(rtrim(grpLevelNo, ' ')) - 1) / 3) - 1) >= 0 THEN printf('%*s', (((length(rtrim(grpLevelNo, ' ')) - 1) / 3) - 1), '') END) || grpName || '[' || (CASE WHEN length(CAST(grpID AS TEXT)) > 5 THEN '*' ELSE CAST(grpID AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(grpID AS TEXT)) > 5 THEN '*' ELSE CAST(grpID AS TEXT) END) As iNo from jsStationGroup order by grpLevelNo"};
const Text kClassGroups{
    "Select cgsName + '[' + convert(varchar(5), cgsNo) + ']' As iName, convert(varchar(5), cgsNo) As iNo from kClassGroupSetup",
    "Select cgsName || '[' || (CASE WHEN length(CAST(cgsNo AS TEXT)) > 5 THEN '*' ELSE CAST(cgsNo AS TEXT) END) || ']' As iName, (CASE WHEN length(CAST(cgsNo AS TEXT)) > 5 THEN '*' ELSE CAST(cgsNo AS TEXT) END) As iNo from kClassGroupSetup"};
// The name comes without a "[code]" suffix and opCardNo keeps its column type, so operators of the
// same name can be told apart only by iNo.
const Text kOperators{
    "Select opName As iName, opCardNo As iNo from ComOperator",
    "Select opName As iName, opCardNo As iNo from ComOperator"};

}  // namespace

// clang-format on

std::optional<Text> LookupList(int index, int systemNo) {
    switch (index) {
        case 0:
            return kCredNames;
        case 1:
            return kTypes;
        case 2:
            return kDuties;
        case 3:
            return kDepartments;
        case 4:
            // For lists 4 to 6 the system number selects the tables. System 32 has a text only
            // under 6, so index 4 with system 32 gets the placeholder row.
            if (systemNo == 1) return kStations1;
            if (systemNo == 64) return kStations64;
            return LookupPlaceholder;
        case 5:
            if (systemNo == 1) return kTerminals1;
            if (systemNo == 64) return kTerminals64;
            return LookupPlaceholder;
        case 6:
            if (systemNo == 1) return kGroups1;
            if (systemNo == 32) return kGroups32;
            if (systemNo == 64) return kGroups64;
            return LookupPlaceholder;
        case 7:
            // Here another system gets no text at all, not the placeholder, so a caller must test
            // the optional before using it.
            if (systemNo != 2) return std::nullopt;
            return kClassGroups;
        case 8:
            return kOperators;
        // Negative indexes and those above 8 end here.
        default:
            return std::nullopt;
    }
}

}  // namespace sql::queries
