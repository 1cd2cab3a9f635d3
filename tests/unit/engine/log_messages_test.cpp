/*
 * Checks the wording of the engine's Chinese failure messages, in full where the exact line
 * matters and by fragment where it is enough that the station, value or command appears. The tests
 * set up no database, port or log file: they pass plain values to the text builders and look at
 * the string that comes back.
 */
#include "engine/log_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "date_time_at.h"

namespace {

TEST(EngineMessages, SaveFailureLine) {
    // Zeroed because the line prints 20 bytes past the 21-byte reply, which the expected text
    // counts as 40 zero digits.
    uint8_t recv[100] = {};
    const uint8_t reply[21] = {0x02, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12, 0x10, 0x27, 0x00, 0xD2,
                               0x04, 0x00, 0x05, 0x00, 0x5E, 0x56, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(recv, reply, sizeof reply);
    recv[41] = 0xEE;  // beyond the 41 bytes the line shows
    // 4660 is 0x1234, the reply's bytes 34 12 read low byte first. 100.0f prints without a
    // fraction, 12.34f shows the float's stored value to 15 significant digits, and the date drops
    // its 08:30.
    std::string line = SaveFailureText(recv, 4660, 100.0f, 12.34f, At(2024, 3, 15, 8, 30));
    EXPECT_EQ(line,
              "020010000034121027"
              "00D20400050"
              "05E5603000000" +
                  std::string(40, '0') +
                  "补助入库错误，CardID = 4660, CardMoney = 100, SubsidyMoney = 12.3400001525879, "
                  "Subsidy Date = 2024-03-15");
    // find counts bytes, so 41 bytes at two digits each put the first Chinese character at offset
    // 82.
    EXPECT_EQ(line.find("补助"), 82u);
}

TEST(EngineMessages, Texts) {
    struct Case {
        std::string actual, expected;
    } cases[] = {
        {RosterFailureText(), "取得所有补助机的参数时出现错误。"},
        {PhysicalNoFailureText(12), "取得 12 的物理站点号时出现错误。"},
        {LookupFailureText(4660, ZeroDateTime()),
         "查找补助错误，CardID = 4660, Subsidy Month in Card = 1899-12-30"},
        {ClockSetFailureText(At(2024, 3, 20, 0, 0, 5), At(2024, 3, 19, 23, 59, 58)),
         "设置本机的时间错误。服务器时间为 2024-03-20 00:00:05，本机时间为 2024-03-19 23:59:58。"},
        {GroupReadFailureText(0), "取得FCirclesNo = 0 的逻辑站点号时出现错误。"},
        {GroupLevelFailureText(7), "取得grpID = 7 的相关节水站点出现错误。"},
        {FreeStationsFailureText("1001%"),
         "取得grpLevelNo = 1001% 的相关未使用节水站点时出现错误。"},
        {FormatLogAmount(0.0f), "0"},
        {FormatLogAmount(0.1f), "0.100000001490116"},
        {FormatLogAmount(-5.5f), "-5.5"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(EngineMessages, RefusedRowsNameTheStation) {
    EXPECT_NE(RosterTooLongText(1234).find("1234"), std::string::npos);
    std::string port = PortOutOfRangeText(77, 9);
    EXPECT_NE(port.find("77"), std::string::npos);
    // The spaces keep a 9 inside a longer number from matching.
    EXPECT_NE(port.find(" 9 "), std::string::npos);
    std::string baud = BaudRateRefusedText(78, 12345);
    EXPECT_NE(baud.find("78"), std::string::npos);
    EXPECT_NE(baud.find(" 12345 "), std::string::npos);
}

TEST(EngineMessages, HexDigits) {
    const uint8_t data[] = {0x00, 0x0A, 0xF0, 0xFF};
    // 0x0A must keep its leading zero, or the digits would no longer stand two to a byte.
    EXPECT_EQ(HexDigits(data, 4), "000AF0FF");
}

// An operator's service names what is wrong with a pause event that is not the
// operators' own: whose it is, or which group.
TEST(EngineMessages, PauseEventRefusedByAnOperator) {
    EventProblemInfo p;
    p.path = "/dev/shm/subEvent";
    p.operators = "corvane";
    p.owner = 1003;
    p.group = 65534;
    p.problem = EventProblem::NotOwner;
    EXPECT_NE(
        PauseEventFailureText("subEvent", p).find("属于不在操作员组 corvane 中的用户（uid 1003）"),
        std::string::npos);
    // Owner and group both stay filled in; changing the problem alone switches which of them the
    // text names.
    p.problem = EventProblem::WrongGroup;
    const std::string group = PauseEventFailureText("subEvent", p);
    EXPECT_NE(group.find("属于组 gid 65534，不是操作员组 corvane"), std::string::npos) << group;
    EXPECT_NE(group.find("rm /dev/shm/subEvent"), std::string::npos) << group;
}

}  // namespace
