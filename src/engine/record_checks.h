#pragma once
// Whether an uploaded subsidy record may become a payment. A record is only worth
// what its bytes are worth, and on a line whose terminals' check bytes are not known
// (COM<n>Check "none") damaged bytes arrive looking like a record. So before a save:
//  - the amount must lie within 0 to MaxSubsidyMoney;
//  - while the poller holds the issue it sent that terminal (its last payable one,
//    not yet seen recorded), the record must be that issue's: the same card and
//    amount, and the card's count as the card report gave it or one more.
// A refused record is not acknowledged: the terminal keeps it and sends it again, so
// a copy damaged on the line is followed by a clean one. When a record that differs
// from the issue comes again with the same bytes, it is what the terminal holds, not
// noise (a terminal that paid another amount than it was told, or an older record it
// still held), and it is saved.
#include <array>
#include <cstdint>

#include "link/wire_format.h"

// The last payable issue sent to one terminal.
struct IssuedSubsidy {
    bool held = false;
    uint32_t CardID = 0;
    uint32_t Amount = 0;     // hundredths, as sent
    uint32_t CardCount = 0;  // as the card report gave it
};

enum class RecordVerdict {
    save,
    amountOutOfRange,  // negative or above MaxSubsidyMoney: never saved
    notAsIssued,       // not the issue in hand: saved only when it comes again unchanged
};

RecordVerdict CheckRecord(const RecordUpload& record, const IssuedSubsidy& issued,
                          float maxSubsidyMoney);

// True for an amount the service may issue or save: within 0 to maxSubsidyMoney.
bool AmountWithinLimit(double amount, float maxSubsidyMoney);

// What the poller remembers of a terminal's last refused record: the bytes that make
// it the record it is (address to month), to know the same record when it comes again.
using RecordBytes = std::array<uint8_t, 16>;
RecordBytes RecordBytesOf(const uint8_t* payload);
