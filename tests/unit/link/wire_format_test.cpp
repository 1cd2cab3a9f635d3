#include "link/wire_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "hex_text.h"

namespace {

TEST(WireFormat, RecordUploadFields) {
    std::vector<uint8_t> reply =
        HexBytes("02 09 10 00 00 34 12 10 27 00 D2 04 00 05 01 5E 56 03 AA BB CC");
    RecordUpload r = DecodeRecordUpload(reply.data());
    EXPECT_EQ(r.Address, 0x10u);
    EXPECT_EQ(r.CardID, 4660u);
    EXPECT_FLOAT_EQ(r.CardMoney, 100.0f);
    EXPECT_FLOAT_EQ(r.SubsidyMoney, 12.34f);
    EXPECT_EQ(r.CardCount, 0x105u);
    EXPECT_EQ(r.Minutes, 22110);
    EXPECT_EQ(r.Month, 3);
}

TEST(WireFormat, AmountRoundsHalfToEvenInto24Bits) {
    struct Case {
        float amount;
        uint32_t hundredths;
    } cases[] = {
        {12.34f, 1234},
        {0.125f, 12},
        {0.375f, 38},
        {0.0f, 0},
        {163840.0f, 16384000},
        {167772.16f, 0},
        {-0.01f, 0xFFFFFF},
        {2000.0f, 200000},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(AmountToHundredths(c.amount), c.hundredths);
    }
}

TEST(WireFormat, PollPayload) {
    uint8_t p[5];
    BuildPollPayload(p, kNoRecord, 3);
    EXPECT_EQ(HexText(p, 5), "FF FF FF 03 00");
    BuildPollPayload(p, 0x000010, 999);
    EXPECT_EQ(HexText(p, 5), "10 00 00 E7 03");
    BuildPollPayload(p, 0xABCDEF, 0);
    EXPECT_EQ(HexText(p, 5), "EF CD AB 00 00");
}

}  // namespace
