// The table of cards being paid at one terminal: who may serve a card, and what ends
// a hold.
#include "engine/card_holds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(CardHolds, AHoldRefusesOtherTerminalsUntilItsRecordIsSavedThere) {
    CardHolds holds;
    ASSERT_TRUE(holds.Take(4660, 0, 5, 1000).granted);
    holds.Issued(4660, 0, 1010);

    const CardHolds::Claim first = holds.Take(4660, 3, 8, 1100);
    EXPECT_FALSE(first.granted);
    EXPECT_TRUE(first.logRefusal);
    EXPECT_EQ(first.holder.Terminal, 0);
    EXPECT_EQ(first.holder.StationNo, 5);
    // Refused again: the log has it already.
    EXPECT_FALSE(holds.Take(4660, 3, 8, 1200).logRefusal);
    EXPECT_FALSE(holds.Take(4660, 7, 12, 1200).granted);
    // The holding terminal itself is served as before, and another card anywhere.
    const CardHolds::Claim again = holds.Take(4660, 0, 5, 1300);
    EXPECT_TRUE(again.granted);
    EXPECT_TRUE(again.heldBefore);
    EXPECT_TRUE(holds.Take(4661, 3, 8, 1300).granted);

    holds.Saved(4660, 3);  // a record of that card at another terminal: not this payment
    EXPECT_TRUE(holds.Find(4660).has_value());
    holds.Saved(4660, 0);
    EXPECT_FALSE(holds.Find(4660).has_value());
    EXPECT_TRUE(holds.Take(4660, 3, 8, 1400).granted);
}

TEST(CardHolds, AnIdleReplyEndsTheHoldsOfItsTerminalOnlyOnceTheWaitHasPassed) {
    struct Case {
        const char* what;
        uint16_t idleTerminal;
        uint32_t pollTick;
        bool released;
    };
    const uint32_t issued = 0xFFFFF000;  // the tick count wraps during the wait
    const Case cases[] = {
        {"right after the issue", 0, issued + 50, false},
        {"just before the wait is over", 0, issued + kIdleReleaseMs - 1, false},
        {"the wait is over", 0, issued + kIdleReleaseMs, true},
        {"another terminal idle", 1, issued + 10 * kIdleReleaseMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardHolds holds;
        ASSERT_TRUE(holds.Take(4660, 0, 5, issued - 30).granted);
        holds.Issued(4660, 0, issued);
        holds.Idle(c.idleTerminal, c.pollTick);
        EXPECT_EQ(!holds.Find(4660).has_value(), c.released);
    }
}

TEST(CardHolds, NothingPayableDropsOnlyTheHoldJustTakenAndAReloadDropsAll) {
    CardHolds holds;
    ASSERT_TRUE(holds.Take(1, 0, 5, 0).granted);
    holds.Drop(1, 0);
    EXPECT_EQ(holds.Size(), 0u);
    ASSERT_TRUE(holds.Take(1, 0, 5, 0).granted);
    ASSERT_TRUE(holds.Take(2, 1, 6, 0).granted);
    holds.Clear();
    EXPECT_EQ(holds.Size(), 0u);
}

// Pollers of several lines take the same card at the same moment: one of them serves it.
TEST(CardHolds, OfManyPollersTakingOneCardAtOnceOnlyOneIsGranted) {
    for (int round = 0; round < 50; ++round) {
        CardHolds holds;
        std::atomic<int> granted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> pollers;
        for (uint16_t t = 0; t < 8; ++t)
            pollers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                if (holds.Take(4660, t, static_cast<uint16_t>(t + 1), 0).granted) ++granted;
            });
        go = true;
        for (auto& p : pollers) p.join();
        ASSERT_EQ(granted.load(), 1);
        ASSERT_EQ(holds.Size(), 1u);
    }
}

}  // namespace
