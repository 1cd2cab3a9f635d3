#pragma once
// Bytes as a test's expectation spells them: upper-case hex pairs split by single
// blanks, "AA B1 0F", so that a failing comparison shows which byte differs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline std::string HexText(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}
