// The dates a terminal sends without their year, and the worked examples of a card's
// road from the poll reply to the issue payload and the record's time.
#include "engine/terminal_dates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "date_time_at.h"
#include "engine/station_table.h"
#include "hex_text.h"
#include "link/wire_format.h"

namespace {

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

TEST(TerminalDates, WorkedExamples) {
    for (const WireExample& ex : kWireExamples) {
        SCOPED_TRACE(ex.name);
        std::vector<uint8_t> reply = HexBytes(ex.reply);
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

TEST(TerminalDates, CardMonthDate) {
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

}  // namespace
