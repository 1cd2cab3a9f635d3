// Conversions of one database value, as a dataset field converts.
#include <gtest/gtest.h>

#include "database/database.h"

namespace {

using sql::Value;

TEST(SqlValue, Conversions) {
    EXPECT_EQ(Value("42").AsInteger(), 42);
    EXPECT_EQ(Value(" -7 ").AsInteger(), -7);
    // Reals are cut toward zero, neither rounded nor floored: 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(Value(3.9).AsInteger(), 3);
    EXPECT_EQ(Value(-3.9).AsInteger(), -3);
    EXPECT_DOUBLE_EQ(Value("12.34").AsFloat(), 12.34);
    EXPECT_DOUBLE_EQ(Value(int64_t{5}).AsFloat(), 5.0);
    EXPECT_EQ(Value(12.34).AsString(), "12.34");
    // A float widened to double keeps its own error, 12.34000015258789, and the text shows it to
    // 15 significant digits. The double 12.34 above comes out short under the same limit.
    EXPECT_EQ(Value(static_cast<double>(12.34f)).AsString(), "12.3400001525879");
    EXPECT_EQ(Value(int64_t{-5}).AsString(), "-5");
    EXPECT_EQ(Value().AsString(), "");
    EXPECT_EQ(Value(DateTime{2024, 3, 20, 8, 30, 0, 0}).AsString(), "2024-03-20 08:30:00");
    // The fraction is a part of a second, so .5 is 500 milliseconds.
    EXPECT_EQ(Value("2024-03-20 10:00:00.5").AsDateTime(), (DateTime{2024, 3, 20, 10, 0, 0, 500}));
    EXPECT_EQ(Value("2024-02-29").AsDateTime(), (DateTime{2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_EQ(Value("2024-03-20T10:11").AsDateTime(), (DateTime{2024, 3, 20, 10, 11, 0, 0}));
    // Days from 1899-12-30, the real form of a date-time.
    EXPECT_DOUBLE_EQ(Value(DateTime{1900, 1, 1, 12, 0, 0, 0}).AsFloat(), 2.5);
    // Two whole days after 1899-12-30 is 1900-01-01, and the half day is noon.
    EXPECT_EQ(Value(2.5).AsDateTime(), (DateTime{1900, 1, 1, 12, 0, 0, 0}));
    EXPECT_EQ(Value(0).AsDateTime(), DateTime{});
}

TEST(SqlValue, ImpossibleConversionsThrow) {
    // Null reads as empty text, but it has no number or date to give.
    EXPECT_THROW(Value().AsInteger(), sql::Error);
    EXPECT_THROW(Value().AsFloat(), sql::Error);
    EXPECT_THROW(Value().AsDateTime(), sql::Error);
    EXPECT_THROW(Value("12x").AsInteger(), sql::Error);
    // A real is truncated, yet text with a fraction is refused as an integer.
    EXPECT_THROW(Value("1.5").AsInteger(), sql::Error);
    EXPECT_THROW(Value("").AsInteger(), sql::Error);
    // Twenty digits exceed the largest 64-bit integer, 9223372036854775807.
    EXPECT_THROW(Value("99999999999999999999").AsInteger(), sql::Error);
    EXPECT_THROW(Value("abc").AsFloat(), sql::Error);
    EXPECT_THROW(Value(1e300).AsInteger(), sql::Error);
    EXPECT_THROW(Value("2023-02-29").AsDateTime(), sql::Error);
    EXPECT_THROW(Value("2024-13-01").AsDateTime(), sql::Error);
    EXPECT_THROW(Value("2024-03-20 24:00").AsDateTime(), sql::Error);
    EXPECT_THROW(Value("yesterday").AsDateTime(), sql::Error);
}

}  // namespace
