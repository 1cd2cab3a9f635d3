/*
 * Table-driven checks of two text-to-number converters: accepted texts are compared with their
 * values, and refused ones must throw ConvertError, for integers with an exact message too.
 */
#include "data_module/number_parsing.h"

#include <gtest/gtest.h>

TEST(StrToInt, Forms) {
    struct Case {
        const char* text;
        int value;
    };
    // A leading $ or 0x switches to hexadecimal: $1F is 1 * 16 + 15 = 31, and $FFFFFFFF fills all
    // 32 bits, so it reads as -1.
    const Case ok[] = {{"15", 15},
                       {"-1", -1},
                       {"+7", 7},
                       {"  30", 30},
                       {"$1F", 31},
                       {"0x10", 16},
                       {"70000", 70000},
                       {"2147483647", 2147483647},
                       {"-2147483648", -2147483647 - 1},
                       {"$FFFFFFFF", -1}};
    for (const Case& c : ok) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    for (const char* bad : {"", " ", "abc", "1.5", "15 ", "2147483648", "$", "0x", "1e3", "--1"}) {
        try {
            StrToInt(bad);
            // ADD_FAILURE records the miss without leaving the loop, so the remaining texts are
            // still tried.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ConvertError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("'") + bad + "' is not a valid integer value");
        }
    }
}

TEST(StrToFloat, Forms) {
    struct Case {
        const char* text;
        double value;
    };
    // Unlike the integer form, blanks are accepted on both sides here.
    const Case ok[] = {{"60000", 60000}, {" 99 ", 99}, {"1234.5", 1234.5}, {"-0.25", -0.25},
                       {"+3", 3},        {".5", 0.5},  {"5.", 5},          {"1e3", 1000}};
    for (const Case& c : ok) EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.value) << c.text;
    for (const char* bad : {"", "abc", "6k", "1,5", "nan", "inf", "0x10", "1e", "."}) {
        EXPECT_THROW(StrToFloat(bad), ConvertError) << bad;
    }
}
