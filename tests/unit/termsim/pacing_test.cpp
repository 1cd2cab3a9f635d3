// The simulator's paced line: every byte arrives when its ten bits are through at the
// line speed, counted from the start of its reply, so that the simulator's own
// ceiling is the line's and not a rounded character time's.
#include "termsim/pacing.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;
using termsim::Clock;
using termsim::Pacer;

TEST(TermsimPacing, APollsFiftyBytesTakeTheirExactLineTime) {
    // 2 address + 15 request + 33 reply bytes at 115200 baud: 4.3403 ms, 230.4 a second.
    // A character time rounded to 87 us would make it 4.35 ms, 229.9 a second.
    const Pacer p(true, 115200);
    EXPECT_EQ(p.LineTime(1), nanoseconds(86'805));
    EXPECT_EQ(p.LineTime(50), nanoseconds(4'340'277));
    EXPECT_EQ(Pacer(true, 19200).LineTime(50), nanoseconds(26'041'666));
}

TEST(TermsimPacing, ReplyBytesLeaveOneCharacterTimeApartAfterTheRequest) {
    Pacer p(true, 115200);
    const Clock::time_point t0{};
    // The request's 17 bytes are still on the line when the reply is scheduled.
    p.Heard(17, t0);
    p.Send(std::vector<uint8_t>(33, 0x55), t0);
    const auto firstDue = t0 + p.LineTime(17) + p.LineTime(1);
    EXPECT_EQ(p.NextDue(), firstDue);
    EXPECT_TRUE(p.TakeDue(firstDue - nanoseconds(1)).empty());
    EXPECT_EQ(p.TakeDue(firstDue).size(), 1u);
    const auto lastDue = t0 + p.LineTime(17) + p.LineTime(33);
    EXPECT_EQ(p.LastDue(), lastDue);
    EXPECT_EQ(p.TakeDue(lastDue - nanoseconds(1)).size(), 31u);
    EXPECT_EQ(p.TakeDue(lastDue).size(), 1u);
    EXPECT_EQ(p.Pending(), 0u);

    // The next reply queues behind this one's last byte.
    p.Send(std::vector<uint8_t>(2, 0x66), t0);
    EXPECT_EQ(p.NextDue(), lastDue + p.LineTime(1));
}

TEST(TermsimPacing, UnpacedRepliesGoOutWholeWhenDue) {
    Pacer p(false, 115200);
    const Clock::time_point t0{};
    p.Heard(17, t0);
    p.Send({1, 2, 3}, t0 + std::chrono::milliseconds(5));
    p.Send({4, 5}, t0);  // scheduled later, due earlier
    EXPECT_EQ(p.TakeDue(t0), (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(p.Pending(), 3u);
    EXPECT_EQ(p.TakeDue(t0 + std::chrono::milliseconds(5)), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
