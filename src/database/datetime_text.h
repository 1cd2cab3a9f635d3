#pragma once
// Date-times as the database back ends carry them: ISO text for SQLite, and the
// day count from 1899-12-30 that the card system's dataset fields use for reals.
#include <string>

#include "platform/datetime.h"

namespace sql {

// "YYYY-MM-DD", "YYYY-MM-DD HH:NN[:SS[.Z..]]" or with "T" between date and time.
// False for text that is no valid date and time.
bool ParseDateTimeText(const std::string& text, DateTime& out);
// "YYYY-MM-DD HH:NN:SS", with ".ZZZ" appended when the milliseconds are not 0.
std::string FormatDateTimeText(const DateTime& dt);
// "YYYY-MM-DD HH:NN:SS.ZZZ": the form stored in the embedded database, which sorts as text.
std::string FormatDateTimeStored(const DateTime& dt);

double DateTimeToDays(const DateTime& dt);
bool DaysToDateTime(double days, DateTime& out);

}  // namespace sql
