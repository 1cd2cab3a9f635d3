#include "link/wire_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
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
    // The identity is address to month byte, whole: the high bits of byte 17 make
    // another record, the bytes behind it do not.
    EXPECT_EQ(HexText(r.Identity.data(), r.Identity.size()),
              "10 00 00 34 12 10 27 00 D2 04 00 05 01 5E 56 03");
    reply[17] |= 0x40;
    reply[20] ^= 0xFF;
    const RecordUpload other = DecodeRecordUpload(reply.data());
    EXPECT_EQ(other.Month, 3);
    EXPECT_NE(other.Identity, r.Identity);
    EXPECT_EQ(other.Identity[15], 0x43);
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
        // The issue payload says the amount it put on the wire, not the one asked for.
        uint8_t issue[kIssueRequestLen];
        const IssuePayload said = BuildIssuePayload(issue, 0xEE, 0x1234, c.amount, 3);
        EXPECT_EQ(said.AmountHundredths, c.hundredths);
        EXPECT_EQ(issue[4] | issue[5] << 8 | uint32_t{issue[6]} << 16, c.hundredths);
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

// The worked examples of a card's road through the wire: a poll reply with a card
// report as the terminal sends it, what it decodes to, and the issue payload that
// answers it with card status 0xEE (a normal card) and the amount and month due.
TEST(WireFormat, CardReportToIssuePayloadWorkedExamples) {
    struct Example {
        const char* name;
        std::string reply;  // 21-byte poll reply payload
        float amountDue;
        uint8_t dueMonth;
        std::optional<float> cardMoney;
        uint32_t cardTag;
        std::string issue;  // the issue payload
    } examples[] = {
        {"amount 12.34 is sent as D2 04 00",
         "01 00 34 12 00 00 00 00 01 00 03 00 00 00 00 00 00 00 00 00 00", 12.34f, 3, std::nullopt,
         0x1234u, "EE 34 12 00 D2 04 00 03"},
        {"card tag takes 4 bits from byte 4: 0x51234 is sent 34 12 05",
         "01 07 34 12 35 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00", 0.5f, 2, std::nullopt,
         0x51234u, "EE 34 12 05 32 00 00 02"},
        {"balance 10 27 00 is 100",
         "01 00 01 00 00 10 27 00 05 00 01 00 00 00 00 00 00 00 00 00 00", 0, 1, 100.0f, 1u,
         "EE 01 00 00 00 00 00 01"},
    };
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.name);
        std::vector<uint8_t> reply = HexBytes(ex.reply);
        ASSERT_EQ(reply.size(), size_t{kPollReplyLen});
        ASSERT_EQ(reply[0], stateCardReport);
        CardReport card = DecodeCardReport(reply.data());
        if (ex.cardMoney) EXPECT_FLOAT_EQ(card.CardMoney, *ex.cardMoney);
        EXPECT_EQ(card.CardTag, ex.cardTag);
        EXPECT_EQ(card.CardID, card.CardTag & 0xFFFFu);
        uint8_t issue[kIssueRequestLen];
        const IssuePayload said =
            BuildIssuePayload(issue, 0xEE, card.CardTag, ex.amountDue, ex.dueMonth);
        EXPECT_EQ(HexText(issue, sizeof issue), ex.issue);
        EXPECT_EQ(said.CardStatus, 0xEE);
        EXPECT_EQ(said.CardTag, card.CardTag);
        EXPECT_EQ(said.Month, ex.dueMonth);
    }
}

// A whole poll reply as a terminal that fills its header sends it: command, length and
// station, then the check bytes over all before them.
void PutCheckBytes(std::vector<uint8_t>& r) {
    const uint16_t sum = ReplyCheckSum(r.data(), r.size() - kTrailerLen);
    r[r.size() - 2] = static_cast<uint8_t>(sum);
    r[r.size() - 1] = static_cast<uint8_t>(sum >> 8);
}

std::vector<uint8_t> CheckedPollReply(uint16_t station) {
    std::vector<uint8_t> r(ReplyLength(kHeadLen, kPollReplyLen));
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x30 + i);
    r[0] = kRecvHead;
    r[1] = cmdPoll;
    r[2] = static_cast<uint8_t>(r.size());
    r[3] = static_cast<uint8_t>(r.size() >> 8);
    r[4] = static_cast<uint8_t>(station);
    r[5] = static_cast<uint8_t>(station >> 8);
    PutCheckBytes(r);
    return r;
}

