/*
 * Plays the terminal's side of the exchange: a presented card waits in a queue, an issue command
 * turns the front card into a pending record, and a poll that echoes the record's address releases
 * it. At most one record is pending, and while it is, polls report it instead of a card and issues
 * are refused. Handle changes this state and appends ledger events, and PollReply only reads it.
 * BuildReply then wraps a reply payload into a frame.
 */
#include "terminal.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace termsim {
namespace {

// Low byte first: 0x012345 is stored as 45 23 01, and bits above 24 are dropped. The vector must
// already reach at + 2, since nothing here grows it.
void Put24(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = x & 0xFF;
    v[at + 1] = (x >> 8) & 0xFF;
    v[at + 2] = (x >> 16) & 0xFF;
}

void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = x & 0xFF;
    v[at + 1] = (x >> 8) & 0xFF;
}

uint32_t Get24(const std::vector<uint8_t>& v, size_t at) {
    return v[at] | (v[at + 1] << 8) | (uint32_t{v[at + 2]} << 16);
}

}  // namespace

// The fields and the text come from one clock reading, so they cannot disagree across a minute or
// midnight boundary.
LocalTime NowLocal() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    LocalTime lt;
    lt.month = t.tm_mon + 1;
    lt.day = t.tm_mday;
    lt.hour = t.tm_hour;
    lt.minute = t.tm_min;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    lt.text = buf;
    return lt;
}

Terminal::Terminal(uint16_t address, uint16_t station) : address_(address), station_(station) {}

bool Terminal::Withdraw() {
    if (cards_.empty()) return false;
    cards_.pop_front();
    return true;
}

// The counter wraps from 0xFFFFFE to 0. It can still start at 0xFFFFFF through SetNextRecord; then
// the call repeats once and returns 0.
uint32_t Terminal::TakeRecordAddress() {
    uint32_t a = nextRecord_;
    nextRecord_ = (nextRecord_ + 1) & 0xFFFFFF;
    // The all-ones address means "no record" on the wire; a record never has it.
    if (nextRecord_ == kNoRecord) nextRecord_ = 0;
    return a == kNoRecord ? TakeRecordAddress() : a;
}

bool Terminal::HoldRecord(const Card& card, uint32_t amount, std::optional<uint32_t> address,
                          std::vector<LedgerEvent>& events) {
    if (pending_) return false;
    LocalTime now = NowLocal();
    Record r;
    r.card = card;
    r.amount = amount & 0xFFFFFF;
    // A given address leaves the counter alone; only a missing one uses up the next number.
    r.address = address ? *address & 0xFFFFFF : TakeRecordAddress();
    // Fits 16 bits: the largest value, day 31 at 23:59, is 31 * 1440 + 1439 = 46079.
    r.minute = static_cast<uint16_t>(now.day * 1440 + now.hour * 60 + now.minute);
    r.month = static_cast<uint8_t>(now.month);
    pending_ = r;
    ++payments;
    events.push_back({"payment", r, kStatusNormal});
    return true;
}

// Reading changes nothing, so repeated polls get the same record until it is acknowledged. The
// first byte tells the layouts apart: 2 for a record, 1 for a waiting card, 0 for neither.
std::vector<uint8_t> Terminal::PollReply() const {
    std::vector<uint8_t> p(kPollReplyPayload, 0);
    p[1] = subCode_;
    if (pending_) {
        const Record& r = *pending_;
        p[0] = 2;
        Put24(p, 2, r.address);
        Put16(p, 5, r.card.number);
        Put24(p, 7, r.card.balance);
        Put24(p, 10, r.amount);
        Put16(p, 13, r.card.count);
        Put16(p, 15, r.minute);
        p[17] = r.month & 0x0F;
    } else if (!cards_.empty()) {
        const Card& c = cards_.front();
        p[0] = 1;
        Put16(p, 2, c.number);
        p[4] = c.tag & 0x0F;
        Put24(p, 5, c.balance);
        Put16(p, 8, c.count);
        p[10] = c.month;
    }
    return p;
}

