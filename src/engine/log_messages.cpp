/*
 * Turns the values of an engine event into one finished log sentence, and writes such sentences to
 * the event log. The builders only format: the caller obtains a string and hands it to
 * LogEngineError, which is the step that touches the log. Record texts are put together in layers,
 * with RecordRefusalReason giving the reason that a refusal or set-aside text quotes and
 * RecordFacts closing the sentence. Apart from LogFileName, read by SetAsideFileName, the builders
 * work from their arguments and constants.
 */
#include "engine/log_messages.h"

#include <cstdio>
#include <cstring>

#include "engine/timing_settings.h"
#include "service_files/app_paths.h"
#include "service_files/event_log.h"

std::string RosterFailureText() { return "取得所有补助机的参数时出现错误。"; }

std::string PhysicalNoFailureText(uint32_t stationNo) {
    return "取得 " + std::to_string(stationNo) + " 的物理站点号时出现错误。";
}

// The 256 is written into the sentence, so a change to the table's limit has to be repeated here.
// The 64-bit station number lets a value too large or negative for a station be quoted as it came.
std::string RosterTooLongText(int64_t stationNo) {
    return "补助机超过 256 台，站点号 " + std::to_string(stationNo) + " 的补助机不予通讯。";
}

// com485 is printed as the row holds it, counted from 0, and not raised by one as in the COM names
// of the texts below.
std::string PortOutOfRangeText(int64_t stationNo, int64_t com485) {
    return "站点号 " + std::to_string(stationNo) + " 的补助机串口号 " + std::to_string(com485) +
           " 不在 0 至 8 之间，该补助机不予通讯。";
}

std::string BaudRateRefusedText(int64_t stationNo, int64_t baud) {
    return "站点号 " + std::to_string(stationNo) + " 的补助机波特率 " + std::to_string(baud) +
           " 无效，该补助机不予通讯。";
}

// Port indices count from 0 and COM names from 1, so portNo 2 reads COM3. The reason stands in
// mid-sentence, so it reads best without a full stop of its own.
std::string PortOpenFailureText(uint16_t portNo, const std::string& reason) {
    return "串口 COM" + std::to_string(portNo + 1) + " 打开失败：" + reason +
           "，该串口的补助机暂不能通讯。";
}

std::string LineUnreachableText(uint16_t portNo, const std::string& line,
                                const std::string& reason) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line + "）连接不上：" + reason +
           "，正在后台重新连接。";
}

std::string LineLostText(uint16_t portNo, const std::string& line, const std::string& reason) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line + "）连接中断：" + reason +
           "，正在后台重新连接。";
}

std::string LineBackText(uint16_t portNo, const std::string& line) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line + "）连接已恢复。";
}

std::string Rs485RefusedText(uint16_t portNo, const std::string& line, const std::string& reason) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line + "）未设 RS-485 方式：" + reason +
           "。";
}

// The promise of one try a round is kept by the poller: after a noisy refusal, Poll counts the
// line's other terminals as failed for that sweep without an exchange. A change there makes this
// wording untrue.
std::string LineNoisyText(uint16_t portNo, const std::string& line) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line +
           "）线路噪声：数据不停，线路静不下来。该串口的补助机暂不通讯，每轮只试一次，"
           "直到线路安静。";
}

std::string LineSettledText(uint16_t portNo, const std::string& line) {
    return "串口 COM" + std::to_string(portNo + 1) + "（" + line + "）线路已安静，恢复通讯。";
}

std::string LookupFailureText(uint32_t cardID, const DateTime& subsidyMonth) {
    return "查找补助错误，CardID = " + std::to_string(cardID) +
           ", Subsidy Month in Card = " + FormatYMD(subsidyMonth);
}

std::string HexDigits(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x3C gives 3 and then 12, written "3C". Each byte takes exactly two
        // digits, so a reader can find a byte by its position.
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}

std::string FormatLogAmount(float v) {
    char buf[40];
    // Fifteen digits show the float's stored value instead of a rounded one: 12.5 stays "12.5",
    // but 0.1 comes out as "0.100000001490116". An amount just over a limit therefore does not
    // look equal to it.
    std::snprintf(buf, sizeof buf, "%.15g", static_cast<double>(v));
    return buf;
}