// Each field of the strict check, one at a time, and which fault is named first when
// more than one is wrong: the order a site reads in the log.
TEST(WireFormat, StrictReplyFault) {
    using Reply = std::vector<uint8_t>;
    // The check bytes as worked out by hand: a plain sum, and one past 16 bits.
    const Reply head = HexBytes("A5 B1 21 00 05 00");
    EXPECT_EQ(ReplyCheckSum(head.data(), head.size()), 0x017C);
    const Reply ones(300, 0xFF);
    EXPECT_EQ(ReplyCheckSum(ones.data(), ones.size()), 0x2AD4);  // 76500 - 65536

    struct Case {
        const char* name;
        std::function<void(Reply&)> damage;
        ReplyFault fault;
    } cases[] = {
        {"intact", [](Reply&) {}, ReplyFault::none},
        {"first byte is not looked at but for the sum",
         [](Reply& r) {
             r[0] = 0x00;
             PutCheckBytes(r);
         },
         ReplyFault::none},
        {"bytes 6 to 9 are not examined but for the sum",
         [](Reply& r) {
             r[6] ^= 0xFF;
             r[9] ^= 0xFF;
             PutCheckBytes(r);
         },
         ReplyFault::none},
        {"a sum past 16 bits keeps its low 16",
         [](Reply& r) {
             std::fill(r.begin() + kHeadLen, r.end() - kTrailerLen, 0xFF);
             PutCheckBytes(r);
         },
         ReplyFault::none},
        {"issue command in a poll reply", [](Reply& r) { r[1] = cmdIssue; }, ReplyFault::command},
        {"length of an issue reply", [](Reply& r) { r[2] = 22; }, ReplyFault::length},
        {"length's high byte", [](Reply& r) { r[3] = 1; }, ReplyFault::length},
        {"another station", [](Reply& r) { r[4] = 6; }, ReplyFault::station},
        {"station's high byte", [](Reply& r) { r[5] = 1; }, ReplyFault::station},
        {"payload bit flipped", [](Reply& r) { r[20] ^= 0x02; }, ReplyFault::checkSum},
        {"check byte flipped", [](Reply& r) { r[32] ^= 0x80; }, ReplyFault::checkSum},
        {"cut short: the length no longer matches", [](Reply& r) { r.pop_back(); },
         ReplyFault::length},
        {"shorter than header and check bytes", [](Reply& r) { r.resize(kHeadLen + 1); },
         ReplyFault::length},
        {"command named before length",
         [](Reply& r) {
             r[1] = 0;
             r[2] = 0;
         },
         ReplyFault::command},
        {"length named before station",
         [](Reply& r) {
             r[2] = 0;
             r[4] = 0;
         },
         ReplyFault::length},
        {"station named before check bytes",
         [](Reply& r) {
             r[4] = 0;
             r[32] ^= 1;
         },
         ReplyFault::station},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = CheckedPollReply(5);
        c.damage(r);
        EXPECT_EQ(ReplyFaultName(StrictReplyFault(r.data(), r.size(), cmdPoll, 5)),
                  std::string(ReplyFaultName(c.fault)));
    }
}

// Which replies must prove their end (the quiet window) before the service acts on them.
TEST(WireFormat, ReplyCarriesMoney) {
    struct Case {
        const char* name;
        uint8_t command;
        std::vector<uint8_t> payload;
        bool money;
    } cases[] = {
        {"idle poll reply", cmdPoll, {stateIdle, 0x03}, false},
        {"card report", cmdPoll, {stateCardReport, 0}, true},
        {"record upload", cmdPoll, {stateRecordUpload, 0}, true},
        {"poll reply in a state not known", cmdPoll, {0x07, 0}, false},
        {"poll reply without a payload", cmdPoll, {}, false},
        {"issue reply, whatever its payload", cmdIssue, {stateCardReport, 0}, false},
        {"issue reply in a record upload's state", cmdIssue, {stateRecordUpload, 0}, false},
        {"another command", 0xB3, {stateIdle, 0}, true},
        {"no command", 0x00, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            ReplyCarriesMoney(c.command, c.payload.data(), static_cast<uint16_t>(c.payload.size())),
            c.money);
    }
}

}  // namespace
