/*
 * Converts between calendar fields, day numbers counted from 1970-01-01 and Unix seconds, and
 * formats dates as text. Day arithmetic goes through DaysFromCivil and CivilFromDays, which are
 * inverses and ignore time zones; only the Unix conversions use the C library's local time rules.
 */
#include "platform/datetime.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

DateTime FromTm(const std::tm& tm, int millisecond) {
    DateTime dt;
    dt.Year = tm.tm_year + 1900;
    dt.Month = tm.tm_mon + 1;
    dt.Day = tm.tm_mday;
    dt.Hour = tm.tm_hour;
    dt.Minute = tm.tm_min;
    // A leap second shows as :60; the card system's dates know none.
    dt.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    dt.Millisecond = millisecond;
    return dt;
}

}  // namespace

// Howard Hinnant's algorithm.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4 and
    // doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of doe before dividing by 365, leaving a year of the era from 0 to
    // 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

DateTime ZeroDateTime() { return DateTime{}; }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && IsLeapYear(year)) return 29;
    return kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
    // DaysInMonth gives 0 for a month outside 1 to 12, so no day passes then.
    return year >= 1 && year <= 9999 && day >= 1 && day <= DaysInMonth(year, month);
}

DateTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromUnixLocal(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

int DayOfWeek(const DateTime& dt) {
    const int64_t days = DaysFromCivil(dt.Year, dt.Month, dt.Day);
    // 1970-01-01 was a Thursday.
    int64_t w = (days + 4) % 7;
    // The remainder is negative for early dates: 1969-12-27 is day -5, giving -1, then 6 for
    // Saturday (0 is Sunday).
    if (w < 0) w += 7;
    return static_cast<int>(w);
}

bool SameDate(const DateTime& a, const DateTime& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day;
}

DateTime AddDays(const DateTime& dt, int days) {
    DateTime r = dt;
    // Only the date fields change, and months and years carry over: 2024-01-31 plus 1 is
    // 2024-02-01.
    CivilFromDays(DaysFromCivil(dt.Year, dt.Month, dt.Day) + days, r.Year, r.Month, r.Day);
    return r;
}

std::string FormatYMD(const DateTime& dt) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.Year, dt.Month, dt.Day);
    return buf;
}

std::string FormatYMDHNS(const DateTime& dt) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.Year, dt.Month, dt.Day,
                  dt.Hour, dt.Minute, dt.Second);
    return buf;
}

// Fixed-width fields without separators make text order the same as calendar order for four-digit
// years.
std::string FormatLogKey(const DateTime& dt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", dt.Year, dt.Month, dt.Day,
                  dt.Hour, dt.Minute, dt.Second, dt.Millisecond);
    return buf;
}

// The milliseconds are left out, and mktime normalises out-of-range fields rather than refusing
// them, so callers that need a real date check it first.
int64_t ToUnixLocal(const DateTime& dt) {
    std::tm tm{};
    tm.tm_year = dt.Year - 1900;
    tm.tm_mon = dt.Month - 1;
    tm.tm_mday = dt.Day;
    tm.tm_hour = dt.Hour;
    tm.tm_min = dt.Minute;
    tm.tm_sec = dt.Second;
    // Lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    errno = 0;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0) return -1;
    return static_cast<int64_t>(t);
}

DateTime FromUnixLocal(int64_t seconds, int millisecond) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return ZeroDateTime();
    return FromTm(tm, millisecond);
}
