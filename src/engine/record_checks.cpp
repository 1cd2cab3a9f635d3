#include "engine/record_checks.h"

#include <cmath>
#include <cstring>

bool AmountWithinLimit(double amount, float maxSubsidyMoney) {
    // Half a hundredth of slack: the limit is a float and the amount a sum of hundredths.
    return std::isfinite(amount) && amount >= 0 &&
           amount <= static_cast<double>(maxSubsidyMoney) + 0.005;
}

RecordVerdict CheckRecord(const RecordUpload& record, const IssuedSubsidy& issued,
                          float maxSubsidyMoney) {
    if (!AmountWithinLimit(record.SubsidyHundredths / 100.0, maxSubsidyMoney))
        return RecordVerdict::amountOutOfRange;
    if (!issued.held) return RecordVerdict::save;
    // A terminal that counts the subsidy as a transaction of the card records the count
    // one up; one that counts only purchases records it unchanged. Either is genuine.
    const uint32_t count = record.CardCount & 0xFFFF;
    const bool countFits =
        count == (issued.CardCount & 0xFFFF) || count == ((issued.CardCount + 1) & 0xFFFF);
    if (record.CardID != issued.CardID || record.SubsidyHundredths != issued.Amount || !countFits)
        return RecordVerdict::notAsIssued;
    return RecordVerdict::save;
}

RecordBytes RecordBytesOf(const uint8_t* payload) {
    RecordBytes b;
    std::memcpy(b.data(), payload + 2, b.size());
    return b;
}
