/*
 * Pins the stored form of passwords from the block cipher upwards. The cipher is checked against a
 * known vector first; the later tests then use the one-block EncodePassword and DecodePassword as
 * building blocks to check the two-block stored form. Malformed digits are covered through both
 * decoding and ParseHex, whose arithmetic explains the odd results. The last test changes the key
 * in the settings store and shows that the one-argument forms follow it.
 */
#include "data_module/password_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/gbk.h"
#include "test_world.h"

namespace {

const CipherKey kKey = kDefaultPasswordCipherKey;

// True for an empty string as well, so callers check the length separately.
bool IsUpperHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string ZeroBlockPlain() {
    const uint8_t zero[8] = {};
    uint8_t out[8];
    DecipherBlock(zero, kKey, out);
    // The length is passed explicitly because the deciphered bytes may include a zero, which would
    // end a C string early.
    return std::string(reinterpret_cast<const char*>(out), 8);
}

}  // namespace

TEST(PasswordCodec, BlockCipherIsDes) {
    // The textbook DES example: key 133457799BBCDFF1, plain 0123456789ABCDEF.
    const CipherKey key = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint8_t out[8];
    EncipherBlock(plain, key, out);
    const uint8_t expected[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    EXPECT_TRUE(std::equal(out, out + 8, expected));
    // Deciphering goes to a separate buffer and must restore the plain block, so both directions
    // are pinned, not just the enciphering one.
    uint8_t back[8];
    DecipherBlock(out, key, back);
    EXPECT_TRUE(std::equal(back, back + 8, plain));
}

TEST(PasswordCodec, WeakKeysAndParityBitsStillWork) {
    const CipherKey weak = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    const CipherKey weakNoParity = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (const CipherKey& key : {weak, weakNoParity}) {
        const std::string stored = EncodeStoredPassword("secret12", key);
        EXPECT_EQ(DecodeStoredPassword(stored, key), "secret12");
    }
    // DES ignores the parity bits: both spellings are the same key.
    EXPECT_EQ(EncodePassword("abc", weak), EncodePassword("abc", weakNoParity));
    // A different key must change the digits; otherwise the equality above would also hold for a
    // cipher that ignored its key.
    EXPECT_NE(EncodePassword("abc", weak), EncodePassword("abc", kKey));
}

// The password is padded with blanks to two blocks of eight characters, and each block becomes 16
// hex digits. Reading back trims both ends, so outer blanks and control characters are lost while
// inner ones stay.
TEST(PasswordCodec, StoredFormVectors) {
    struct Case {
        const char* what;
        std::string password;
        std::string readBack;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"three letters", "abc", "abc"},
        {"blanks around go, inner stay", "  a b  ", "a b"},
        {"sixteen characters", "0123456789abcdef", "0123456789abcdef"},
        {"seventeenth character dropped", "0123456789abcdefX", "0123456789abcdef"},
        {"control characters at the ends are trimmed", "\tpw\x01", "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = EncodeStoredPassword(c.password, kKey);
        // This has to stop the test on failure: the substr(16) below throws when the text is
        // shorter than 16 digits.
        ASSERT_EQ(stored.size(), 32u);
        EXPECT_TRUE(IsUpperHex(stored));
        const std::string first8 = c.password.substr(0, std::min<size_t>(8, c.password.size()));
        // The length test is needed because substr(8, 8) throws on a password shorter than eight.
        // For "0123456789abcdefX" the halves are "01234567" and "89abcdef", so the final X reaches
        // neither.
        const std::string rest = c.password.size() > 8 ? c.password.substr(8, 8) : "";
        EXPECT_EQ(stored.substr(0, 16), EncodePassword(PadRight(first8, 8, ' '), kKey));
        EXPECT_EQ(stored.substr(16), EncodePassword(PadRight(rest, 8, ' '), kKey));
        EXPECT_EQ(DecodeStoredPassword(stored, kKey), c.readBack);
        EXPECT_EQ(DecodeStoredPassword(Lower(stored), kKey), c.readBack) << "lower-case digits";
        // Digits after the 32nd are ignored, so a longer stored text still reads back the same.
        EXPECT_EQ(DecodeStoredPassword(stored + "FFFF", kKey), c.readBack) << "after the 32nd";
    }
    // An empty password is two enciphered blocks of eight blanks.
    EXPECT_EQ(EncodeStoredPassword("", kKey),
              EncodePassword("        ", kKey) + EncodePassword("", kKey));
}

// The one-block form cuts at eight characters and pads shorter text with blanks, but does not trim
// on the way back. Trimming belongs to the stored form alone.
TEST(PasswordCodec, OneBlockFormKeepsEightCharactersUntrimmed) {
    EXPECT_EQ(EncodePassword("abcdefghXYZ", kKey), EncodePassword("abcdefgh", kKey));
    EXPECT_EQ(DecodePassword(EncodePassword(" ab", kKey), kKey), " ab     ");
    EXPECT_EQ(DecodePassword(EncodePassword("", kKey), kKey), "        ");
}

TEST(PasswordCodec, ShortAndMalformedStoredDigits) {
    const std::string full = EncodeStoredPassword("pass", kKey);
    // Only 16 digits: the second half is an all-zero block, whose 8 deciphered
    // bytes are appended before trimming (and then read as GBK like the rest).
    EXPECT_EQ(DecodeStoredPassword(full.substr(0, 16), kKey),
              GbkToUtf8(TrimControl("pass    " + ZeroBlockPlain())));
    // A missing pair is a zero byte: DecodePassword of a short text pads with zeros.
    EXPECT_EQ(DecodePassword(full.substr(0, 6), kKey),
              DecodePassword(full.substr(0, 6) + "0000000000", kKey));
    // A pair holding a letter from G to Z gives the byte 0.
    for (const char* pair : {"G0", "0G", "Z9", "g1", "zz"}) {
        SCOPED_TRACE(pair);
        EXPECT_EQ(DecodePassword(pair + full.substr(2, 14), kKey),
                  DecodePassword("00" + full.substr(2, 14), kKey));
    }
    // "5 " gives 64 and " 5" gives 5.
    EXPECT_EQ(DecodePassword("5 " + full.substr(2, 14), kKey),
              DecodePassword("40" + full.substr(2, 14), kKey));
    // Here the sum is -16 * 16 + 5 = -251, and its low eight bits are 5.
    EXPECT_EQ(DecodePassword(" 5" + full.substr(2, 14), kKey),
              DecodePassword("05" + full.substr(2, 14), kKey));
}

TEST(PasswordCodec, ParseHex) {
    struct Case {
        std::string text;
        int64_t value;
    };
    // Below "A" the code minus 48 is taken as it is, which is why ":" (58) gives 10. In the last
    // row the leading 1 stands for 16 to the 16th power, which is 2 to the 64th and wraps to 0,
    // leaving the final 1.
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"ff", 255},
        {"FF", 255},
        {"7fFf", 0x7FFF},
        {"5 ", 64},    // 5 * 16 - 16
        {" 5", -251},  // -16 * 16 + 5
        {":", 10},     // no digit check below "A"
        {"G", 0},
        {"1G2", 0},  // a code above "F" ends the text with 0
        {"Z", 0},
        {"1\x80", 0},
        {"FFFFFFFFFFFFFFFF", -1},
        {"10000000000000001", 1},  // 64-bit arithmetic wraps
    };
    for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text), c.value) << '"' << c.text << '"';
}

