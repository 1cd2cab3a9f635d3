// The engine's reading of a poll reply: the 21 payload bytes of states 0, 1 and 2 as
// the poll cycle decodes them, the record's time, the card month, the issue payload
// built from what was read, and the event-log texts that quote the reply.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/log_messages.h"
#include "engine/terminal_dates.h"
#include "engine/terminal_status.h"
#include "link/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reply buffer is 100 bytes, zeroed before each poll; the wire fills 21.
    uint8_t recv[100] = {};
    std::memcpy(recv, data, size < kPollReplyLen ? size : kPollReplyLen);
    // Bytes past the reply pick the day of receipt, so that year and month ends move.
    const uint8_t* extra = size > kPollReplyLen ? data + kPollReplyLen : nullptr;
    const size_t extraLen = extra ? size - kPollReplyLen : 0;
    DateTime received{2024, 3, 20, 10, 0, 0, 0};
    if (extraLen >= 2) {
        received.Month = 1 + extra[0] % 12;
        received.Day = 1 + extra[1] % 28;
        received.Year = 1990 + (extraLen >= 3 ? extra[2] % 100 : 34);
    }

    IdleStatus(recv[1]);
    switch (recv[0]) {
        case stateCardReport: {
            CardReport c = DecodeCardReport(recv);
            if (c.CardID > 0xFFFF || c.CardTag > 0xFFFFF || (c.CardTag & 0xFFFF) != c.CardID)
                std::abort();
            DateTime month = CardMonthDate(c.CardMonth, received);
            uint8_t issue[100] = {};
            float amount = 0;
            if (extraLen >= 7)
                std::memcpy(&amount, extra + 3, sizeof amount);  // any float, NaN too
            AmountToHundredths(amount);
            BuildIssuePayload(issue, recv[1], c.CardTag, amount, static_cast<uint8_t>(month.Month));
            LookupFailureText(c.CardID, month);
            break;
        }
        case stateRecordUpload: {
            RecordUpload r = DecodeRecordUpload(recv);
            if (r.Address > 0xFFFFFF || r.Month > 15) std::abort();
            DateTime at = RecordTime(r.Minutes, r.Month, received);
            std::string line = SaveFailureText(recv, r.CardID, r.CardMoney, r.SubsidyMoney, at);
            // 41 bytes of the buffer as 82 digits lead the line.
            if (line.size() < 82 || line.compare(0, 82, HexDigits(recv, 41)) != 0) std::abort();
            break;
        }
        default:
            break;
    }
    uint8_t poll[5];
    uint32_t addr = recv[2] | recv[3] << 8 | uint32_t{recv[4]} << 16;
    BuildPollPayload(poll, addr, static_cast<uint16_t>(recv[5] | recv[6] << 8));
    return 0;
}
