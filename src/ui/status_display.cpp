#include "ui/status_display.h"

#include <cstdio>

#include "platform/trim.h"

const char* CardTypeText(uint8_t type) {
    switch (type) {
        case 0:
            return "待机";
        case 1:
            return "下发补助";
        case 2:
            return "上载数据";
        default:
            return "未知";
    }
}

const char* CardStatusText(uint8_t cardStatus) {
    switch (cardStatus) {
        case csSubsidised:
            return "已经补助";
        case csLost:
            return "已经挂失";
        case csNormal:
            return "正常";
        default:
            return "未知";
    }
}

std::string MoneyText(float money) {
    // snprintf follows LC_NUMERIC, which the window's application sets from the
    // desktop: the system's decimal separator, as the operator expects it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%10.2f", static_cast<double>(money));
    return TrimControl(buf);
}

namespace {
// Milliseconds of a wall-clock reading on a count of its own, without the time zone:
// the interval shown is between the two readings as the clock gave them, and mktime
// would look the zone file up again (a stat of /etc/localtime) at every refresh.
int64_t WallClockMs(const DateTime& dt) {
    const int64_t days = DaysFromCivil(dt.Year, dt.Month, dt.Day);
    return ((days * 24 + dt.Hour) * 60 + dt.Minute) * 60'000 + dt.Second * 1000 + dt.Millisecond;
}
}  // namespace

int64_t MillisecondsBetween(const DateTime& earlier, const DateTime& later) {
    return WallClockMs(later) - WallClockMs(earlier);
}

std::string IntervalText(int64_t milliseconds) { return std::to_string(milliseconds) + "ms"; }

VisitTexts TextsOf(const VisitRecord& v) {
    VisitTexts t;
    const CardRecord& c = v.card;
    t.type = CardTypeText(c.FType);
    t.cardID = std::to_string(c.FCardID);
    t.cardMoney = MoneyText(c.FCardMoney);
    t.cardCount = std::to_string(c.FCardCount);
    t.cardMonth = std::to_string(c.FCardMonth);
    t.subsidyMoney = MoneyText(c.FSubsidyMoney);
    t.cardStatus = CardStatusText(c.FCardStatus);
    if (v.stationNo >= 0) t.stationNo = std::to_string(v.stationNo);
    t.interval = IntervalText(MillisecondsBetween(v.previous, v.at));
    return t;
}

StatusCounts CountStatuses(const std::vector<TSubStations>& stations) {
    StatusCounts counts{};
    for (const TSubStations& s : stations) {
        // Read once: another line's poller may change it between two reads.
        const uint8_t status = s.Status;
        if (status < kStatusCount) ++counts[status];
    }
    return counts;
}

std::vector<StatusSlice> StatusSlices(const StatusCounts& counts) {
    std::vector<StatusSlice> slices;
    for (int code = 0; code < kStatusCount; ++code) {
        if (counts[code] != 0) slices.push_back({code, counts[code]});
    }
    return slices;
}