TEST(PasswordCodec, PadRight) {
    EXPECT_EQ(PadRight("ab", 5, ' '), "ab   ");
    // Text already longer than the width is returned whole; PadRight never cuts, so the callers
    // above shorten it first.
    EXPECT_EQ(PadRight("abcdef", 5, ' '), "abcdef");
    EXPECT_EQ(PadRight("", 3, '*'), "***");
}

TEST(PasswordCodec, GbkBytesAreEnciphered) {
    // Three Chinese characters are six GBK bytes: one block, read back whole.
    const std::string pw = "口令字ab";
    // The text is 6 + 2 = 8 bytes in GBK but 11 in UTF-8, so only the GBK form fits in the first
    // block.
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(pw, kKey), kKey), pw);
}

TEST(PasswordCipherKeySetting, ReadFromTheStoreWithDefault) {
    TestWorld world;
    EXPECT_EQ(PasswordCipherKey(), kDefaultPasswordCipherKey) << "no store file";

    struct Case {
        std::string stored;
        CipherKey expected;
    };
    // The setting is used only when it is exactly 16 hex digits, in either case. The row with a
    // blank has 16 characters and is still refused, although ParseHex would accept the blank.
    const Case cases[] = {
        {"133457799bbcdff1", {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}},
        {"133457799BBCDFF", kDefaultPasswordCipherKey},    // 15 digits
        {"133457799BBCDFF1A", kDefaultPasswordCipherKey},  // 17 digits
        {"13345779 BBCDFF1", kDefaultPasswordCipherKey},
        {"", kDefaultPasswordCipherKey},
    };
    // The store is rewritten on each pass and the new value must show at once, so the key cannot
    // be remembered from an earlier call.
    for (const Case& c : cases) {
        world.SetStoreStrings(kSecurityKeyPath, {{kCipherKeyValueName, c.stored}});
        EXPECT_EQ(PasswordCipherKey(), c.expected) << c.stored;
    }
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Security]\n"
        "\"PasswordCipherKey\"=dword:00000001\n");
    EXPECT_EQ(PasswordCipherKey(), kDefaultPasswordCipherKey) << "not a string";

    // The configured key is the one the one-argument forms use.
    world.SetStoreStrings(kSecurityKeyPath, {{kCipherKeyValueName, "133457799BBCDFF1"}});
    const CipherKey custom = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    // Both directions are checked against the explicit key, since enciphering and deciphering with
    // different keys would make stored passwords unreadable.
    EXPECT_EQ(EncodeStoredPassword("pw"), EncodeStoredPassword("pw", custom));
    EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword("pw", custom)), "pw");
}
