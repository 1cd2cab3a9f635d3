#include "engine/terminal_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "date_time_at.h"
#include "hex_text.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The worked examples of a card's road: a poll reply as the terminal sends it, what
// the engine makes of it, and for card reports the issue payload it answers with
// (card status 0xEE, the amount and month the lookup gave).
struct WireExample {
    const char* name;
    std::string reply;  // 21-byte poll reply payload
    DateTime now;       // time of receipt
    float amountDue = 0;
    uint8_t dueMonth = 0;
    std::optional<float> cardMoney;
    std::optional<uint32_t> cardTag;
    std::string issue;  // expected issue payload; empty for uploads
    std::optional<DateTime> costDT;
};

const WireExample kWireExamples[] = {
    {"amount 12.34 is sent as D2 04 00",
     "01 00 34 12 00 00 00 00 01 00 03 00 00 00 00 00 00 00 00 00 00", At(2024, 3, 20), 12.34f, 3,
     std::nullopt, 0x1234u, "EE 34 12 00 D2 04 00 03", std::nullopt},
    {"card tag takes 4 bits from byte 4: 0x51234 is sent 34 12 05",
     "01 07 34 12 35 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00", At(2024, 3, 20), 0.5f, 2,
     std::nullopt, 0x51234u, "EE 34 12 05 32 00 00 02", std::nullopt},
    {"balance 10 27 00 is 100", "01 00 01 00 00 10 27 00 05 00 01 00 00 00 00 00 00 00 00 00 00",
     At(2024, 3, 20), 0, 1, 100.0f, 1u, "EE 01 00 00 00 00 00 01", std::nullopt},
    {"minute count 22110 in March received 20 March 2024",
     "02 00 10 00 00 34 12 10 27 00 D2 04 00 05 00 5E 56 03 00 00 00", At(2024, 3, 20, 10, 0, 0), 0,
     0, 100.0f, std::nullopt, "", At(2024, 3, 15, 8, 30, 0)},
    {"December record received in January belongs to the year before",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 5E 56 0C 00 00 00", At(2024, 1, 5, 9, 0, 0), 0,
     0, std::nullopt, std::nullopt, "", At(2023, 12, 15, 8, 30, 0)},
    {"day 0 gives the time of receipt",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 9F 05 03 00 00 00", At(2024, 3, 20, 10, 1, 2), 0,
     0, std::nullopt, std::nullopt, "", At(2024, 3, 20, 10, 1, 2)},
    {"a day past the month's end gives the time of receipt",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 20 A3 02 00 00 00", At(2023, 3, 20, 10, 1, 2), 0,
     0, std::nullopt, std::nullopt, "", At(2023, 3, 20, 10, 1, 2)},
    {"month 0 gives the time of receipt; the high bits of byte 17 are not the month",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 5E 56 F0 00 00 00", At(2024, 3, 20, 10, 1, 2), 0,
     0, std::nullopt, std::nullopt, "", At(2024, 3, 20, 10, 1, 2)},
};

TEST(EngineTerminalFrames, WorkedExamples) {
    for (const WireExample& ex : kWireExamples) {
        SCOPED_TRACE(ex.name);
        std::vector<uint8_t> reply = Bytes(ex.reply);
        ASSERT_EQ(reply.size(), 21u);
        if (reply[0] == stateCardReport) {
            CardReport card = DecodeCardReport(reply.data());
            if (ex.cardMoney) {
                EXPECT_FLOAT_EQ(card.CardMoney, *ex.cardMoney);
            }
            if (ex.cardTag) {
                EXPECT_EQ(card.CardTag, *ex.cardTag);
            }
            EXPECT_EQ(card.CardID, card.CardTag & 0xFFFFu);
            uint8_t issue[8];
            BuildIssuePayload(issue, csNormal, card.CardTag, ex.amountDue, ex.dueMonth);
            EXPECT_EQ(HexText(issue, 8), ex.issue);
        } else {
            RecordUpload record = DecodeRecordUpload(reply.data());
            if (ex.cardMoney) {
                EXPECT_FLOAT_EQ(record.CardMoney, *ex.cardMoney);
            }
            EXPECT_EQ(RecordTime(record.Minutes, record.Month, ex.now), *ex.costDT);
        }
    }
}