namespace {

// Works in whole numbers, so no rounding enters: 1205 gives "12.05", and 5 gives "0.05" because
// the remainder is padded to two digits. The largest 32-bit value takes 11 characters, well within
// the buffer.
std::string Hundredths(uint32_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%u.%02u", v / 100, v % 100);
    return buf;
}

// The shared ending of the record texts. It opens with its own comma, so the text before it must
// stop without punctuation.
std::string RecordFacts(uint32_t stationNo, uint32_t cardID, uint32_t amountHundredths) {
    return "，StationNo = " + std::to_string(stationNo) + ", CardID = " + std::to_string(cardID) +
           ", SubsidyMoney = " + Hundredths(amountHundredths);
}

}  // namespace

// Gives the clause that the refusal texts take as their reason, without a closing full stop. The
// record's amount is in hundredths and the limit is a float, so 30050 against a limit of 300 reads
// "300.50" and "300".
std::string RecordRefusalReason(RecordVerdict verdict, const RecordUpload& record,
                                const IssuedSubsidy& issued, float maxSubsidyMoney) {
    switch (verdict) {
        case RecordVerdict::amountOutOfRange:
            return "补助金额 " + Hundredths(record.SubsidyHundredths) + " 超出 0 至 " +
                   FormatLogAmount(maxSubsidyMoney) + " (MaxSubsidyMoney)";
        case RecordVerdict::notAsIssued: {
            std::string facts = "与发给该补助机的补助不符（卡号 " + std::to_string(issued.CardID) +
                                "，金额 " + Hundredths(issued.Amount) + "，交易次数 " +
                                std::to_string(issued.CardCount);
            // The balance is quoted only when one was noted with the issue; otherwise the field's
            // content would pass for a reading.
            if (issued.balanceSeen) facts += "，卡上余额 " + Hundredths(issued.Balance);
            return facts + "）";
        }
        case RecordVerdict::countInDoubt:
            // Only the low 16 bits are the count shown: 0x10005 reads as 5. SetAsideLine masks in
            // the same way, so the log and the file agree.
            return "交易次数 " + std::to_string(record.CardCount & 0xFFFF) +
                   " 与该补助机的计数方式不符（发给该补助机的补助：卡号 " +
                   std::to_string(issued.CardID) + "，交易次数 " +
                   std::to_string(issued.CardCount) + "）";
        // These verdicts carry no reason and fall through to the empty string. They are listed
        // instead of covered by a default, so a compiler can warn when a new verdict is not
        // handled here.
        case RecordVerdict::save:
        case RecordVerdict::unconfirmed:
            break;
    }
    return {};
}

// The entry starts with 62 digits, 20 for the header and 42 for the payload. Both lengths are
// fixed here, so head and payload must hold at least 10 and 21 bytes.
std::string RecordRefusedText(const uint8_t* head, const uint8_t* payload, uint32_t stationNo,
                              uint32_t cardID, uint32_t amountHundredths,
                              const std::string& reason) {
    return HexDigits(head, 10) + HexDigits(payload, 21) + "补助记录不可信，未入库：" + reason +
           RecordFacts(stationNo, cardID, amountHundredths);
}

std::string RecordRefusalEndedText(uint32_t stationNo, uint32_t cardID, uint32_t amountHundredths,
                                   uint32_t times) {
    return "同一补助记录共拒收 " + std::to_string(times) + " 次，补助机已不再上传" +
           RecordFacts(stationNo, cardID, amountHundredths);
}

std::string CountDoubtEndedText(uint32_t stationNo, uint32_t cardID, uint32_t amountHundredths,
                                uint32_t times) {
    return "交易次数存疑的补助记录已同样上传 " + std::to_string(times) +
           " 次，按补助机所记入库，请核对交易次数" +
           RecordFacts(stationNo, cardID, amountHundredths);
}

std::string RecordSetAsideText(const uint8_t* head, const uint8_t* payload, uint32_t stationNo,
                               uint32_t cardID, uint32_t amountHundredths,
                               const std::string& reason, const std::string& file) {
    return HexDigits(head, 10) + HexDigits(payload, 21) + "补助记录不可信，未入库，已存入 " + file +
           " 并向补助机确认，请核对：" + reason + RecordFacts(stationNo, cardID, amountHundredths);
}

