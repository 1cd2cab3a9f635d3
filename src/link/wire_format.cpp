/*
 * Turns the fields of one exchange into wire bytes and back. The builders write into buffers the
 * caller owns, and the decoders read fixed offsets without being told a length, so the caller must
 * supply room or a whole payload of the right size. Amounts travel as whole hundredths: decoding
 * keeps that integer beside a float made from it, and an issue rounds its float back to
 * hundredths. No state is kept here apart from the std::rand sequence behind the request bytes.
 */
#include "link/wire_format.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Assembled byte by byte, so host byte order and the alignment of p do not matter: 34 12 gives
// 0x1234.
uint32_t Le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t Le24(const uint8_t* p) { return Le16(p) | uint32_t{p[2]} << 16; }

// Bits above the low 16 are dropped without notice.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe24(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    p[2] = static_cast<uint8_t>(v >> 16);
}

// Hundredths on the wire, currency units in memory.
float FromHundredths(uint32_t v) { return static_cast<float>(v / 100.0); }

}  // namespace

void PutBusAddress(uint8_t out[2], uint16_t busAddress) { PutLe16(out, busAddress); }

void PutRequestHeader(uint8_t* frame, uint8_t sendHead, uint8_t command, uint16_t frameLength,
                      uint16_t station, uint8_t random8, uint8_t random9) {
    frame[0] = sendHead;
    frame[1] = command;
    PutLe16(frame + 2, frameLength);
    PutLe16(frame + 4, station);
    frame[6] = 0;
    frame[7] = 0;
    frame[8] = random8;
    frame[9] = random9;
}

RequestRandoms DrawRequestRandoms() {
    RequestRandoms r;
    r.Byte8 = static_cast<uint8_t>(std::rand() % 100);
    r.Byte9 = static_cast<uint8_t>(101 + std::rand() % 99);
    return r;
}

// The cast keeps the sum modulo 65536: 258 bytes of 0xFF add up to 65790 and give 254.
uint16_t ReplyCheckSum(const uint8_t* reply, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += reply[i];
    return static_cast<uint16_t>(sum);
}

ReplyFault StrictReplyFault(const uint8_t* reply, size_t length, uint8_t command,
                            uint16_t station) {
    // Must come first: a shorter reply would be read past its end, and length - kTrailerLen could
    // wrap below zero.
    if (length < size_t{kHeadLen} + kTrailerLen) return ReplyFault::length;
    if (reply[1] != command) return ReplyFault::command;
    if (Le16(reply + 2) != length) return ReplyFault::length;
    if (Le16(reply + 4) != station) return ReplyFault::station;
    // For a 33-byte poll reply, bytes 0 to 30 are summed and compared with bytes 31 and 32.
    if (Le16(reply + length - kTrailerLen) != ReplyCheckSum(reply, length - kTrailerLen))
        return ReplyFault::checkSum;
    return ReplyFault::none;
}

const char* ReplyFaultName(ReplyFault fault) {
    switch (fault) {
        case ReplyFault::none:
            return "none";
        case ReplyFault::command:
            return "command";
        case ReplyFault::length:
            return "length";
        case ReplyFault::station:
            return "station";
        case ReplyFault::checkSum:
            return "check sum";
    }
    // Reached only by a value outside the enumerators.
    return "none";
}

void BuildPollPayload(uint8_t* out, uint32_t recordAddr, uint16_t freeStations) {
    PutLe24(out, recordAddr);
    PutLe16(out + 3, freeStations);
}

PollReplyState DecodePollReplyState(const uint8_t* p) { return {p[0], p[1]}; }

bool ReplyCarriesMoney(uint8_t command, const uint8_t* payload, uint16_t m) {
    if (command == cmdIssue) return false;
    if (command != cmdPoll) return true;
    // m is tested before payload[0] is read, so an empty poll reply is never dereferenced.
    return m > 0 && (payload[0] == stateCardReport || payload[0] == stateRecordUpload);
}

CardReport DecodeCardReport(const uint8_t* p) {
    CardReport r;
    r.CardID = Le16(p + 2);
    // Card number 0x1234 with 0xA5 in byte 4 gives tag 0x51234; the high 4 bits of that byte are
    // ignored.
    r.CardTag = r.CardID | uint32_t{p[4] & 0x0Fu} << 16;
    r.BalanceHundredths = Le24(p + 5);
    r.CardMoney = FromHundredths(r.BalanceHundredths);
    r.CardCount = Le16(p + 8);
    r.CardMonth = p[10];
    return r;
}

RecordUpload DecodeRecordUpload(const uint8_t* p) {
    RecordUpload r;
    r.Address = Le24(p + 2);
    r.CardID = Le16(p + 5);
    r.BalanceHundredths = Le24(p + 7);
    r.CardMoney = FromHundredths(r.BalanceHundredths);
    r.SubsidyHundredths = Le24(p + 10);
    r.SubsidyMoney = FromHundredths(r.SubsidyHundredths);
    r.CardCount = Le16(p + 13);
    r.Minutes = static_cast<uint16_t>(Le16(p + 15));
    // The mask allows 0 to 15, so this is not yet known to be a real month.
    r.Month = p[17] & 0x0F;
    // Copied raw, so the identity also covers the high bits of byte 17 that Month drops.
    std::memcpy(r.Identity.data(), p + 2, r.Identity.size());
    return r;
}

uint32_t AmountToHundredths(float amount) {
    // A float times 100 is exact in a double, so the only rounding is the one below,
    // done by hand so that it does not depend on the FPU's rounding mode.
    double x = static_cast<double>(amount) * 100.0;
    if (!std::isfinite(x)) return 0;
    double whole = std::floor(x);
    double frac = x - whole;
    // Halves go to the even neighbour: 0.125 gives 12.5 and stays 12, 0.375 gives 37.5 and becomes
    // 38.
    if (frac > 0.5 || (frac == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    double low = std::fmod(whole, 16777216.0);
    // fmod keeps the sign, and converting a negative double to unsigned is undefined; -1 becomes
    // 16777215 here first.
    if (low < 0) low += 16777216.0;
    return static_cast<uint32_t>(low);
}

IssuePayload BuildIssuePayload(uint8_t* out, uint8_t cardStatus, uint32_t cardTag, float amount,
                               uint8_t month) {
    IssuePayload issue;
    issue.CardStatus = cardStatus;
    // Masked so that the returned tag equals the three bytes PutLe24 writes.
    issue.CardTag = cardTag & 0xFFFFFF;
    issue.AmountHundredths = AmountToHundredths(amount);
    issue.Month = month;
    out[0] = issue.CardStatus;
    PutLe24(out + 1, issue.CardTag);
    PutLe24(out + 4, issue.AmountHundredths);
    out[7] = issue.Month;
    return issue;
}
