/*
 * Converts date-times between ISO text, the fields of a DateTime and a real day count from
 * 1899-12-30. Parsing fills a local DateTime, checks its ranges and assigns the caller's value
 * last, so a failed call leaves it untouched. The two day-count functions mirror each other, also
 * before the zero date, where the fraction keeps its own direction.
 */
#include "database/datetime_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sql {
namespace {

const int64_t kZeroDay = DaysFromCivil(1899, 12, 30);

// Takes exactly n ASCII digits; signs and blanks fail. out is written only on success.
bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// " HH:NN[:SS[.Z..]]" (or with "T") from p to the end of s; any number of fraction
// digits, of which the first three count.
bool ParseTimeOfDay(const std::string& s, size_t p, DateTime& dt) {
    if (s[p] != ' ' && s[p] != 'T') return false;
    ++p;
    if (!Digits(s, p, 2, dt.Hour) || p + 2 >= s.size() || s[p + 2] != ':' ||
        !Digits(s, p + 3, 2, dt.Minute))
        return false;
    p += 5;
    if (p == s.size()) return true;
    if (s[p] != ':' || !Digits(s, p + 1, 2, dt.Second)) return false;
    p += 3;
    if (p == s.size()) return true;
    if (s[p] != '.' || p + 1 >= s.size()) return false;
    ++p;
    int ms = 0, n = 0;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p, ++n)
        if (n < 3) ms = ms * 10 + (s[p] - '0');
    if (n == 0 || p != s.size()) return false;
    // Pads short fractions to milliseconds: ".5" becomes 500. Longer ones are cut, not rounded:
    // ".1239" gives 123.
    for (int i = n; i < 3; ++i) ms *= 10;
    dt.Millisecond = ms;
    return true;
}

}  // namespace

bool ParseDateTimeText(const std::string& s, DateTime& out) {
    DateTime dt{};
    if (!Digits(s, 0, 4, dt.Year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, dt.Month) ||
        s[7] != '-' || !Digits(s, 8, 2, dt.Day))
        return false;
    if (s.size() > 10 && !ParseTimeOfDay(s, 10, dt)) return false;
    // The month is tested first because DaysInMonth needs a real one.
    if (dt.Month < 1 || dt.Month > 12 || dt.Day < 1 || dt.Day > DaysInMonth(dt.Year, dt.Month) ||
        dt.Hour > 23 || dt.Minute > 59 || dt.Second > 59)
        return false;
    out = dt;
    return true;
}

std::string FormatDateTimeText(const DateTime& dt) {
    return dt.Millisecond != 0 ? FormatDateTimeStored(dt) : FormatYMDHNS(dt);
}

std::string FormatDateTimeStored(const DateTime& dt) {
    char ms[16];
    std::snprintf(ms, sizeof ms, ".%03d", dt.Millisecond);
    return FormatYMDHNS(dt) + ms;
}

double DateTimeToDays(const DateTime& dt) {
    // 1899-12-29 06:00 is day -1 with fraction 0.25 and gives -1.25, not -0.75.
    const double days = static_cast<double>(DaysFromCivil(dt.Year, dt.Month, dt.Day) - kZeroDay);
    const double frac =
        (dt.Hour * 3600000.0 + dt.Minute * 60000.0 + dt.Second * 1000.0 + dt.Millisecond) /
        86400000.0;
    // Before the zero date the time of day counts away from it, as the card system's reals do.
    return days < 0 ? days - frac : days + frac;
}

bool DaysToDateTime(double days, DateTime& out) {
    // Keeps NaN, infinities and huge counts away from the integer casts below.
    if (!std::isfinite(days) || std::fabs(days) > 3.0e6) return false;
    double whole = std::trunc(days);
    int64_t ms = std::llround(std::fabs(days - whole) * 86400000.0);
    // Rounding can reach a full day: 1.9999999999 becomes day 2 at 00:00, and -1.9999999999
    // becomes day -2.
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += days < 0 ? -1 : 1;
    }
    DateTime dt;
    CivilFromDays(kZeroDay + static_cast<int64_t>(whole), dt.Year, dt.Month, dt.Day);
    dt.Hour = static_cast<int>(ms / 3600000);
    dt.Minute = static_cast<int>(ms / 60000 % 60);
    dt.Second = static_cast<int>(ms / 1000 % 60);
    dt.Millisecond = static_cast<int>(ms % 1000);
    out = dt;
    return true;
}

}  // namespace sql
