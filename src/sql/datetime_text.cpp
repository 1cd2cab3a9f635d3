/*
 * Converts date-times between three forms: the DateTime fields, SQL-style text, and a real number
 * of days counted from 1899-12-30. The text parser checks the fields against the calendar, while
 * the formatters print them as they are given. The day-number functions go through a whole day
 * count from 1970-01-01, shifted by kZeroDay, and keep the time of day as a fraction of 86400000
 * milliseconds. Both parsing and DaysToDateTime report failure by returning false and then leave
 * the output untouched.
 */
#include "sql/datetime_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace sql {
namespace {

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int MonthDays(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Keeps the index inside the table; with 0 days no day of such a month can be valid.
    if (m < 1 || m > 12) return 0;
    return m == 2 && Leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 0, and 30 December gives (153 * 9 + 2) /
    // 5 + 29 = 304. The -3 wraps in unsigned arithmetic and still yields m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same 400-year eras of 146097 days and years starting in
// March.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken off before the division. Day 1460, the 29 February that ends the fourth
    // year, gives 1459 / 365 = 3; without the correction it would already count as year 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

const int64_t kZeroDay = DaysFromCivil(1899, 12, 30);

// Reads exactly n digits, without sign or blanks; out changes only on success.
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

}  // namespace

bool ParseDateTimeText(const std::string& s, DateTime& out) {
    DateTime dt{};
    dt.Hour = dt.Minute = dt.Second = dt.Millisecond = 0;
    // The order matters: the length is tested before the separators are indexed. The date alone is
    // enough, and the time then stays at midnight.
    if (!Digits(s, 0, 4, dt.Year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, dt.Month) ||
        s[7] != '-' || !Digits(s, 8, 2, dt.Day))
        return false;
    size_t p = 10;
    if (p < s.size()) {
        if (s[p] != ' ' && s[p] != 'T') return false;
        ++p;
        if (!Digits(s, p, 2, dt.Hour) || p + 2 >= s.size() || s[p + 2] != ':' ||
            !Digits(s, p + 3, 2, dt.Minute))
            return false;
        p += 5;
        if (p < s.size()) {
            if (s[p] != ':' || !Digits(s, p + 1, 2, dt.Second)) return false;
            p += 3;
            if (p < s.size()) {
                if (s[p] != '.' || p + 1 >= s.size()) return false;
                ++p;
                int ms = 0, n = 0;
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                    // Digits after the third are read but dropped, not rounded: ".1239" gives 123.
                    if (n < 3) ms = ms * 10 + (s[p] - '0');
                    ++n;
                    ++p;
                }
                if (n == 0 || p != s.size()) return false;
                // Scales a short fraction up to milliseconds: ".5" gives 5, then 50, then 500.
                for (int i = n; i < 3; ++i) ms *= 10;
                dt.Millisecond = ms;
            }
        }
    }
    // Digits cannot yield negative values, so the time needs upper limits only. The month is
    // checked against the leap rule too: 1900-02-29 is refused, 2000-02-29 accepted.
    if (dt.Month < 1 || dt.Month > 12 || dt.Day < 1 || dt.Day > MonthDays(dt.Year, dt.Month) ||
        dt.Hour > 23 || dt.Minute > 59 || dt.Second > 59)
        return false;
    out = dt;
    return true;
}

std::string FormatDateTimeText(const DateTime& dt) {
    char buf[40];
    if (dt.Millisecond != 0)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", dt.Year, dt.Month,
                      dt.Day, dt.Hour, dt.Minute, dt.Second, dt.Millisecond);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.Year, dt.Month, dt.Day,
                      dt.Hour, dt.Minute, dt.Second);
    return buf;
}

// Unlike FormatDateTimeText, prints the milliseconds even when they are zero, so texts with
// four-digit years have one length and sort in time order.
std::string FormatDateTimeStored(const DateTime& dt) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", dt.Year, dt.Month, dt.Day,
                  dt.Hour, dt.Minute, dt.Second, dt.Millisecond);
    return buf;
}

double DateTimeToDays(const DateTime& dt) {
    const double days = static_cast<double>(
        DaysFromCivil(dt.Year, static_cast<unsigned>(dt.Month), static_cast<unsigned>(dt.Day)) -
        kZeroDay);
    const double frac =
        (dt.Hour * 3600000.0 + dt.Minute * 60000.0 + dt.Second * 1000.0 + dt.Millisecond) /
        86400000.0;
    // Before the zero date the time of day counts away from it, as the card system's reals do.
    return days < 0 ? days - frac : days + frac;
}

bool DaysToDateTime(double days, DateTime& out) {
    // The limit of about 8,200 years either side also keeps the conversions to integers below in
    // range.
    if (!std::isfinite(days) || std::fabs(days) > 3.0e6) return false;
    double whole = std::trunc(days);
    int64_t ms = std::llround(std::fabs(days - whole) * 86400000.0);
    // Rounding can fill up the day: 1.999999999 gives 86400000 ms, which becomes day 2 at midnight
    // instead of hour 24. Negative values carry away from zero.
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
