#pragma once
// The whole frame of one exchange with a subsidy terminal, as it goes on the line.
// Every multi-byte value is unsigned, low byte first.
//
// On the line, the terminal library puts the terminal's bus address in front of each
// request (PutBusAddress); only the terminal with that address answers:
//
//   bus address   2 bytes
//   request       kHeadLen + n bytes
//     offset 0    1  0xAA (kSendHead)
//            1    1  command: cmdPoll 0xB1 or cmdIssue 0xB2
//            2    2  L, the request's own length, kHeadLen + n
//            4    2  station number
//            6    2  0
//            8    1  pseudo-random 0..99
//            9    1  pseudo-random 101..199
//           10    n  payload: poll (kPollRequestLen) or issue (kIssueRequestLen)
//
// The reply to a request whose answer carries m payload bytes is exactly
// kHeadLen + m + kTrailerLen bytes:
//
//     offset 0    1  0xA5 (kRecvHead); any other first byte refuses the reply
//            1    1  the request's command (*)
//            2    2  the reply's own length (*)
//            4    2  the request's station number (*)
//            6    4  not examined
//           10    m  payload: poll reply (kPollReplyLen) or issue reply (kIssueReplyLen)
//       10 + m    2  check bytes: the 16-bit sum of all bytes before them (*)
//
// (*) examined on a port whose store value COM<n>Check is "strict" (StrictReplyFault).
// Not every terminal is known to fill them so: by default a port looks at the first
// byte only, and counts the replies that would fail the strict check, so that a site
// can see whether its terminals pass it before it switches the check on.
//
// The payload layouts are below, each beside its codec.
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kSendHead = 0xAA;
inline constexpr uint8_t kRecvHead = 0xA5;
// The payload always starts at offset 10.
inline constexpr uint16_t kHeadLen = 10;
inline constexpr uint16_t kTrailerLen = 2;

// Request command codes (byte 1 of the request).
enum : uint8_t {
    cmdPoll = 0xB1,
    cmdIssue = 0xB2,
};

// The two bytes that go on the line before the request.
void PutBusAddress(uint8_t out[2], uint16_t busAddress);

// Bytes 0 to 9 of a request of frameLength bytes in all. random8 and random9 are
// drawn anew for every request (DrawRequestRandoms).
void PutRequestHeader(uint8_t* frame, uint8_t sendHead, uint8_t command, uint16_t frameLength,
                      uint16_t station, uint8_t random8, uint8_t random9);

// Bytes 8 and 9 differ between requests so that a terminal can tell a new request
// from a repeated one; their ranges (0..99 and 101..199) keep them apart from each
// other. Drawn from std::rand, which the port objects seed.
struct RequestRandoms {
    uint8_t Byte8;
    uint8_t Byte9;
};
RequestRandoms DrawRequestRandoms();

// The length of the reply that carries m payload bytes behind a header of headLen.
constexpr uint32_t ReplyLength(uint16_t headLen, uint16_t m) {
    return uint32_t{headLen} + m + kTrailerLen;
}

// ---- The strict check of a reply ---------------------------------------------------

// The check bytes' value: the 16-bit sum of the n bytes before them.
uint16_t ReplyCheckSum(const uint8_t* reply, size_t n);

// What the strict check found wrong with a reply, the first thing in this order.
enum class ReplyFault : uint8_t {
    none,
    command,   // byte 1 is not the request's command
    length,    // bytes 2 and 3 are not the reply's length
    station,   // bytes 4 and 5 are not the request's station
    checkSum,  // the last two bytes are not ReplyCheckSum of the rest
};

// The strict check of a whole reply of length bytes (at least kHeadLen + kTrailerLen)
// to a request with this command and station. The first byte is not looked at here:
// every port refuses a wrong one.
ReplyFault StrictReplyFault(const uint8_t* reply, size_t length, uint8_t command, uint16_t station);
// The fault in a few words, for texts shown to an administrator ("check sum").
const char* ReplyFaultName(ReplyFault fault);

// ---- Poll: request payload of 5 bytes, reply payload of 21 ------------------------
//
// Request payload:
//   0  3  the address of the record last saved from this terminal, to acknowledge
//         it; kNoRecord when there is none or its save failed
//   3  2  the free-station count of the group refresh
//
// Reply payload, byte 0 the terminal's state:
//   stateIdle          byte 1 the sub-code of its standby or fault state
//   stateCardReport    CardReport below
//   stateRecordUpload  RecordUpload below

