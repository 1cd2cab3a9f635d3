// Which uploaded records may be saved: the amount limit, and the record against the
// issue the poller holds for that terminal.
#include "engine/record_checks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

RecordUpload Record(uint32_t card, uint32_t amount, uint32_t count) {
    RecordUpload r;
    r.CardID = card;
    r.SubsidyHundredths = amount;
    r.SubsidyMoney = static_cast<float>(amount / 100.0);
    r.CardCount = count;
    return r;
}

IssuedSubsidy Issued(uint32_t card, uint32_t amount, uint32_t count) {
    IssuedSubsidy i;
    i.held = true;
    i.CardID = card;
    i.Amount = amount;
    i.CardCount = count;
    return i;
}

TEST(RecordChecks, RecordAgainstTheLimitAndTheIssueInHand) {
    using V = RecordVerdict;
    struct Case {
        const char* what;
        RecordUpload record;
        IssuedSubsidy issued;
        V verdict;
    };
    const IssuedSubsidy none;
    const Case cases[] = {
        {"no issue in hand: any card and amount within the limit", Record(2005, 70103, 9), none,
         V::save},
        {"the limit itself", Record(1, 600000, 1), none, V::save},
        {"a hundredth above the limit", Record(1, 600001, 1), none, V::amountOutOfRange},
        {"noise's amount, issue or not", Record(4660, 16674262, 6), Issued(4660, 4567, 5),
         V::amountOutOfRange},
        {"the issue's record, count one up", Record(4660, 4567, 6), Issued(4660, 4567, 5), V::save},
        {"the issue's record, count as reported", Record(4660, 4567, 5), Issued(4660, 4567, 5),
         V::save},
        {"the count wraps", Record(4660, 4567, 0), Issued(4660, 4567, 65535), V::save},
        {"another card", Record(2005, 4567, 6), Issued(4660, 4567, 5), V::notAsIssued},
        {"another amount", Record(4660, 70103, 6), Issued(4660, 4567, 5), V::notAsIssued},
        {"count two up", Record(4660, 4567, 7), Issued(4660, 4567, 5), V::notAsIssued},
        {"count one down", Record(4660, 4567, 4), Issued(4660, 4567, 5), V::notAsIssued},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckRecord(c.record, c.issued, 6000.0f), c.verdict) << c.what;
}

TEST(RecordChecks, AmountLimit) {
    EXPECT_TRUE(AmountWithinLimit(0, 6000));
    EXPECT_TRUE(AmountWithinLimit(6000, 6000));
    EXPECT_TRUE(AmountWithinLimit(99.99f, 99.99f));
    EXPECT_FALSE(AmountWithinLimit(6000.01, 6000));
    EXPECT_FALSE(AmountWithinLimit(-0.01, 6000));
    EXPECT_FALSE(AmountWithinLimit(std::nan(""), 6000));
}

}  // namespace
