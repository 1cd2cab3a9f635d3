/*
 * Converts a stored Value to the type the caller asks for by testing which alternative the variant
 * holds. Text goes through the strict parsers ParseWhole and ParseReal, while date-times and
 * numbers turn into each other as day counts through AsFloat. A failed conversion throws
 * sql::Error with the value in its message where there is one.
 */
#include "database/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "database/database.h"
#include "database/datetime_text.h"
#include "platform/trim.h"

namespace sql {
namespace {

bool ParseWhole(const std::string& text, int64_t& out) {
    std::string t = TrimControl(text);
    if (t.empty()) return false;
    // strtoll sets errno on overflow but does not clear it, so an old error would otherwise refuse
    // a good number. The end check refuses "12.5" and "12abc".
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || end == t.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

bool ParseReal(const std::string& text, double& out) {
    std::string t = TrimControl(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod accepts "inf" and "nan", so isfinite has to refuse them; out stays untouched on
    // failure.
    if (errno == ERANGE || end == t.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::string Describe(const Value& v) {
    if (v.IsNull()) return "null";
    return "'" + v.AsString() + "'";
}

}  // namespace

int64_t Value::AsInteger() const {
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) {
        // The limit lies just under 2^63 (about 9.223e18), since casting a double beyond the
        // int64_t range is undefined.
        if (!std::isfinite(*p) || std::fabs(*p) >= 9.2e18)
            throw Error("Value " + AsString() + " is out of the integer range");
        return static_cast<int64_t>(*p);
    }
    if (auto p = std::get_if<std::string>(&v_)) {
        int64_t v;
        if (ParseWhole(*p, v)) return v;
        throw Error(Describe(*this) + " is not a valid integer value");
    }
    // Takes the whole day by rounding down, unlike the cast for reals, which cuts toward zero:
    // -1.25 days gives -2, a real -1.25 gives -1.
    if (IsDateTime()) return static_cast<int64_t>(std::floor(AsFloat()));
    throw Error("A null value cannot be read as an integer");
}

double Value::AsFloat() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v_)) {
        double v;
        if (ParseReal(*p, v)) return v;
        throw Error(Describe(*this) + " is not a valid floating point value");
    }
    if (auto p = std::get_if<DateTime>(&v_)) return DateTimeToDays(*p);
    throw Error("A null value cannot be read as a number");
}

std::string Value::AsString() const {
    if (IsNull()) return {};
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v_)) {
        // Up to 15 significant digits, as the dataset fields of the card system print reals.
        char buf[40];
        // 15 digits hide binary rounding: 0.1 + 0.2 prints as 0.3.
        std::snprintf(buf, sizeof buf, "%.15g", *p);
        return buf;
    }
    return FormatDateTimeText(std::get<DateTime>(v_));
}

DateTime Value::AsDateTime() const {
    if (auto p = std::get_if<DateTime>(&v_)) return *p;
    if (auto p = std::get_if<std::string>(&v_)) {
        DateTime dt;
        if (ParseDateTimeText(TrimControl(*p), dt)) return dt;
        throw Error(Describe(*this) + " is not a valid date and time");
    }
    // A number is read as a count of days, the inverse of what AsFloat gives for a date-time.
    if (IsInteger() || IsFloat()) {
        DateTime dt;
        if (DaysToDateTime(AsFloat(), dt)) return dt;
        throw Error("Value " + AsString() + " is out of the date range");
    }
    throw Error("A null value cannot be read as a date and time");
}

}  // namespace sql
