#include <string>

#include "common/sys_params.h"
#include "engine/subsidy_commands.h"

sql::Text RosterQueryText() {
    const std::string tail = "where slSystemNo = " + std::to_string(SystemNo) +
                             "\r\nand slKind = 3\r\nand ClientNo = " + std::to_string(ClientNo) +
                             "\r\norder by SL.slStationNo";
    return {
        "select SL.slStationNo, slDescription, slCom485, slBaudRate, isnull(SSG.grpName + '[' + "
        "convert(varchar(5), SSG.grpID) + ']', '未分组') as grpName\r\n"
        "from ComStationList SL\r\n"
        "left outer join sStationList SSL on SL.slID = SSL.slID\r\n"
        "left outer join sStationGroup SSG on SSL.grpID = SSG.grpID\r\n" + tail,
        "select SL.slStationNo, slDescription, slCom485, slBaudRate, coalesce(SSG.grpName || '[' || "
        "SSG.grpID || ']', '未分组') as grpName\r\n"
        "from ComStationList SL\r\n"
        "left outer join sStationList SSL on SL.slID = SSL.slID\r\n"
        "left outer join sStationGroup SSG on SSL.grpID = SSG.grpID\r\n" + tail};
}

sql::Text GroupLevelQueryText(int groupNo) {
    std::string text = "select grpLevelNo from jsStationGroup where grpID = " + std::to_string(groupNo);
    return {text, text};
}

sql::Text FreeStationsQueryText() {
    std::string text =
        "select SL.slStatus from ComStationList SL "
        "inner join jsStationList JSL on SL.slID = JSL.slID "
        "inner join jsStationGroup JSG on JSL.grpID = JSG.grpID "
        "where SL.slSystemNo = 64 and SL.slStatus in (0, 1, 2, 3) and JSG.grpLevelNo like :Pattern";
    return {text, text};
}

sql::Text ServerTimeQueryText() {
    return {"select getdate() as ServerDT",
            "select strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime') as ServerDT"};
}
