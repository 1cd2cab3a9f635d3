/*
 * Turns configuration text into numbers by checking the whole text by hand, so that a value with
 * anything left over is refused instead of being read in part. StrToInt collects its digits in 64
 * bits and narrows at the end. StrToFloat first walks the grammar and only then lets from_chars
 * compute the value. Both report every refusal as a ConvertError that quotes the text as it was
 * given.
 */
#include "data_module/number_parsing.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int StrToInt(const std::string& text) {
    auto fail = [&]() -> int { throw ConvertError("'" + text + "' is not a valid integer value"); };
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    // The sign comes before the base prefix: "-$10" gives -16, while "$-10" fails at the "-".
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    if (i >= text.size()) return fail();
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int d;
        if (std::isdigit(c))
            d = c - '0';
        else if (base == 16 && std::isxdigit(c))
            d = std::toupper(c) - 'A' + 10;
        else
            return fail();
        value = value * base + d;
        // Checked after every digit, so that a long run of digits fails here before the 64-bit
        // value can overflow.
        if (value > (int64_t{1} << 32)) return fail();
    }
    if (negative) value = -value;
    // Unsigned hexadecimal is taken as a 32-bit pattern: "$FFFFFFFF" gives -1. Decimal and negated
    // values go to the range check below instead, so "4294967295" fails.
    if (base == 16 && !negative && value <= UINT32_MAX)
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    if (value < INT32_MIN || value > INT32_MAX) return fail();
    return static_cast<int>(value);
}

double StrToFloat(const std::string& text) {
    auto fail = [&]() -> double {
        throw ConvertError("'" + text + "' is not a valid floating point value");
    };
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    const std::string t = text.substr(b, e - b);
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and the empty text
    // do not.
    if (digits == 0) return fail();
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exp = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
        if (exp == 0) return fail();
    }
    if (i != t.size()) return fail();
    // from_chars, not strtod: the window framework sets the user's locale, whose
    // decimal separator may not be ".".
    const char* first = t.data() + (t[0] == '+' ? 1 : 0);
    double value = 0;
    const auto r = std::from_chars(first, t.data() + t.size(), value);
    // Text that passed the grammar can still be out of range for a double, such as "1e999".
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return fail();
    return value;
}
