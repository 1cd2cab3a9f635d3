#pragma once
// Whether an uploaded subsidy record may become a payment. A record is only worth
// what its bytes are worth: on a line whose terminals' check bytes are not known
// (COM<n>Check "none") damaged bytes arrive looking like a record, and a terminal
// whose memory is damaged, or that damages a record before it sums it, sends the same
// wrong bytes every time, check bytes and all. Coming again proves only what the
// terminal holds, never that it is right. So before a save:
//  - the amount must lie within 0 to MaxSubsidyMoney, whatever else;
//  - while the poller holds the issue it sent that terminal, the record must be that
//    issue's: the same card and amount, the card's count as the card report gave it or
//    one more, and its balance the reported balance plus the amount. A record that
//    contradicts the issue in hand is never saved, however often it comes;
//  - once the terminal's records showed which of the two counts it keeps, the count
//    must be that one wherever one damaged bit turns either into the other (a reported
//    count that is even: one more differs from it in the lowest bit alone). Where it
//    takes two bits or more, a record with the other count is genuine: the terminal
//    was replaced by one that counts the other way, and the step is learnt anew. Until
//    a terminal has shown its way, either count is taken. A record in doubt is held,
//    but not for ever: a replaced terminal sends the same bytes as long as a damaged
//    one, and its records behind it wait. Once the same bytes have come
//    kCountDoubtCopies times it is saved: its card, amount and balance are the issue's,
//    so the terminal paid it (set aside unsaved, the plan would stay due and be paid
//    again);
//  - on a port without the strict check, a record is taken at once only when it ends
//    in its 16-bit sum and matches the issue in hand. Any other (no issue in hand, as
//    after a restart of the service, or check bytes that are not the sum) is saved
//    once it has come twice byte for byte: one poll more, for the terminal sends a
//    record that is not acknowledged again at its next poll, and a hit on the line
//    does not make the same damage twice.
// A record that is not saved is not acknowledged: the terminal keeps it and sends it
// again, so nothing it paid is lost and a copy damaged on the line is followed by a
// clean one.
//
// The issue in hand is the last payable issue sent to the terminal. It ends when its
// record is saved, and when the terminal shows that it holds no record of it: a
// terminal uploads a record it holds at every poll before it reports anything else, so
//  - a card report means the card before was paid and its record saved, or not paid
//    at all. The cardholder who took the card away and let another be paid is this
//    case: the other card was reported first, and its issue replaced the one before
//    (or, with nothing payable, no issue is in hand);
//  - an idle reply to a poll sent kIssueIdleEndMs or more after the issue means the
//    issue was not paid: a terminal restarted between issue and upload, or one that
//    never got the issue. The wait covers a terminal still writing the card when the
//    next poll comes. A record that comes after that is held against no issue.
// Nothing else ends it: a terminal that stops answering may hold the issue's record.
//
// Refused for good: an amount above the limit does not become right by waiting. Once
// such a record has come twice byte for byte (so it is what the terminal holds, not a
// hit on the line) it is set aside: kept in a file beside the event log, logged, the
// terminal shown in alarm, and acknowledged, so that the records behind it get out.
#include <cstdint>

#include "link/wire_format.h"

// The last payable issue sent to one terminal.
struct IssuedSubsidy {
    bool held = false;
    uint32_t CardID = 0;
    uint32_t Amount = 0;     // hundredths, as sent
    uint32_t CardCount = 0;  // as the card report gave it
    bool balanceSeen = false;
    uint32_t Balance = 0;    // hundredths, as the card report gave it
    uint32_t IssueTick = 0;  // tick count when the issue was about to be sent
};

// An idle reply ends the issue in hand only to a poll sent this long after the issue
// (ms): twice and more the slowest answer a terminal is allowed (a reply time-out is
// 100 ms and a few character times, a slow terminal's reply may come a second late),
// and less than a line of 16 terminals takes to come round to one terminal again with
// the default delays (3.2 s), so that on such a line the first idle reply ends it.
constexpr uint32_t kIssueIdleEndMs = 2000;
// True when an idle reply to a poll sent at pollTick ends issued.
bool IdleEndsIssue(const IssuedSubsidy& issued, uint32_t pollTick);

// How one terminal records the card's count on a payment: as the card report gave it
// (step 0) or one up (step 1). Learnt only from a record of the issue in hand whose two
// possible counts are two bits or more apart, so that no single damaged bit teaches it.
struct CountStep {
    bool known = false;
    uint32_t step = 0;
};

// Copies of the same record in doubt of its count that are refused before it is saved:
// minutes on a line with the default delays, many times the longest hit on a line.
constexpr uint32_t kCountDoubtCopies = 100;

// Learns the step from a record about to be saved against the issue in hand.
void LearnCountStep(CountStep& counting, const RecordUpload& record, const IssuedSubsidy& issued);

// What the line shows of one upload, beside its fields.
struct UploadEvidence {
    bool strictPort = false;  // the port refuses replies that fail the strict check
    bool summed = false;      // the reply ended in the 16-bit sum of its bytes
    bool cameBefore = false;  // the terminal's upload before it had the same record bytes
};

enum class RecordVerdict {
    save,
    amountOutOfRange,  // negative or above MaxSubsidyMoney: never saved
    notAsIssued,       // contradicts the issue in hand: never saved
    countInDoubt,      // the issue's but for a count one bit from the terminal's way
    unconfirmed,       // saved once it comes again byte for byte
};

RecordVerdict CheckRecord(const RecordUpload& record, const IssuedSubsidy& issued,
                          const UploadEvidence& evidence, float maxSubsidyMoney,
                          const CountStep& counting = {});

// True for an amount the service may issue or save: within 0 to maxSubsidyMoney.
bool AmountWithinLimit(double amount, float maxSubsidyMoney);

// What the poller remembers of one terminal's uploads between its visits.
struct UploadMemory {
    bool lastHeld = false;  // lastUpload is the terminal's last reply, an upload
    RecordIdentity lastUpload{};
    // The record being refused, logged when it was first refused, and how many of its
    // uploads were refused since: the log says so once it stops coming.
    bool refusing = false;
    RecordUpload refused{};
    uint32_t refusedTimes = 0;
};
