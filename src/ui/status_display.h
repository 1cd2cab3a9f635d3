#pragma once
// The texts of the live status display: what the labels of the last card
// transaction, the polled terminal and the poll time show, and the chart's slices
// from the terminals' status codes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/datetime.h"
#include "ui/status_tables.h"

// lblType by the state of the last reply: "待机", "下发补助", "上载数据", else "未知"
// (also 255, before the first reply).
const char* CardTypeText(uint8_t type);
// lblCardStatus by the card status of the last lookup: "已经补助", "已经挂失",
// "正常", else "未知" (also 0 before the first lookup and 0xAA after a failed one).
const char* CardStatusText(uint8_t cardStatus);
// A sum of money as "%10.2F" writes it, with the blanks of the field dropped:
// 12.5 is "12.50".
std::string MoneyText(float money);
// Whole milliseconds from earlier to later, the fraction dropped.
int64_t MillisecondsBetween(const DateTime& earlier, const DateTime& later);
// lblInterval: "162ms".
std::string IntervalText(int64_t milliseconds);

// What one terminal visit leaves for the labels, copied while the poller waits: the
// card record of the last transaction, the station just polled and the time since
// the previous visit.
struct VisitRecord {
    CardRecord card;
    int stationNo = -1;  // -1 until a terminal has been visited
    // The previous visit's time and this one's: the interval is worked out only when
    // shown, as local times take the time zone's rules to subtract.
    DateTime previous, at;
};

// The labels' texts for a visit, in their order on the window. stationNo is empty
// until a terminal has been visited (the label keeps what it showed).
struct VisitTexts {
    std::string type, cardID, cardMoney, cardCount, cardMonth, subsidyMoney, cardStatus;
    std::string stationNo, interval;
};
VisitTexts TextsOf(const VisitRecord& visit);

using StatusCounts = std::array<int, kStatusCount>;
// One pass over the station table: how many terminals stand in each status. A code
// outside 0..16 (a corrupt byte) is counted nowhere.
StatusCounts CountStatuses(const std::vector<TSubStations>& stations);

struct StatusSlice {
    int code;
    int count;
};
// The codes that have terminals, in ascending order.
std::vector<StatusSlice> StatusSlices(const StatusCounts& counts);