std::optional<std::vector<uint8_t>> Terminal::Handle(uint8_t command,
                                                     const std::vector<uint8_t>& payload,
                                                     std::vector<LedgerEvent>& events) {
    if (command == kCmdPoll && payload.size() == kPollPayload) {
        ++polls;
        // The acknowledgement is settled before the reply is built, so the same poll can already
        // report the next card.
        if (pending_ && Get24(payload, 0) == pending_->address) {
            events.push_back({"ack", *pending_, 0});
            ++acks;
            pending_.reset();
        }
        // Any other address (0xFFFFFF after a failed save among them) means the
        // record was not taken: it goes out again.
        return PollReply();
    }
    if (command == kCmdIssue && payload.size() == kIssuePayload) {
        ++issues;
        std::vector<uint8_t> reply(kIssueReplyPayload, 0);
        if (pending_ || cards_.empty()) {
            reply[0] = 2;  // nothing to pay onto
            return reply;
        }
        const uint8_t status = payload[0];
        const uint32_t tag = Get24(payload, 1);
        const uint32_t amount = Get24(payload, 4);
        const uint8_t month = payload[7];
        Card& c = cards_.front();
        // The tag's low 4 bits sit above the number: number 0x1234 with tag 5 must arrive as
        // 0x051234.
        if (tag != (c.number | (uint32_t{c.tag & 0x0Fu} << 16))) {
            reply[0] = 3;  // meant for another card: the one here keeps waiting
            return reply;
        }
        Record r;
        r.card = c;
        r.amount = amount;
        // A zero amount is declined even with a normal status. The card leaves the queue
        // unchanged, and no record address is used up.
        if (status != kStatusNormal || amount == 0) {
            events.push_back({"declined", r, status});
            cards_.pop_front();
            reply[0] = 1;
            return reply;
        }
        LocalTime now = NowLocal();
        c.balance = (c.balance + amount) & 0xFFFFFF;
        c.count = static_cast<uint16_t>(c.count + 1);
        c.month = month;
        // Copied again after the update, so the record carries the new balance and count. This
        // must precede pop_front, which destroys the card c refers to.
        r.card = c;
        r.address = TakeRecordAddress();
        r.minute = static_cast<uint16_t>(now.day * 1440 + now.hour * 60 + now.minute);
        r.month = static_cast<uint8_t>(now.month);
        pending_ = r;
        cards_.pop_front();
        ++payments;
        events.push_back({"payment", r, status});
        // The first byte is still 0 here, which marks a payment made.
        return reply;
    }
    return std::nullopt;  // a command this terminal does not know: no answer
}

std::string Terminal::StateJson() const {
    char buf[512];
    // -1 stands for no card, as 0 could be a real card number; the pending record below follows
    // the same rule.
    long presented = cards_.empty() ? -1 : cards_.front().number;
    long pending = pending_ ? static_cast<long>(pending_->address) : -1;
    std::snprintf(buf, sizeof buf,
                  "{\"address\":%u,\"station\":%u,\"subcode\":%u,\"fault\":\"%s\","
                  "\"presented_card\":%ld,\"cards_waiting\":%zu,\"pending_record\":%ld,"
                  "\"next_record\":%u,\"polls\":%u,\"issues\":%u,\"replies\":%u,"
                  "\"payments\":%u,\"acks\":%u}",
                  address_, station_, subCode_, FaultName(fault).c_str(), presented, cards_.size(),
                  pending, nextRecord_, polls, issues, replies, payments, acks);
    return buf;
}

std::vector<uint8_t> BuildReply(uint8_t command, uint16_t station,
                                const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(10 + payload.size() + 2, 0);
    f[0] = 0xA5;
    f[1] = command;
    // The length covers the whole frame, header and sum included: a 21-byte poll payload gives 33.
    Put16(f, 2, static_cast<uint32_t>(f.size()));
    Put16(f, 4, station);
    for (size_t i = 0; i < payload.size(); ++i) f[10 + i] = payload[i];
    uint32_t sum = 0;
    for (size_t i = 0; i < 10 + payload.size(); ++i) sum += f[i];
    Put16(f, 10 + payload.size(), sum);
    return f;
}

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace termsim
