#pragma once
// Which cards are being paid at a terminal whose record of the payment is not saved
// yet. A plan counts as paid only once that record is saved, and the record comes up
// to a whole sweep later; meanwhile the database would offer the same plan again to
// the same card at any other terminal. So a payable issue holds its card for the
// terminal it went to, and while the hold stands a card report of that card at any
// other terminal gets nothing to pay.
//
// A hold ends when:
//  - the record of that card is saved from that terminal;
//  - that terminal answers a poll idle (state 0, no record to upload) that was sent
//    kIdleReleaseMs or more after the issue: a terminal that took the issue pays at
//    once and shows its record from its next poll reply, so an idle terminal did not
//    pay. The wait covers a terminal still writing the card when the next poll comes;
//  - the roster is loaded again (the table is indexed by station-table entry).
// Nothing else ends one: a terminal that stops answering may hold a paid record, so
// its holds stay.
//
// One table for the process, guarded by its own mutex, so that pollers of several
// lines can share it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

struct CardHold {
    uint32_t CardID = 0;
    uint16_t Terminal = 0;   // station-table index of the terminal the issue went to
    uint16_t StationNo = 0;  // that terminal's, for the log
    uint32_t IssueTick = 0;  // tick count when the issue was about to be sent
    bool RefusalLogged = false;
};

// An idle reply ends a hold only to a poll sent this long after the issue (ms): twice
// and more the slowest answer a terminal is allowed (a reply time-out is 100 ms and a
// few character times, a slow terminal's reply may come a second late), and less
// than the time a line of 16 terminals takes to come round to one terminal again with
// the default delays (3.2 s), so that on such a line the first idle reply ends it.
constexpr uint32_t kIdleReleaseMs = 2000;

class CardHolds {
  public:
    struct Claim {
        bool granted = false;     // the card may be served at this terminal
        bool heldBefore = false;  // this terminal already held it
        CardHold holder;          // when not granted: the hold that stands in the way
        bool logRefusal = false;  // when not granted: the first refusal for that hold
    };
    // Holds card for terminal unless another terminal holds it. Taken before the
    // lookup, so that two pollers serving the same card cannot both pay it.
    Claim Take(uint32_t cardID, uint16_t terminal, uint16_t stationNo, uint32_t tick);
    // The issue goes out payable: the idle wait counts from here.
    void Issued(uint32_t cardID, uint16_t terminal, uint32_t tick);
    // The hold that Take gave is not needed: nothing payable goes out.
    void Drop(uint32_t cardID, uint16_t terminal);
    // That terminal's record of the card is saved.
    void Saved(uint32_t cardID, uint16_t terminal);
    // That terminal answered idle a poll sent at pollTick.
    void Idle(uint16_t terminal, uint32_t pollTick);
    // The roster is loaded again.
    void Clear();

    std::optional<CardHold> Find(uint32_t cardID) const;
    size_t Size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<CardHold> holds_;  // a handful at a time: one per terminal paying now
};

extern CardHolds PaymentHolds;
