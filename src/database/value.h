#pragma once
// One database value: null, integer, real, text or date-time.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/datetime.h"

namespace sql {

class Value {
  public:
    Value() = default;  // null
    Value(int64_t v) : v_(v) {}
    Value(int v) : v_(int64_t{v}) {}
    Value(unsigned v) : v_(int64_t{v}) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(const DateTime& v) : v_(v) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool IsInteger() const { return std::holds_alternative<int64_t>(v_); }
    bool IsFloat() const { return std::holds_alternative<double>(v_); }
    bool IsText() const { return std::holds_alternative<std::string>(v_); }
    bool IsDateTime() const { return std::holds_alternative<DateTime>(v_); }

    // Conversions in the way a dataset field converts: a text that holds a whole
    // number reads as an integer, a real is truncated... A value that cannot be
    // converted (null, or text that is no number) throws sql::Error.
    int64_t AsInteger() const;
    double AsFloat() const;
    std::string AsString() const;  // null gives empty text
    DateTime AsDateTime() const;   // text "YYYY-MM-DD[ HH:NN:SS[.ZZZ]]" is accepted

    const auto& Raw() const { return v_; }

  private:
    std::variant<std::monostate, int64_t, double, std::string, DateTime> v_;
};

}  // namespace sql
