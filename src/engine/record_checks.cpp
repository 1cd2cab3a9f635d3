#include "engine/record_checks.h"

#include <bit>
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

// The record's count less the reported one, in the 16-bit field that wraps.
uint32_t CountStepOf(const RecordUpload& record, const IssuedSubsidy& issued) {
    return (record.CardCount - issued.CardCount) & 0xFFFF;
}

// True when one damaged bit cannot turn the reported count into the one after it, or
// back.
bool StepsApart(const IssuedSubsidy& issued) {
    const uint32_t reported = issued.CardCount & 0xFFFF;
    return std::popcount(reported ^ ((reported + 1) & 0xFFFF)) > 1;
}

enum class Match { yes, no, countInDoubt };

Match MatchIssue(const RecordUpload& record, const IssuedSubsidy& issued,
                 const CountStep& counting) {
    if (record.CardID != issued.CardID || record.SubsidyHundredths != issued.Amount)
        return Match::no;
    // A terminal that counts the subsidy as a transaction of the card records the count
    // one up; one that counts only purchases records it unchanged. Either is genuine,
    // but one terminal keeps to one.
    const uint32_t step = CountStepOf(record, issued);
    if (step > 1) return Match::no;
    // The record's balance is the card's after the payment; the 24-bit field wraps.
    if (issued.balanceSeen &&
        ((record.BalanceHundredths - issued.Balance) & 0xFFFFFF) != issued.Amount)
        return Match::no;
    if (counting.known && step != counting.step && !StepsApart(issued)) return Match::countInDoubt;
    return Match::yes;
}

}  // namespace

void LearnCountStep(CountStep& counting, const RecordUpload& record, const IssuedSubsidy& issued) {
    if (!issued.held || !StepsApart(issued)) return;
    const uint32_t step = CountStepOf(record, issued);
    if (step <= 1) counting = CountStep{true, step};
}

RecordVerdict CheckRecord(const RecordUpload& record, const IssuedSubsidy& issued,
                          const UploadEvidence& evidence, float maxSubsidyMoney,
                          const CountStep& counting) {
    if (!AmountWithinLimit(record.SubsidyHundredths / 100.0, maxSubsidyMoney))
        return RecordVerdict::amountOutOfRange;
    if (issued.held) {
        const Match match = MatchIssue(record, issued, counting);
        if (match == Match::no) return RecordVerdict::notAsIssued;
        if (match == Match::countInDoubt) return RecordVerdict::countInDoubt;
    }
    // The strict check has seen the check bytes already.
    if (evidence.strictPort || evidence.cameBefore) return RecordVerdict::save;
    if (issued.held && evidence.summed) return RecordVerdict::save;
    return RecordVerdict::unconfirmed;
}
