/*
 * Checks date arithmetic against fixed dates, local seconds by a round trip, and ticks by a short
 * sleep. Date results are compared as text, so those cases rest on FormatYMD as well as AddDays.
 * The clock test swaps the current clock for its own and puts the default back.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/tick.h"
#include "test_clock.h"

namespace {

TEST(PlatformDateTime, CalendarArithmetic) {
    struct Case {
        DateTime from;
        int days;
        const char* expected;
    } cases[] = {
        {{2024, 2, 28}, 1, "2024-02-29"},      {{2023, 2, 28}, 1, "2023-03-01"},
        {{2026, 12, 31}, 1, "2027-01-01"},     {{2026, 1, 1}, -1, "2025-12-31"},
        {{2000, 2, 28}, 1, "2000-02-29"},      {{1900, 2, 28}, 1, "1900-03-01"},
        {{1899, 12, 30}, 45000, "2023-03-15"},
    };
    // 1900 divides by 100 but not by 400, so its February 28 is followed by March 1, while 2000
    // has a 29th.
    for (const Case& c : cases) EXPECT_EQ(FormatYMD(AddDays(c.from, c.days)), c.expected);
    EXPECT_EQ(DayOfWeek({2026, 12, 22}), 2);  // a Tuesday
    EXPECT_EQ(DayOfWeek({1899, 12, 30}), 6);
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2026, 13), 0);
    EXPECT_FALSE(IsValidDate(2026, 2, 29));
    EXPECT_TRUE(IsValidDate(2028, 2, 29));
    EXPECT_EQ(FormatYMDHNS({2026, 1, 2, 3, 4, 5, 6}), "2026-01-02 03:04:05");
}

TEST(PlatformDateTime, LocalSecondsRoundTrip) {
    const DateTime noon{2026, 6, 15, 12, 30, 45, 0};
    const int64_t s = ToUnixLocal(noon);
    ASSERT_GT(s, 0);
    // Whole seconds carry no milliseconds, so the 123 is passed in beside them.
    EXPECT_EQ(FromUnixLocal(s, 123), (DateTime{2026, 6, 15, 12, 30, 45, 123}));
}

TEST(PlatformClock, TestClockRecordsAttemptsAndCanRefuse) {
    TestClock clock({2026, 1, 1}, false);
    SetCurrentClock(&clock);
    EXPECT_EQ(CurrentClock().Now(), (DateTime{2026, 1, 1}));
    EXPECT_FALSE(CurrentClock().SetLocalTime({2026, 2, 2}));
    EXPECT_EQ(CurrentClock().Now(), (DateTime{2026, 1, 1}));
    clock.AllowSet(true);
    EXPECT_TRUE(CurrentClock().SetLocalTime({2026, 3, 3}));
    EXPECT_EQ(CurrentClock().Now(), (DateTime{2026, 3, 3}));
    EXPECT_EQ(clock.SetCalls().size(), 2u);
    // Null brings back the system clock; this must come before clock goes out of scope, or the
    // current clock would dangle.
    SetCurrentClock(nullptr);
    EXPECT_NE(&CurrentClock(), static_cast<Clock*>(&clock));
    // The system clock refuses a date that does not exist without touching anything.
    EXPECT_FALSE(CurrentClock().SetLocalTime({2026, 2, 30}));
}

TEST(PlatformTick, AdvancesWithSleep) {
    // Should the count wrap from 0xFFFFFFF0 to 4, the unsigned difference is still 20.
    const uint32_t start = GetTickCount();
    SleepMs(20);
    // Unsigned difference, as every caller takes it; at least the time slept.
    EXPECT_GE(static_cast<uint32_t>(GetTickCount() - start), 20u);
}

}  // namespace
