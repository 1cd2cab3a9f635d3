#include "engine/terminal_status.h"

#include <cmath>

namespace {

uint32_t Le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t Le24(const uint8_t* p) { return Le16(p) | uint32_t{p[2]} << 16; }

void PutLe24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}

// Hundredths on the wire, currency units in memory.
float FromHundredths(uint32_t v) { return static_cast<float>(v / 100.0); }

}  // namespace

CardReport DecodeCardReport(const uint8_t* p) {
    CardReport r;
    r.CardID = Le16(p + 2);
    r.CardTag = r.CardID | uint32_t{p[4] & 0x0Fu} << 16;
    r.CardMoney = FromHundredths(Le24(p + 5));
    r.CardCount = Le16(p + 8);
    r.CardMonth = p[10];
    return r;
}

RecordUpload DecodeRecordUpload(const uint8_t* p) {
    RecordUpload r;
    r.Address = Le24(p + 2);
    r.CardID = Le16(p + 5);
    r.CardMoney = FromHundredths(Le24(p + 7));
    r.SubsidyMoney = FromHundredths(Le24(p + 10));
    r.CardCount = Le16(p + 13);
    r.Minutes = static_cast<uint16_t>(Le16(p + 15));
    r.Month = p[17] & 0x0F;
    return r;
}

DateTime RecordTime(uint16_t minutes, uint8_t month, const DateTime& received) {
    int year = received.Year - (month > received.Month ? 1 : 0);
    int day = minutes / 1440;
    if (!IsValidDate(year, month, day)) return received;
    DateTime dt;
    dt.Year = year;
    dt.Month = month;
    dt.Day = day;
    dt.Hour = (minutes / 60) % 24;
    dt.Minute = minutes % 60;
    dt.Second = 0;
    dt.Millisecond = 0;
    return dt;
}

DateTime CardMonthDate(uint8_t cardMonth, const DateTime& today) {
    if (cardMonth < 1 || cardMonth > 12) return ZeroDateTime();
    DateTime dt;
    dt.Year = today.Year - (cardMonth > today.Month ? 1 : 0);
    dt.Month = cardMonth;
    dt.Day = 1;
    dt.Hour = dt.Minute = dt.Second = dt.Millisecond = 0;
    return dt;
}

void BuildPollPayload(uint8_t* out, uint32_t recordAddr, uint16_t freeStations) {
    PutLe24(out, recordAddr);
    out[3] = static_cast<uint8_t>(freeStations);
    out[4] = static_cast<uint8_t>(freeStations >> 8);
}

uint32_t AmountToHundredths(float amount) {
    // A float times 100 is exact in a double, so the only rounding is the one below,
    // done by hand so that it does not depend on the FPU's rounding mode.
    double x = static_cast<double>(amount) * 100.0;
    if (!std::isfinite(x)) return 0;
    double whole = std::floor(x);
    double frac = x - whole;
    if (frac > 0.5 || (frac == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    double low = std::fmod(whole, 16777216.0);
    if (low < 0) low += 16777216.0;
    return static_cast<uint32_t>(low);
}

void BuildIssuePayload(uint8_t* out, uint8_t cardStatus, uint32_t cardTag, float amount,
                       uint8_t month) {
    out[0] = cardStatus;
    PutLe24(out + 1, cardTag);
    PutLe24(out + 4, AmountToHundredths(amount));
    out[7] = month;
}

uint8_t IdleStatus(uint8_t subCode) {
    switch (subCode) {
        case 0:
            return ssStandby;
        case 1:
            return ssAlarm;
        case 2:
            return ssParamError;
        case 8:
            return ssLossError;
        default:
            return ssUnknownError;
    }
}

void CountFailedExchange(TSubStations& entry) {
    ++entry.FailCount;
    if (entry.FailCount > 3) {
        if (entry.Status != ssPortError) entry.Status = ssNoConnect;
        entry.FailCount = 0;
    }
}

std::string HexDigits(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 0x0F];
    }
    return s;
}