inline constexpr uint16_t kPollRequestLen = 5;
inline constexpr uint16_t kPollReplyLen = 21;
inline constexpr uint32_t kNoRecord = 0xFFFFFF;

enum : uint8_t {
    stateIdle = 0,
    stateCardReport = 1,
    stateRecordUpload = 2,
};

void BuildPollPayload(uint8_t* out, uint32_t recordAddr, uint16_t freeStations);

// Bytes 0 and 1 of a poll reply's payload, whatever its state.
struct PollReplyState {
    uint8_t State = 0;    // stateIdle, stateCardReport, stateRecordUpload or unknown
    uint8_t SubCode = 0;  // byte 1: the idle state's sub-code, else part of the rest
};
PollReplyState DecodePollReplyState(const uint8_t* payload);

// True for a reply whose payload (m bytes) the service acts on with money: a poll
// reply with a card report (the issue that follows tells the terminal what to pay) or
// a record upload (saved and acknowledged). An idle poll reply changes only what is
// shown, and an issue's reply is not read. The reply to any other command counts as
// carrying money: nothing is known of it.
bool ReplyCarriesMoney(uint8_t command, const uint8_t* payload, uint16_t m);

// State 1, a card is presented:
//   2  2  card number
//   4  1  low 4 bits: bits 16..19 of the card tag
//   5  3  balance in hundredths
//   8  2  transaction count
//  10  1  month of the card's last subsidy
struct CardReport {
    uint32_t CardID = 0;             // 16 bits on the wire
    uint32_t CardTag = 0;            // card number plus 4 bits from byte 4: 20 bits
    float CardMoney = 0;             // currency units
    uint32_t BalanceHundredths = 0;  // the same balance as it came, 24 bits
    uint32_t CardCount = 0;
    uint8_t CardMonth = 0;  // as sent; not checked here
};
CardReport DecodeCardReport(const uint8_t* payload);

// State 2, a completed subsidy record:
//   2  3  the record's address on the terminal
//   5  2  card number
//   7  3  balance in hundredths
//  10  3  subsidy paid, in hundredths
//  13  2  transaction count
//  15  2  minute of the month: day * 1440 + hour * 60 + minute
//  17  1  low 4 bits: the month
//
// Bytes 2 to 17 are the record's identity: a terminal sends a record that is not
// acknowledged again, and the same bytes are the same record.
inline constexpr size_t kRecordIdentityLen = 16;
using RecordIdentity = std::array<uint8_t, kRecordIdentityLen>;

struct RecordUpload {
    uint32_t Address = 0;  // 24 bits
    uint32_t CardID = 0;
    float CardMoney = 0;
    uint32_t BalanceHundredths = 0;  // the same balance as it came, 24 bits
    float SubsidyMoney = 0;
    uint32_t SubsidyHundredths = 0;  // the same amount as it came, 24 bits
    uint32_t CardCount = 0;
    uint16_t Minutes = 0;
    uint8_t Month = 0;
    RecordIdentity Identity{};  // bytes 2 to 17 as they came
};
RecordUpload DecodeRecordUpload(const uint8_t* payload);

// ---- Issue: request payload of 8 bytes, reply payload of 10 (not read) ------------
//
// Request payload:
//   0  1  card status
//   1  3  card tag
//   4  3  amount in hundredths
//   7  1  subsidy month

inline constexpr uint16_t kIssueRequestLen = 8;
inline constexpr uint16_t kIssueReplyLen = 10;

// What an issue payload says, as BuildIssuePayload put it: what the terminal is told
// to pay is the amount in hundredths here, not the float it was made from.
struct IssuePayload {
    uint8_t CardStatus = 0;
    uint32_t CardTag = 0;           // 24 bits
    uint32_t AmountHundredths = 0;  // AmountToHundredths of the amount asked for
    uint8_t Month = 0;
};

// Writes the kIssueRequestLen bytes of the payload to out and gives what they say.
IssuePayload BuildIssuePayload(uint8_t* out, uint8_t cardStatus, uint32_t cardTag, float amount,
                               uint8_t month);

// Amount in whole hundredths, halves to even, as the terminal's 24-bit field holds
// it: the low 24 bits of the rounded value (a negative amount wraps as two's
// complement). Not a number gives 0.
uint32_t AmountToHundredths(float amount);
