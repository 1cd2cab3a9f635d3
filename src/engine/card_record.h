#pragma once
// What one terminal visit leaves for whoever shows it: the card record of the last
// transaction the poller served, and the visit itself. The poller keeps its current
// record as these fields; the window and the tests copy them while it waits.
#include <cstdint>

#include "platform/datetime.h"

struct CardRecord {
    uint8_t FType = 0xFF;  // state byte of the last reply; 0xFF before the first one
    uint8_t FSubCode = 0;
    uint32_t FCardID = 0;
    uint32_t FCardTag = 0;
    float FCardMoney = 0;
    uint32_t FCardCount = 0;
    uint8_t FCardMonth = 0;
    float FSubsidyMoney = 0;
    uint8_t FCardStatus = 0;
    DateTime FCostDT;
    DateTime FRecvTime;
};

// One visit as the display is handed it: the station-table index just polled, the
// poller's current card record, what the next poll request to that terminal carries
// (its record address and the free-station count), and which poller of the run made
// the visit (0 for the only one; with a poller per line, its place in line order).
struct StationVisit {
    uint16_t Row = 0;
    CardRecord Card;
    uint32_t RecordAddr = 0;
    uint16_t FreeStations = 0;
    uint16_t Poller = 0;
};