std::string SetAsideFailureText(const std::string& file, const std::string& error,
                                uint32_t stationNo) {
    return "补助记录未能存入 " + file + "（" + error +
           "），补助机保留该记录，StationNo = " + std::to_string(stationNo);
}

// Worked out afresh at each call, so the file follows a change of LogFileName.
std::string SetAsideFileName() {
    return LogFileName.empty() ? std::string() : ChangeFileExt(LogFileName, ".rec");
}

// The line is ASCII only if reason is, and stays one line only if reason has no line break; reason
// must not be null. It is appended outside the fixed buffer, so its length is not limited.
std::string SetAsideLine(const DateTime& now, uint32_t stationNo, const RecordUpload& record,
                         const DateTime& recordTime, const char* reason, const uint8_t* head,
                         const uint8_t* payload) {
    char buf[200];
    // The temporary strings from Hundredths live until the end of this statement, so their c_str()
    // pointers hold for the whole call. The address is padded to at least six digits: 0x1A0 is
    // written 0001A0.
    std::snprintf(buf, sizeof buf,
                  " station %u address %06X card %u balance %s amount %s count %u"
                  " paid ",
                  stationNo, record.Address, record.CardID,
                  Hundredths(record.BalanceHundredths).c_str(),
                  Hundredths(record.SubsidyHundredths).c_str(), record.CardCount & 0xFFFF);
    return FormatYMDHNS(now) + buf + FormatYMDHNS(recordTime) + " (" + reason + ") reply " +
           HexDigits(head, 10) + HexDigits(payload, 21) + "\n";
}

std::string IssueRefusedText(uint32_t cardID, float amount, float maxSubsidyMoney) {
    return "补助金额 " + FormatLogAmount(amount) + " 超出 0 至 " +
           FormatLogAmount(maxSubsidyMoney) +
           " (MaxSubsidyMoney)，CardID = " + std::to_string(cardID) + "，未发给补助机。";
}

// The holder's station comes first in the sentence but last in the parameters. Both are plain
// 32-bit numbers, so exchanging them compiles and blames the wrong terminal.
std::string CardHeldText(uint32_t cardID, uint32_t stationNo, uint32_t holderStationNo) {
    return "CardID = " + std::to_string(cardID) + " 在站点号 " + std::to_string(holderStationNo) +
           " 的补助机领取的补助尚未入库，站点号 " + std::to_string(stationNo) +
           " 的补助机不予补助，答复已经补助。";
}

std::string StrictCheckNoticeText(uint16_t portNo, uint32_t stationNo, const char* fault) {
    // Used both as the port's name and as the start of its setting's name: portNo 2 gives COM3 and
    // COM3Check.
    const std::string com = "COM" + std::to_string(portNo + 1);
    return com + " 的补助机回复未通过严格校验（" + fault + "），站点号 " +
           std::to_string(stationNo) + "；" + com + "Check 不是 strict，回复照收。";
}

// Quotes 41 bytes as 82 digits, from the reply buffer alone without the header. Poll clears that
// buffer before each exchange, so bytes a reply did not fill show as 00.
std::string SaveFailureText(const uint8_t* recvBuf, uint32_t cardID, float cardMoney,
                            float subsidyMoney, const DateTime& costDT) {
    return HexDigits(recvBuf, 41) + "补助入库错误，CardID = " + std::to_string(cardID) +
           ", CardMoney = " + FormatLogAmount(cardMoney) +
           ", SubsidyMoney = " + FormatLogAmount(subsidyMoney) +
           ", Subsidy Date = " + FormatYMD(costDT);
}

std::string ClockSetFailureText(const DateTime& server, const DateTime& local) {
    return "设置本机的时间错误。服务器时间为 " + FormatYMDHNS(server) + "，本机时间为 " +
           FormatYMDHNS(local) + "。";
}

std::string ServerTimeFailureText(const std::string& reason) {
    return "取得服务器时间时出现错误：" + reason;
}

std::string GroupReadFailureText(uint16_t circlesNo) {
    return "取得FCirclesNo = " + std::to_string(circlesNo) + " 的逻辑站点号时出现错误。";
}

