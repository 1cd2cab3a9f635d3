// Which uploaded records may be saved: the amount limit, the record against the issue
// the poller holds for that terminal, and what the line shows of it.
#include "engine/record_checks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The record of a payment of amount onto card, whose count and balance are now these.
RecordUpload Record(uint32_t card, uint32_t amount, uint32_t count, uint32_t balance = 12345) {
    RecordUpload r;
    r.CardID = card;
    r.SubsidyHundredths = amount;
    r.SubsidyMoney = static_cast<float>(amount / 100.0);
    r.CardCount = count;
    r.BalanceHundredths = balance;
    r.CardMoney = static_cast<float>(balance / 100.0);
    return r;
}

// The issue of amount to card, whose report gave that count and balance (none: not
// seen).
IssuedSubsidy Issued(uint32_t card, uint32_t amount, uint32_t count, int64_t balance = -1) {
    IssuedSubsidy i;
    i.held = true;
    i.CardID = card;
    i.Amount = amount;
    i.CardCount = count;
    i.balanceSeen = balance >= 0;
    i.Balance = balance >= 0 ? static_cast<uint32_t>(balance) : 0;
    return i;
}

TEST(RecordChecks, RecordAgainstTheLimitTheIssueInHandAndItsEvidence) {
    using V = RecordVerdict;
    struct Case {
        const char* what;
        RecordUpload record;
        IssuedSubsidy issued;
        UploadEvidence evidence;  // strict port, summed, came before
        V verdict;
    };
    const IssuedSubsidy none;
    const UploadEvidence strict{true, true, false}, summed{false, true, false},
        unsummed{false, false, false}, again{false, false, true}, summedAgain{false, true, true};
    // Card 4660 reported with 100.00 and count 5, 45.67 issued.
    const IssuedSubsidy issue = Issued(4660, 4567, 5, 10000);
    const Case cases[] = {
        // The limit, whatever else.
        {"the limit itself", Record(1, 600000, 1), none, strict, V::save},
        {"a hundredth above the limit", Record(1, 600001, 1), none, strict, V::amountOutOfRange},
        {"above the limit, sent again", Record(1, 600001, 1), none, again, V::amountOutOfRange},
        {"noise's amount, issue or not", Record(4660, 16674262, 6), issue, strict,
         V::amountOutOfRange},
        // The issue's own record.
        {"count one up, balance up by the amount", Record(4660, 4567, 6, 14567), issue, summed,
         V::save},
        {"count as reported", Record(4660, 4567, 5, 14567), issue, summed, V::save},
        {"the count wraps", Record(4660, 4567, 0), Issued(4660, 4567, 65535), summed, V::save},
        {"the balance wraps at 24 bits", Record(4660, 4567, 6, 4566),
         Issued(4660, 4567, 5, 0xFFFFFF), summed, V::save},
        {"no card report balance to hold it against", Record(4660, 4567, 6, 1),
         Issued(4660, 4567, 5), summed, V::save},
        // Contradicting the issue: never, however often and however well summed.
        {"another card", Record(2005, 4567, 6, 14567), issue, strict, V::notAsIssued},
        {"another card, sent again", Record(2005, 4567, 6, 14567), issue, summedAgain,
         V::notAsIssued},
        {"another amount", Record(4660, 66936, 6, 14567), issue, strict, V::notAsIssued},
        {"another amount, sent again", Record(4660, 66936, 6, 14567), issue, summedAgain,
         V::notAsIssued},
        {"count two up", Record(4660, 4567, 7, 14567), issue, strict, V::notAsIssued},
        {"count one down", Record(4660, 4567, 4, 14567), issue, strict, V::notAsIssued},
        {"balance not up by the amount", Record(4660, 4567, 6, 14575), issue, strict,
         V::notAsIssued},
        {"balance not up by the amount, sent again", Record(4660, 4567, 6, 14575), issue,
         summedAgain, V::notAsIssued},
        // Without the strict check: what the line shows.
        {"as issued but not summed", Record(4660, 4567, 6, 14567), issue, unsummed, V::unconfirmed},
        {"as issued, not summed, sent again", Record(4660, 4567, 6, 14567), issue, again, V::save},
        {"no issue in hand, summed", Record(2005, 70103, 9), none, summed, V::unconfirmed},
        {"no issue in hand, not summed", Record(2005, 70103, 9), none, unsummed, V::unconfirmed},
        {"no issue in hand, sent again", Record(2005, 70103, 9), none, again, V::save},
        {"no issue in hand on a strict port", Record(2005, 70103, 9), none, strict, V::save},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckRecord(c.record, c.issued, c.evidence, 6000.0f), c.verdict) << c.what;
}

