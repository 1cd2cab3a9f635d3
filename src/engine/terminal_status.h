#pragma once
// What the engine reads from and writes into the terminal payloads. The framing
// around them (header, length, station) is the port object's; these are the bytes
// behind offset 10. Every multi-byte value on the wire is unsigned, low byte first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/station_table.h"
#include "platform/datetime.h"

// Request command codes (byte 1 of the frame).
enum : uint8_t {
    cmdPoll = 0xB1,
    cmdIssue = 0xB2,
};

// Reply state byte (payload byte 0).
enum : uint8_t {
    stateIdle = 0,
    stateCardReport = 1,
    stateRecordUpload = 2,
};

constexpr uint16_t kPollRequestLen = 5;
constexpr uint16_t kPollReplyLen = 21;
constexpr uint16_t kIssueRequestLen = 8;
constexpr uint16_t kIssueReplyLen = 10;
constexpr uint16_t kHeadLen = 10;
constexpr uint32_t kNoRecord = 0xFFFFFF;

// State 1: a card is presented.
struct CardReport {
    uint32_t CardID = 0;   // 16 bits on the wire
    uint32_t CardTag = 0;  // card number plus 4 bits from byte 4: 20 bits
    float CardMoney = 0;   // currency units
    uint32_t CardCount = 0;
    uint8_t CardMonth = 0;  // as sent; not checked here
};
CardReport DecodeCardReport(const uint8_t* payload);

// State 2: a completed subsidy record.
struct RecordUpload {
    uint32_t Address = 0;  // 24 bits
    uint32_t CardID = 0;
    float CardMoney = 0;
    float SubsidyMoney = 0;
    uint32_t CardCount = 0;
    uint16_t Minutes = 0;  // day * 1440 + hour * 60 + minute within the month
    uint8_t Month = 0;     // low 4 bits of byte 17
};
RecordUpload DecodeRecordUpload(const uint8_t* payload);

// The record's own time: the month's minute count placed in the year of receipt, or
// the year before when the month lies ahead of the receipt's month (a record of
// December read in January). An impossible date gives the time of receipt, so that
// a terminal with a bad clock still gets its record saved.
DateTime RecordTime(uint16_t minutes, uint8_t month, const DateTime& received);

// The first day of the card's last subsidy month, in the year that puts it on or
// before today; a month outside 1..12 gives the zero date-time.
DateTime CardMonthDate(uint8_t cardMonth, const DateTime& today);

// Poll payload: the 24-bit record address to acknowledge, then the free-station count.
void BuildPollPayload(uint8_t* out, uint32_t recordAddr, uint16_t freeStations);

// Amount in whole hundredths, halves to even, as the terminal's 24-bit field holds
// it: the low 24 bits of the rounded value (a negative amount wraps as two's
// complement). Not a number gives 0.
uint32_t AmountToHundredths(float amount);

// Issue payload: card status, the 24-bit card tag, the amount, the month number.
void BuildIssuePayload(uint8_t* out, uint8_t cardStatus, uint32_t cardTag, float amount,
                       uint8_t month);

// Terminal status for an idle reply's sub-code.
uint8_t IdleStatus(uint8_t subCode);

// A failed exchange: counted, and every fourth one marks the terminal as not
// answering. A port that never opened keeps showing that instead.
void CountFailedExchange(TSubStations& entry);

// Upper-case hexadecimal digits without separators.
std::string HexDigits(const uint8_t* data, size_t n);
