/*
 * Places a terminal's yearless month in the calendar by comparing it with a known date: a later
 * month belongs to the previous year.
 */
#include "engine/terminal_dates.h"

DateTime RecordTime(uint16_t minutes, uint8_t month, const DateTime& received) {
    int year = received.Year - (month > received.Month ? 1 : 0);
    // Days count from 1: 22230 minutes give day 15, 10:30, while anything below 1440 gives day 0
    // and so the time of receipt.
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
