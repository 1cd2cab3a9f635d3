#pragma once
// Text-to-number conversions with the rules of the framework the configuration
// values were first written for, so that values kept in the database read the same.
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
