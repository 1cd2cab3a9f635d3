// The dates a terminal sends without their year: a record's time and a card's month.
#include "engine/terminal_dates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "date_time_at.h"
#include "hex_text.h"
#include "link/wire_format.h"

namespace {

// The worked examples of a record's time: a record upload as the terminal sends it
// (its minute count within the month and its month, no year) and the time the engine
// gives it, received at `now`. The card's road through the wire, from the card report
// to the issue payload, is the wire format's test.
struct RecordExample {
    const char* name;
    std::string reply;  // 21-byte poll reply payload
    DateTime now;       // time of receipt
    std::optional<float> cardMoney;
    DateTime costDT;
};

const RecordExample kRecordExamples[] = {
    {"minute count 22110 in March received 20 March 2024",
     "02 00 10 00 00 34 12 10 27 00 D2 04 00 05 00 5E 56 03 00 00 00", At(2024, 3, 20, 10, 0, 0),
     100.0f, At(2024, 3, 15, 8, 30, 0)},
    {"December record received in January belongs to the year before",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 5E 56 0C 00 00 00", At(2024, 1, 5, 9, 0, 0),
     std::nullopt, At(2023, 12, 15, 8, 30, 0)},
    {"day 0 gives the time of receipt",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 9F 05 03 00 00 00", At(2024, 3, 20, 10, 1, 2),
     std::nullopt, At(2024, 3, 20, 10, 1, 2)},
    {"a day past the month's end gives the time of receipt",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 20 A3 02 00 00 00", At(2023, 3, 20, 10, 1, 2),
     std::nullopt, At(2023, 3, 20, 10, 1, 2)},
    {"month 0 gives the time of receipt; the high bits of byte 17 are not the month",
     "02 00 01 00 00 01 00 00 00 00 00 00 00 00 00 5E 56 F0 00 00 00", At(2024, 3, 20, 10, 1, 2),
     std::nullopt, At(2024, 3, 20, 10, 1, 2)},
};

TEST(TerminalDates, RecordTimeWorkedExamples) {
    for (const RecordExample& ex : kRecordExamples) {
        SCOPED_TRACE(ex.name);
        std::vector<uint8_t> reply = HexBytes(ex.reply);
        ASSERT_EQ(reply.size(), 21u);
        ASSERT_EQ(reply[0], stateRecordUpload);
        RecordUpload record = DecodeRecordUpload(reply.data());
        if (ex.cardMoney) {
            EXPECT_FLOAT_EQ(record.CardMoney, *ex.cardMoney);
        }
        EXPECT_EQ(RecordTime(record.Minutes, record.Month, ex.now), ex.costDT);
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
