/*
 * Checks the conversion between UTF-8 and GBK in both directions. Valid texts must come back
 * unchanged and have the expected length, a few must match fixed bytes, and input that cannot be
 * converted must give a replacement. The last test runs the same round trip on eight threads at
 * once over one shared string.
 */
#include "platform/gbk.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PlatformGbk, TheSystemsChineseTextsRoundTrip) {
    const char* texts[] = {
        "补助通讯服务",
        "取得所有补助机的参数时出现错误。",
        "取得 12 的物理站点号时出现错误。",
        "补助入库错误，CardID = 1, CardMoney = 2, SubsidyMoney = 3, Subsidy Date = 2026-01-02",
        "设置本机的时间错误。服务器时间为 2026-01-02 03:04:05，本机时间为 2026-01-01 03:04:05。",
        "查找补助错误，CardID = 1, Subsidy Month in Card = 2026-01-01",
        "取得FCirclesNo = 3 的逻辑站点号时出现错误。",
        "取得grpID = 4 的相关节水站点出现错误。",
        "取得grpLevelNo = 01% 的相关未使用节水站点时出现错误。",
        "发现卡片",
        "plain ASCII ~!@#$%^&*()",
        "",
    };
    for (const char* t : texts) {
        const std::string gbk = Utf8ToGbk(t);
        EXPECT_EQ(GbkToUtf8(gbk), t);
        // Each Chinese character is two bytes in GBK against three in UTF-8.
        size_t wide = 0, ascii = 0;
        // Counts characters by skipping continuation bytes: 补 is E8 A1 A5, of which only E8
        // counts.
        for (const char* p = t; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x80)
                ++ascii;
            else if ((c & 0xC0) != 0x80)
                ++wide;
        }
        EXPECT_EQ(gbk.size(), ascii + 2 * wide) << t;
    }
    EXPECT_EQ(Utf8ToGbk("补助通讯服务"), "\xB2\xB9\xD6\xFA\xCD\xA8\xD1\xB6\xB7\xFE\xCE\xF1");
    EXPECT_EQ(Utf8ToGbk("，"), "\xA3\xAC");
    EXPECT_EQ(Utf8ToGbk("€"), "\x80");  // the code page's own extension of GBK
}

TEST(PlatformGbk, WhatCannotBeConvertedIsReplacedNeverThrown) {
    // Towards GBK a replacement is a question mark: the emoji's four bytes give one, the
    // surrogate's three give three. Towards UTF-8 it is U+FFFD, the bytes EF BF BD.
    struct Case {
        std::string in, out;
        bool toGbk;
    } cases[] = {
        {"a😀b", "a?b", true},               // no GBK form
        {"a\xC3", "a?", true},              // cut-off UTF-8
        {"\xFF\xFEz", "??z", true},         // no UTF-8 at all
        {"x\xED\xA0\x80y", "x???y", true},  // a surrogate is not UTF-8
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        {"\xB2", "\xEF\xBF\xBD", false},      // lead byte at the end
        {"\xB2 x", "\xEF\xBF\xBD x", false},  // lead byte without a valid second byte
        {std::string("\x00\xB2\xB9\x00", 4), std::string("\x00补\x00", 5), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.toGbk ? Utf8ToGbk(c.in) : GbkToUtf8(c.in), c.out);
    }
}

TEST(PlatformGbk, LongTextsAndManyThreads) {
    std::string utf8;
    // Gives 6667 single letters and 13333 pairs of characters, 86665 bytes in all.
    for (int i = 0; i < 20000; ++i) utf8 += i % 3 ? "补助" : "x";
    std::vector<std::thread> threads;
    // Sized before the threads start, and of int rather than bool: vector<bool> packs its bits, so
    // threads writing neighbours would race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            int good = 1;
            for (int k = 0; k < 20; ++k) good &= GbkToUtf8(Utf8ToGbk(utf8)) == utf8;
            ok[t] = good;
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

}  // namespace
