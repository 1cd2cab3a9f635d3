#pragma once
// One simulated subsidy terminal: what it holds (a card being served, a record
// waiting for its acknowledgement) and how it answers the two commands.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace termsim {

constexpr uint8_t kCmdPoll = 0xB1;
constexpr uint8_t kCmdIssue = 0xB2;
constexpr size_t kPollPayload = 5;
constexpr size_t kIssuePayload = 8;
constexpr size_t kPollReplyPayload = 21;
constexpr size_t kIssueReplyPayload = 10;
constexpr uint32_t kNoRecord = 0xFFFFFF;
constexpr uint8_t kStatusNormal = 0xEE;

struct Card {
    uint16_t number = 0;
    uint8_t tag = 0;       // the extended 4 bits above the 16-bit number
    uint32_t balance = 0;  // hundredths, 24 bits on the wire
    uint16_t count = 0;
    uint8_t month = 0;  // month of the last subsidy paid onto the card
};

struct Record {
    uint32_t address = 0;
    Card card;  // as it stands after the payment
    uint32_t amount = 0;
    uint16_t minute = 0;  // day * 1440 + hour * 60 + minute of the payment
    uint8_t month = 0;    // calendar month of the payment
};

// Wall-clock moment of a payment, as the terminal's own clock would have it.
struct LocalTime {
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    std::string text;  // "YYYY-MM-DD HH:MM:SS.mmm" for the ledger
};
LocalTime NowLocal();

// Something the ledger must record.
struct LedgerEvent {
    std::string kind;  // "payment", "ack", "declined"
    Record record;
    uint8_t status = 0;  // card status of the issue ("declined" and "payment")
};

class Terminal {
  public:
    Terminal(uint16_t address, uint16_t station);

    uint16_t Address() const { return address_; }
    uint16_t Station() const { return station_; }

    // Answers one request addressed to this terminal with the reply payload, or
    // nothing when the terminal stays silent. Events for the ledger are appended.
    std::optional<std::vector<uint8_t>> Handle(uint8_t command, const std::vector<uint8_t>& payload,
                                               std::vector<LedgerEvent>& events);

    void Present(const Card& card) { cards_.push_back(card); }
    bool Withdraw();  // takes away the card in front, if it is not paid yet
    void SetSubCode(uint8_t code) { subCode_ = code; }
    void SetNextRecord(uint32_t address) { nextRecord_ = address & 0xFFFFFF; }
    // A record of a payment made before, as a terminal holds it when the service
    // restarts before acknowledging it: card as it stands after the payment, amount
    // in hundredths, and the record's address (the next one when none is given).
    // False when the terminal holds a record already; else the payment's event.
    bool HoldRecord(const Card& card, uint32_t amount, std::optional<uint32_t> address,
                    std::vector<LedgerEvent>& events);

    Fault fault;
    unsigned polls = 0, issues = 0, replies = 0, payments = 0, acks = 0;

    std::string StateJson() const;

  private:
    std::vector<uint8_t> PollReply() const;
    uint32_t TakeRecordAddress();

    uint16_t address_;
    uint16_t station_;
    uint8_t subCode_ = 0;
    std::deque<Card> cards_;  // front: the one reported now; the rest wait their turn
    std::optional<Record> pending_;
    uint32_t nextRecord_ = 0x000010;
};

// Reply frame: 0xA5, command, length, station, four spare bytes, payload, and the
// 16-bit sum of all bytes before it, low byte first.
std::vector<uint8_t> BuildReply(uint8_t command, uint16_t station,
                                const std::vector<uint8_t>& payload);

std::string JsonEscape(const std::string& s);

}  // namespace termsim
