// What each fault of the simulator makes of a reply: the tests of the link and the
// engine rely on these shapes to put a damaged frame on the line.
#include "termsim/faults.h"

#include <gtest/gtest.h>

#include "termsim/terminal.h"

namespace {

using termsim::ApplyFault;
using termsim::Fault;
using termsim::MakeFault;

// Ten bytes stand before the payload and two check bytes after it, so 21 payload bytes make a
// frame of 33. The amount is stored low byte first: 0x04D2 is 1234.
std::vector<uint8_t> RecordReply() {
    std::vector<uint8_t> payload(21, 0);
    payload[0] = 2;
    payload[10] = 0xD2;  // amount 12.34 at frame byte 20
    payload[11] = 0x04;
    return termsim::BuildReply(0xB1, 5, payload);
}

// An ASSERT cannot be used in a function that returns a value, so an unknown kind is reported here
// and value_or hands back a default Fault instead of reading an empty optional.
Fault Made(const std::string& kind, std::optional<unsigned long> arg = std::nullopt) {
    std::optional<Fault> f = MakeFault(kind, arg);
    EXPECT_TRUE(f) << kind;
    return f.value_or(Fault{});
}

TEST(TermsimFaults, ReplyCarriesItsLengthStationAndCheckSum) {
    const auto r = RecordReply();
    ASSERT_EQ(r.size(), 33u);
    EXPECT_EQ(r[0], 0xA5);
    EXPECT_EQ(r[1], 0xB1);
    EXPECT_EQ(r[2] | r[3] << 8, 33);
    EXPECT_EQ(r[4] | r[5] << 8, 5);
    unsigned sum = 0;
    // The sum takes the 31 bytes before the check bytes and is kept to 16 bits, low byte first.
    for (size_t i = 0; i < 31; ++i) sum += r[i];
    EXPECT_EQ(r[31] | r[32] << 8, sum & 0xFFFF);
}

TEST(TermsimFaults, EachDamageHasItsShape) {
    std::mt19937 rng(7);
    const auto clean = RecordReply();

    // The argument counts bits from the start of the frame: 8 * 20 + 1 = 161 is bit 1 of byte 20,
    // so 0xD2 becomes 0xD0. The check bytes stay as they were and no longer match.
    Fault flip = Made("flip", 8 * 20 + 1);
    auto flipped = ApplyFault(flip, clean, 2, rng).bytes;
    ASSERT_EQ(flipped.size(), clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        EXPECT_EQ(flipped[i], i == 20 ? (clean[i] ^ 0x02) : clean[i]) << "byte " << i;

    // The same bit, with check bytes that sum the damaged bytes, every time.
    Fault damage = Made("damage", 8 * 20 + 1);
    for (int time = 0; time < 2; ++time) {
        auto damaged = ApplyFault(damage, clean, 2, rng).bytes;
        ASSERT_EQ(damaged.size(), clean.size());
        unsigned sum = 0;
        for (size_t i = 0; i < 31; ++i) {
            EXPECT_EQ(damaged[i], i == 20 ? (clean[i] ^ 0x02) : clean[i]) << "byte " << i;
            sum += damaged[i];
        }
        EXPECT_EQ(damaged[31] | damaged[32] << 8, sum & 0xFFFF);
    }
    EXPECT_FALSE(MakeFault("damage", std::nullopt)) << "a damage names its bit";

    Fault randomFlip = Made("flip");
    auto once = ApplyFault(randomFlip, clean, 2, rng).bytes;
    int bitsChanged = 0;
    // Without an argument the bit is not fixed, so the test counts changed bits over the whole
    // frame instead of naming one.
    for (size_t i = 0; i < clean.size(); ++i) bitsChanged += __builtin_popcount(once[i] ^ clean[i]);
    EXPECT_EQ(bitsChanged, 1);

    Fault shift = Made("shift");
    auto shifted = ApplyFault(shift, clean, 2, rng).bytes;
    // One more 0xA5 goes in front, so the whole frame starts a byte late.
    ASSERT_EQ(shifted.size(), clean.size() + 1);
    EXPECT_EQ(shifted[0], 0xA5);
    EXPECT_TRUE(std::equal(clean.begin(), clean.end(), shifted.begin() + 1));

    Fault flood = Made("flood");
    auto flooded = ApplyFault(flood, clean, 2, rng).bytes;
    // 20 + 4 * 33 = 152 bytes, of which just the first 20 are compared.
    ASSERT_EQ(flooded.size(), 20 + 4 * clean.size());
    EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + 20, flooded.begin()));

    Fault cut = Made("truncate", 12);
    EXPECT_EQ(ApplyFault(cut, clean, 2, rng).bytes,
              std::vector<uint8_t>(clean.begin(), clean.begin() + 12));
}

TEST(TermsimFaults, StateAndTimesChooseTheRepliesItApplies) {
    std::mt19937 rng(7);
    const auto clean = RecordReply();
    Fault f = Made("badhead");
    f.state = 2;
    f.times = 2;
    // An idle reply passes untouched and does not count.
    EXPECT_EQ(ApplyFault(f, clean, 0, rng).bytes, clean);
    EXPECT_EQ(f.times, 2);
    EXPECT_EQ(ApplyFault(f, clean, 2, rng).bytes[0], 0xAA);
    EXPECT_EQ(ApplyFault(f, clean, 2, rng).bytes[0], 0xAA);
    // The second use brings times to its end and turns the kind to none, so the third reply passes
    // unchanged.
    EXPECT_EQ(f.kind, termsim::FaultKind::none);
    EXPECT_EQ(ApplyFault(f, clean, 2, rng).bytes, clean);
    EXPECT_FALSE(MakeFault("smoke", std::nullopt));
}

}  // namespace