TEST(EngineTerminalFrames, RecordUploadFields) {
    std::vector<uint8_t> reply =
        Bytes("02 09 10 00 00 34 12 10 27 00 D2 04 00 05 01 5E 56 03 AA BB CC");
    RecordUpload r = DecodeRecordUpload(reply.data());
    EXPECT_EQ(r.Address, 0x10u);
    EXPECT_EQ(r.CardID, 4660u);
    EXPECT_FLOAT_EQ(r.CardMoney, 100.0f);
    EXPECT_FLOAT_EQ(r.SubsidyMoney, 12.34f);
    EXPECT_EQ(r.CardCount, 0x105u);
    EXPECT_EQ(r.Minutes, 22110);
    EXPECT_EQ(r.Month, 3);
}

TEST(EngineTerminalFrames, CardMonthDate) {
    struct Case {
        uint8_t month;
        DateTime today;
        DateTime expected;
    } cases[] = {
        {12, At(2024, 1, 10, 14, 5), At(2023, 12, 1)},  // December in January: last year
        {3, At(2024, 3, 31, 23, 59), At(2024, 3, 1)},   // the current month: this year
        {2, At(2024, 3, 1), At(2024, 2, 1)},           {4, At(2024, 3, 1), At(2023, 4, 1)},
        {0, At(2024, 3, 1), ZeroDateTime()},           {13, At(2024, 3, 1), ZeroDateTime()},
        {255, At(2024, 3, 1), ZeroDateTime()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.month});
        EXPECT_EQ(CardMonthDate(c.month, c.today), c.expected);
    }
    // The zero date's month is what goes on the wire after a failed lookup.
    EXPECT_EQ(ZeroDateTime().Month, 12);
}

TEST(EngineTerminalFrames, AmountRoundsHalfToEvenInto24Bits) {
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

TEST(EngineTerminalFrames, PollPayload) {
    uint8_t p[5];
    BuildPollPayload(p, kNoRecord, 3);
    EXPECT_EQ(HexText(p, 5), "FF FF FF 03 00");
    BuildPollPayload(p, 0x000010, 999);
    EXPECT_EQ(HexText(p, 5), "10 00 00 E7 03");
    BuildPollPayload(p, 0xABCDEF, 0);
    EXPECT_EQ(HexText(p, 5), "EF CD AB 00 00");
}

TEST(EngineTerminalFrames, IdleStatus) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, ssStandby},      {1, ssAlarm},
                                                 {2, ssParamError},   {8, ssLossError},
                                                 {3, ssUnknownError}, {255, ssUnknownError}};
    for (auto [sub, status] : cases) EXPECT_EQ(IdleStatus(sub), status) << int{sub};
}

// 'F' a failed exchange, 'S' a successful one that decodes to standby.
TEST(EngineTerminalFrames, FailureCounter) {
    struct Case {
        const char* name;
        uint8_t initialStatus;
        const char* steps;
        std::vector<std::pair<uint8_t, uint8_t>> after;  // status, FailCount per step
    } cases[] = {
        {"a terminal that never answers is set to 11 at every fourth failure",
         ssNoConnect,
         "FFFFFFFF",
         {{11, 1}, {11, 2}, {11, 3}, {11, 0}, {11, 1}, {11, 2}, {11, 3}, {11, 0}}},
        {"answers in between do not reset the counter",
         ssNoConnect,
         "SFSFSFSFS",
         {{0, 0}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 3}, {11, 0}, {0, 0}}},
        {"a port that failed to open keeps status 10",
         ssPortError,
         "FFFFF",
         {{10, 1}, {10, 2}, {10, 3}, {10, 0}, {10, 1}}},
        {"status 10 gives way to the decoded state at the first answer",
         ssPortError,
         "FSFFFF",
         {{10, 1}, {0, 1}, {0, 2}, {0, 3}, {11, 0}, {11, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSubStations entry;
        entry.Status = c.initialStatus;
        for (size_t i = 0; c.steps[i]; ++i) {
            if (c.steps[i] == 'F')
                CountFailedExchange(entry);
            else
                entry.Status = IdleStatus(0);
            EXPECT_EQ(entry.Status, c.after[i].first) << "step " << i;
            EXPECT_EQ(entry.FailCount, c.after[i].second) << "step " << i;
        }
    }
}

TEST(EngineTerminalFrames, HexDigits) {
    const uint8_t data[] = {0x00, 0x0A, 0xF0, 0xFF};
    EXPECT_EQ(HexDigits(data, 4), "000AF0FF");
}

}  // namespace
