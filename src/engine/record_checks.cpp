#include "engine/record_checks.h"

#include <cmath>

bool AmountWithinLimit(double amount, float maxSubsidyMoney) {
    // Half a hundredth of slack: the limit is a float and the amount a sum of hundredths.
    return std::isfinite(amount) && amount >= 0 &&
           amount <= static_cast<double>(maxSubsidyMoney) + 0.005;
}

bool IdleEndsIssue(const IssuedSubsidy& issued, uint32_t pollTick) {
    return issued.held && pollTick - issued.IssueTick >= kIssueIdleEndMs;
}

namespace {

bool MatchesIssue(const RecordUpload& record, const IssuedSubsidy& issued) {
    if (record.CardID != issued.CardID || record.SubsidyHundredths != issued.Amount) return false;
    // A terminal that counts the subsidy as a transaction of the card records the count
    // one up; one that counts only purchases records it unchanged. Either is genuine.
    const uint32_t count = record.CardCount & 0xFFFF;
    if (count != (issued.CardCount & 0xFFFF) && count != ((issued.CardCount + 1) & 0xFFFF))
        return false;
    // The record's balance is the card's after the payment; the 24-bit field wraps.
    return !issued.balanceSeen ||
           ((record.BalanceHundredths - issued.Balance) & 0xFFFFFF) == issued.Amount;
}

}  // namespace

RecordVerdict CheckRecord(const RecordUpload& record, const IssuedSubsidy& issued,
                          const UploadEvidence& evidence, float maxSubsidyMoney) {
    if (!AmountWithinLimit(record.SubsidyHundredths / 100.0, maxSubsidyMoney))
        return RecordVerdict::amountOutOfRange;
    if (issued.held && !MatchesIssue(record, issued)) return RecordVerdict::notAsIssued;
    // The strict check has seen the check bytes already.
    if (evidence.strictPort || evidence.cameBefore) return RecordVerdict::save;
    if (issued.held && evidence.summed) return RecordVerdict::save;
    return RecordVerdict::unconfirmed;
}
