#pragma once
// Calendar date-time as the card system's database and the PC's local clock hold it.
#include <compare>
#include <cstdint>
#include <string>

struct DateTime {
    int Year = 1899;  // the default is the zero date-time, 1899-12-30 00:00
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;

    auto operator<=>(const DateTime&) const = default;
};

// 1899-12-30 00:00:00.000, the date-time that stands for "no date".
DateTime ZeroDateTime();

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12
bool IsValidDate(int year, int month, int day);

// The local wall-clock time of this machine, with milliseconds.
DateTime LocalNow();

// Day of the week, 0 = Sunday .. 6 = Saturday, as a system-time record carries it.
int DayOfWeek(const DateTime& dt);
bool SameDate(const DateTime& a, const DateTime& b);

// Adds whole days (negative allowed); the time of day stays.
DateTime AddDays(const DateTime& dt, int days);

// Days since 1970-01-01 of a proleptic Gregorian date, and back, so that date
// arithmetic never goes through the local time zone.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

std::string FormatYMD(const DateTime& dt);     // "YYYY-MM-DD"
std::string FormatYMDHNS(const DateTime& dt);  // "YYYY-MM-DD HH:NN:SS"
std::string FormatLogKey(const DateTime& dt);  // "YYYYMMDDHHNNSSZZZ", 17 digits

// Seconds since the epoch for a local date-time (mktime); -1 when it cannot be represented.
int64_t ToUnixLocal(const DateTime& dt);
DateTime FromUnixLocal(int64_t seconds, int millisecond = 0);
