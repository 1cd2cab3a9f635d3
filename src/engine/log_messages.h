#pragma once
// The event-log texts of the engine. The quoted pieces are the system's own and
// are read by the people who look after the terminals, so they stay word for word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/record_checks.h"
#include "platform/datetime.h"
#include "platform/named_event.h"

// Roster load.
std::string RosterFailureText();
std::string PhysicalNoFailureText(uint32_t stationNo);
// Rows the engine cannot serve: beyond the 256 record-address slots, or naming a
// serial port that has no port object.
std::string RosterTooLongText(int64_t stationNo);
std::string PortOutOfRangeText(int64_t stationNo, int64_t com485);
// A line speed the serial line cannot be set to.
std::string BaudRateRefusedText(int64_t stationNo, int64_t baud);
// A port whose line did not open at the roster load, once a load, with the terminal
// library's text of why: its rows show the port error until it opens.
std::string PortOpenFailureText(uint16_t portNo, const std::string& reason);
// A network line not to be had at the start, and its outage, begun and ended (one entry each, not
// one per attempt), and RS-485 mode not set on a line. line: the port's store value.
std::string LineUnreachableText(uint16_t portNo, const std::string& line,
                                const std::string& reason);
std::string LineLostText(uint16_t portNo, const std::string& line, const std::string& reason);
std::string LineBackText(uint16_t portNo, const std::string& line);
std::string Rs485RefusedText(uint16_t portNo, const std::string& line, const std::string& reason);
// A line that does not fall quiet (noise on it), and its settling: one entry each.
std::string LineNoisyText(uint16_t portNo, const std::string& line);
std::string LineSettledText(uint16_t portNo, const std::string& line);

// Subsidy lookup and record saving.
std::string LookupFailureText(uint32_t cardID, const DateTime& subsidyMonth);
// recvBuf: at least 41 bytes of the reply buffer.
std::string SaveFailureText(const uint8_t* recvBuf, uint32_t cardID, float cardMoney,
                            float subsidyMoney, const DateTime& costDT);
// Upper-case hexadecimal digits without separators: how the save-failure entry
// quotes the reply.
std::string HexDigits(const uint8_t* data, size_t n);
// An amount as the log shows it: up to 15 significant digits of the float's value.
std::string FormatLogAmount(float v);

// Why an uploaded record is not saved as it came (record_checks.h).
std::string RecordRefusalReason(RecordVerdict verdict, const RecordUpload& record,
                                const IssuedSubsidy& issued, float maxSubsidyMoney);
// Uploaded records that are not saved as they came, once per record: head and
// payload are the reply's 10 header and 21 payload bytes, shown first in hexadecimal.
std::string RecordRefusedText(const uint8_t* head, const uint8_t* payload, uint32_t stationNo,
                              uint32_t cardID, uint32_t amountHundredths,
                              const std::string& reason);
// The refused record came `times` times in all and has now stopped coming.
std::string RecordRefusalEndedText(uint32_t stationNo, uint32_t cardID, uint32_t amountHundredths,
                                   uint32_t times);
// A record in doubt of its count came `times` times the same and is now saved.
std::string CountDoubtEndedText(uint32_t stationNo, uint32_t cardID, uint32_t amountHundredths,
                                uint32_t times);
// A record refused for good, kept in file and acknowledged.
std::string RecordSetAsideText(const uint8_t* head, const uint8_t* payload, uint32_t stationNo,
                               uint32_t cardID, uint32_t amountHundredths,
                               const std::string& reason, const std::string& file);
// It could not be kept there: it is not acknowledged.
std::string SetAsideFailureText(const std::string& file, const std::string& error,
                                uint32_t stationNo);
// The file beside the event log, named after it, that keeps the records set aside:
// empty while the log has no name.
std::string SetAsideFileName();
// One line of that file, in ASCII so that any tool reads it: when it was set aside,
// the record's fields, its own time, why, and the reply's bytes.
std::string SetAsideLine(const DateTime& now, uint32_t stationNo, const RecordUpload& record,
                         const DateTime& recordTime, const char* reason, const uint8_t* head,
                         const uint8_t* payload);
// An amount from the lookup that the terminal is not sent.
std::string IssueRefusedText(uint32_t cardID, float amount, float maxSubsidyMoney);
// A card report refused because the card's payment at another terminal is not saved
// yet (card_holds.h); once for each such payment.
std::string CardHeldText(uint32_t cardID, uint32_t stationNo, uint32_t holderStationNo);
// The first reply of a run on a port without the strict check that would fail it.
std::string StrictCheckNoticeText(uint16_t portNo, uint32_t stationNo, const char* fault);

// Clock check.
std::string ClockSetFailureText(const DateTime& server, const DateTime& local);
std::string ServerTimeFailureText(const std::string& reason);

// Group refresh.
std::string GroupReadFailureText(uint16_t circlesNo);
std::string GroupLevelFailureText(int groupNo);
std::string FreeStationsFailureText(const std::string& pattern);

// The pause event could not be had or was damaged: the poller goes on without it.
std::string PauseEventFailureText(const std::string& eventName, const EventProblemInfo& problem);

// Timings in the settings file outside the range the engine takes, all in one entry
// (entries of one millisecond would replace one another).
struct RefusedDelay {
    std::string key;
    int value = 0, used = 0;
};
std::string DelaysOutOfRangeText(const std::vector<RefusedDelay>& refused);

// Anything else that goes wrong inside a poll cycle.
std::string CycleFailureText(uint32_t stationNo, const std::string& reason);
// Store value Pollers is neither "single" nor "per-line": one poller serves every line.
std::string PollersRefusedText(const std::string& value);

// Writes one event-log entry for the engine. The engine is itself the handler of the
// error it reports, so a log that cannot be written is let go: the poller goes on.
void LogEngineError(const std::string& text);