// RefreshStationGroup goes on with group 0 when the setting cannot be read, so grpID = 0 here can
// follow a GroupReadFailureText entry.
std::string GroupLevelFailureText(int groupNo) {
    return "取得grpID = " + std::to_string(groupNo) + " 的相关节水站点出现错误。";
}

// A bare "%" is the pattern RefreshStationGroup keeps when the level query failed or found no row;
// otherwise the group's level code stands before it.
std::string FreeStationsFailureText(const std::string& pattern) {
    return "取得grpLevelNo = " + pattern + " 的相关未使用节水站点时出现错误。";
}

std::string PauseEventFailureText(const std::string& eventName, const EventProblemInfo& p) {
    const std::string object = "暂停事件 " + eventName + " 的共享内存对象 " + p.path;
    const std::string outcome = "本服务照常与补助机通讯，但不能被暂停。";
    const std::string remedy = "请删除该对象（rm " + p.path + "）后重新启动本服务。";
    char mode[8];
    // Octal with at least four digits, the way permissions are usually written: decimal 384 reads
    // "0600".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(p.mode));
    switch (p.problem) {
        case EventProblem::NotOwner:
            // With an operators' group configured the fault is that the owner is outside it;
            // without one, that the owner is another user.
            if (!p.operators.empty())
                return object + " 属于不在操作员组 " + p.operators + " 中的用户（uid " +
                       std::to_string(p.owner) + "），该用户可以借此暂停本服务，已拒绝使用。" +
                       outcome + remedy;
            return object + " 属于另一个用户（uid " + std::to_string(p.owner) +
                   "），该用户可以借此暂停本服务，已拒绝使用。" + outcome + remedy;
        case EventProblem::WrongGroup:
            return object + " 属于组 gid " + std::to_string(p.group) + "，不是操作员组 " +
                   p.operators + "，该组的成员可以借此暂停本服务，已拒绝使用。" + outcome + remedy;
        case EventProblem::WrongMode:
            return object + " 的权限为 " + mode + "，其他用户也可以使用它，已拒绝使用。" + outcome +
                   remedy;
        case EventProblem::WrongSize:
            return object + " 的大小为 " + std::to_string(static_cast<long long>(p.size)) +
                   " 字节，不是本服务的暂停事件，已拒绝使用。" + outcome + remedy;
        case EventProblem::NotAnEvent:
            return object + " 不是本服务的暂停事件，已拒绝使用。" + outcome + remedy;
        case EventProblem::Shrunk:
            return object + " 在使用中被改变了大小，已停止使用。" + outcome + remedy;
        // A system error, explained by p.err. The advice to delete the object is left out, since
        // the failure need not come from an existing one.
        default:
            return "不能创建暂停事件 " + eventName + "（" + p.path + "）：" + std::strerror(p.err) +
                   "。" + outcome;
    }
}

// For one delay the list part reads "key = -5 改为 20" when used is 20. An empty list would still
// give the heading, so there must be something refused to report.
std::string DelaysOutOfRangeText(const std::vector<RefusedDelay>& refused) {
    std::string text = "设置文件 [Delay Time] 中的延时不在 0 至 " + std::to_string(kMaxDelay) +
                       " 毫秒之间，改用默认值：";
    for (size_t i = 0; i < refused.size(); ++i) {
        if (i > 0) text += "，";
        text += refused[i].key + " = " + std::to_string(refused[i].value) + " 改为 " +
                std::to_string(refused[i].used);
    }
    return text + "。";
}

// Execute passes station 0 for an error that escaped the cycle; RunCycle passes the number of the
// terminal being visited.
std::string CycleFailureText(uint32_t stationNo, const std::string& reason) {
    return "轮询站点号 " + std::to_string(stationNo) + " 时出现错误：" + reason;
}

// The quotation marks make an empty value or stray blanks visible in the entry.
std::string PollersRefusedText(const std::string& value) {
    return "Software\\Corvane\\Ports 中 Pollers = \"" + value +
           "\" 既不是 single 也不是 per-line，改用 single（一个轮询线程轮询所有线路）。";
}

// Called from the pollers' own catch blocks, where nothing further out would stop a new exception:
// leaving Execute, it would end the whole process. In RefreshStationGroup it would also skip
// handing the count to the crew.
void LogEngineError(const std::string& text) {
    try {
        WriteLogEntry(text);
    } catch (...) {
    }
}