// One terminal keeps to one way of counting. Where one damaged bit turns one count into
// the other (an even reported count), the way its records showed decides; where it
// takes more, either is genuine and the way is learnt anew.
TEST(RecordChecks, CountAgainstTheWayTheTerminalCounts) {
    using V = RecordVerdict;
    struct Case {
        const char* what;
        CountStep counting;
        uint32_t reported, recorded;
        V verdict;
        CountStep learnt;
    };
    const CountStep unknown, same{true, 0}, oneUp{true, 1};
    const UploadEvidence summed{false, true, false}, strict{true, true, false};
    const Case cases[] = {
        {"way not known yet, as reported", unknown, 4, 4, V::save, unknown},
        {"way not known yet, one up", unknown, 4, 5, V::save, unknown},
        {"one up shown, one up", oneUp, 4, 5, V::save, oneUp},
        {"one up shown, lowest bit damaged back", oneUp, 4, 4, V::countInDoubt, oneUp},
        {"as reported shown, lowest bit damaged up", same, 6, 7, V::countInDoubt, same},
        {"as reported shown, as reported", same, 6, 6, V::save, same},
        {"learnt from an odd count", unknown, 5, 6, V::save, oneUp},
        {"another kind of terminal: odd count as reported", oneUp, 5, 5, V::save, same},
        {"another kind of terminal: odd count one up", same, 7, 8, V::save, oneUp},
        {"the count wraps", same, 65535, 0, V::save, oneUp},
        {"two up, whatever the way", unknown, 5, 7, V::notAsIssued, unknown},
    };
    for (const Case& c : cases)
        for (const UploadEvidence& evidence : {summed, strict}) {
            const IssuedSubsidy issued = Issued(4660, 4567, c.reported, 10000);
            const RecordUpload record = Record(4660, 4567, c.recorded, 14567);
            const V verdict = CheckRecord(record, issued, evidence, 6000.0f, c.counting);
            EXPECT_EQ(verdict, c.verdict) << c.what;
            CountStep counting = c.counting;
            if (verdict == V::save) LearnCountStep(counting, record, issued);
            EXPECT_EQ(counting.known, c.learnt.known) << c.what;
            EXPECT_EQ(counting.step, c.learnt.step) << c.what;
        }
    // Without an issue in hand there is no reported count to learn from.
    CountStep counting;
    LearnCountStep(counting, Record(4660, 4567, 6), IssuedSubsidy{});
    EXPECT_FALSE(counting.known);
}

// An idle reply shows the issue was not paid only once the terminal had time to pay it.
TEST(RecordChecks, IdleReplyEndsTheIssueOnlyAfterItsWait) {
    IssuedSubsidy issued = Issued(4660, 4567, 5);
    issued.IssueTick = 0xFFFFFF00;  // the tick count wraps in between
    EXPECT_FALSE(IdleEndsIssue(issued, 0xFFFFFF00));
    EXPECT_FALSE(IdleEndsIssue(issued, 0xFFFFFF00 + kIssueIdleEndMs - 1));
    EXPECT_TRUE(IdleEndsIssue(issued, 0xFFFFFF00 + kIssueIdleEndMs));
    issued.held = false;
    EXPECT_FALSE(IdleEndsIssue(issued, 0xFFFFFF00 + kIssueIdleEndMs));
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
