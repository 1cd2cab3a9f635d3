#pragma once
// Text-to-number conversions for the configuration values kept in the database, in
// the notation those values are written in ("$" for hexadecimal among it), so that a
// value stored there reads as the number it was written as.
#include <stdexcept>
#include <string>

class ConvertError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Leading blanks, an optional sign, then decimal digits, or hexadecimal after "$",
// "0x" or "x"; nothing may follow. Must fit 32 bits. Otherwise throws
// ConvertError("'<text>' is not a valid integer value").
int StrToInt(const std::string& text);

// Blanks around, an optional sign, digits with an optional "." and fraction, an
// optional exponent. Otherwise throws
// ConvertError("'<text>' is not a valid floating point value").
double StrToFloat(const std::string& text);
